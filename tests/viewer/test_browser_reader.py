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

# The rectangle of every node, and the viewport's height.
PLACES = """(ids) => [innerHeight, ...ids.map((id) => {
  const box = (typeof id === 'string' ? document.getElementById(id) : id).getBoundingClientRect();
  return [box.top, box.bottom];
})]"""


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
        link.scroll_into_view_if_needed()
        assert page.evaluate("scrollY") > 5 * page.evaluate("innerHeight")
        link.click()
        page.wait_for_function(
            "text => document.getElementById('reader-text').textContent === text", arg=LINE.format(far))
        assert page.text_content("#reader-title") == f"Section case_{far}"
        assert_in_view(page, link)
        # A step further down still, which has no log: the note says so where the log would be.
        link = page.locator(f".section-link:text-is('case_{cases - 1}') + ul .section-link:text-is('step 2')")
        link.click()
        page.wait_for_function("!document.getElementById('reader-note').hidden")
        assert_in_view(page, link, "reader-note")

        # A file far down the Files tab.
        page.evaluate("scrollTo(0, 0)")
        page.click(".tabs button[data-tab='files-panel']")
        link = page.locator(".file-link[data-path='notes/note_0290.txt']")
        link.scroll_into_view_if_needed()
        link.click()
        page.wait_for_function("document.getElementById('reader-text').textContent === 'note 290\\n'")
        assert_in_view(page, link)
        assert errors == []
