"""The reader is where the user is looking: a section or file clicked far down a long tree shows
its log in the viewport, beside the tree, on runs small and large (headless Chromium)."""

import json
import zipfile

import pytest
from .viewer_process import needs_browser, needs_real_archive, view_archive

pytest.importorskip("playwright.sync_api")
pytestmark = [needs_real_archive, needs_browser]

TIME = "2026-03-05T14:07:00"
LINE = "log of case {:06d}\n"  # one line per test case, all of the same length
STEPS = 3

# The viewport's height and the rectangle of every node, once the layout holds still: the tree's
# entries are laid out as they come near the view, so for a few frames after a scroll the tree
# moves (thousands of pixels of it above the view, twenty pixels of what is in it), and a measure
# or a click made meanwhile is of a layout that is gone a frame later. Still means the scroll
# position, the page's height and the rectangles the same for ten frames in a row.
PLACES = """async (ids) => {
  const measure = () => JSON.stringify([scrollY, document.documentElement.scrollHeight, ...ids.map((id) => {
    const box = (typeof id === 'string' ? document.getElementById(id) : id).getBoundingClientRect();
    return [box.top, box.bottom];
  })]);
  let last = measure();
  for (let still = 0, frames = 0; still < 10; frames++) {
    if (frames > 1000) throw new Error(`the layout did not hold still: ${last}`);
    await new Promise((resolve) => requestAnimationFrame(resolve));
    const now = measure();
    still = now === last ? still + 1 : 0;
    last = now;
  }
  return [innerHeight, ...JSON.parse(last).slice(2)];
}"""


def record(name, type, sections=(), logs=None):
    element = {"name": name, "type": type, "starttime": TIME, "stoptime": TIME, "runtime": 1,
               "result": {"value": "passed"}, "sections": list(sections)}
    if logs:
        element["logs"] = logs
    return element


def write_run(path, cases, files):
    size = len(LINE.format(0))
    tasks = [{"id": "Task-1", "name": "suite.py", "type": "Task", "starttime": TIME, "stoptime": TIME,
              "runtime": 1, "summary": {"passed": cases}, "sections": [
                  record(f"case_{c}", "TestCase", [record(f"step {s}", "Step") for s in range(STEPS)],
                         logs={"file": "task.log", "begin": c * size, "size": size})
                  for c in range(cases)]}]
    report = {"report": {"name": "tall", "id": "tall-1", "submitter": "tester", "runtime": 1,
                         "starttime": TIME, "stoptime": TIME, "summary": {"passed": cases}, "tasks": tasks}}
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as zf:
        zf.writestr("results.json", json.dumps(report))
        zf.writestr("task.log", "".join(LINE.format(c) for c in range(cases)))
        for f in range(files):
            zf.writestr(f"notes/note_{f:04d}.txt", f"note {f}\n")
    return path


def assert_in_view(page, link, shown="reader-text"):
    """The clicked entry, the reader's title and the start of what it shows are all in the
    viewport."""
    height, *boxes = page.evaluate(PLACES, [link.element_handle(), "reader-title", shown])
    for top, bottom in boxes[:2]:
        assert 0 <= top and bottom <= height, (boxes, height)
    text_top, text_bottom = boxes[2]
    assert 0 <= text_top < height and text_bottom > text_top, (boxes, height)


def scroll_to(page, link):
    """Scrolls as a user would, until the entry is in the middle of the view (or as near as the
    page's end lets it come) and the layout holds still; a click then lands on that entry."""
    for _ in range(3):  # the first scroll to a part of the tree not laid out yet may fall short
        link.evaluate("node => node.scrollIntoView({block: 'center'})")
        height, (top, bottom) = page.evaluate(PLACES, [link.element_handle()])
        if 0 <= top and bottom <= height:
            return
    raise AssertionError(f"{link} does not come into view: {(top, bottom)} of {height}")


# 200 test cases are a tree a few times the viewport's height, drawn at once; 12,000 (48,001
# sections) one drawn in slices, tens of thousands of pixels tall.
@pytest.mark.parametrize("cases", [200, 12_000])
def test_a_section_clicked_far_down_shows_its_log_in_view(tmp_path, page, cases):
    run = write_run(tmp_path / "tall.zip", cases, files=300)
    with view_archive(tmp_path, run) as viewer:
        errors = []
        page.on("pageerror", lambda exc: errors.append(str(exc)))
        page.set_viewport_size({"width": 1280, "height": 800})
        page.goto(viewer.url)
        page.wait_for_function(
            f"document.querySelectorAll('.section-link').length === {1 + cases * (1 + STEPS)}", timeout=60000)

        far = cases * 9 // 10
        link = page.locator(f".section-link:text-is('case_{far}')")
        scroll_to(page, link)
        assert page.evaluate("scrollY") > 5 * page.evaluate("innerHeight")
        link.click()
        page.wait_for_function(
            "text => document.getElementById('reader-text').textContent === text", arg=LINE.format(far))
        assert page.text_content("#reader-title") == f"Section case_{far}"
        assert_in_view(page, link)
        # A step further down still, which has no log: the note says so where the log would be.
        link = page.locator(f".section-link:text-is('case_{cases - 1}') + ul .section-link:text-is('step 2')")
        scroll_to(page, link)
        link.click()
        page.wait_for_function("!document.getElementById('reader-note').hidden")
        assert page.text_content("#reader-title") == "Section step 2"
        assert_in_view(page, link, "reader-note")

        # A file far down the Files tab.
        page.evaluate("scrollTo(0, 0)")
        page.click(".tabs button[data-tab='files-panel']")
        link = page.locator(".file-link[data-path='notes/note_0290.txt']")
        scroll_to(page, link)
        link.click()
        page.wait_for_function("document.getElementById('reader-text').textContent === 'note 290\\n'")
        assert_in_view(page, link)
        assert errors == []
