"""The reader shows only what was opened last: an answer held back until something else was opened
is dropped when it comes, whatever it was for (headless Chromium, answers held by the browser)."""

import datetime
import json
import re
import time

import pytest
from .viewer_process import make_examples, needs_browser, needs_real_archive, view_archive

pytest.importorskip("playwright.sync_api")
pytestmark = [needs_real_archive, needs_browser]

START = datetime.datetime(2026, 3, 5, 14, 7, 0)
# More than a page of the reader (256 Ki characters): alpha's log has a "Load more".
ALPHA_LINES = 30_000

# Counts the page's requests that have not been answered yet: one is answered when its body has
# been read, so that once the count drops, what the viewer does with the answer has been done (it
# runs in the same turn).
COUNT_REQUESTS = """
window.__unanswered = 0;
const plainFetch = window.fetch;
window.fetch = function (...args) {
  window.__unanswered++;
  return plainFetch.apply(this, args).then((response) => {
    const json = response.json.bind(response);
    response.json = () => json().finally(() => { window.__unanswered--; });
    return response;
  }, (error) => { window.__unanswered--; throw error; });
};
"""

READER = """() => ({
  title: document.getElementById('reader-title').textContent,
  text: document.getElementById('reader-text').textContent,
  note: document.getElementById('reader-note').hidden ? null : document.getElementById('reader-note').textContent,
  executions: [...document.querySelectorAll('.execution-link')].map((link) => link.textContent.replace(/^\\S+ /, '')),
  more: document.getElementById('more').hidden ? null : !document.getElementById('more').disabled,
})"""


def alpha(log):
    make_examples.execution(log, "R1", "execute", "show alpha", ["alpha says"])
    for i in range(ALPHA_LINES):
        log.raw(f"alpha {i:06d}")


def beta(log):
    make_examples.execution(log, "R1", "execute", "show one", ["one says"])
    make_examples.execution(log, "R2", "execute", "show two", ["two says"])
    log.line("beta done")  # the line that ends the last execution


def task_log(sections):
    """The task log of sections (name, type, write(log) or None for no log): the log's text, and
    each section's record and text."""
    log = make_examples.TaskLog(START)
    records, texts = [], {}
    for name, kind, write in sections:
        records.append({"id": name, "name": name, "type": kind, "starttime": START.isoformat(),
                        "stoptime": START.isoformat(), "runtime": 1, "result": {"value": "passed"}})
        if write:
            begin, lines = log.size, len(log.lines)
            write(log)
            records[-1]["logs"] = {"file": make_examples.TASK_LOG, "begin": begin, "size": log.size - begin}
            texts[name] = "".join(log.lines[lines:])
    return log.text(), records, texts


FIRST = task_log([("alpha", "TestCase", alpha), ("beta", "TestCase", beta), ("gamma", "Step", None)])
SECOND = task_log([("delta", "TestCase", beta)])


def write_run(path, name, start, log):
    text, records, _ = log
    task = {"id": "Task-1", "name": name, "type": "Task", "starttime": START.isoformat(),
            "stoptime": START.isoformat(), "runtime": 1, "result": {"value": "passed"},
            "summary": {"passed": len(records)}, "sections": records}
    report = {"report": {"name": name, "id": name, "submitter": "tester", "runtime": 1,
                         "starttime": START.isoformat(), "stoptime": START.isoformat(),
                         "summary": {"passed": len(records)}, "tasks": [task]}}
    members = {make_examples.TASK_LOG: text, "results.json": json.dumps(report),
               "notes/a.txt": "file a\n", "notes/b.txt": "file b\n"}
    return make_examples.write_archive(path, members, start)


@pytest.fixture(scope="module")
def archives(tmp_path_factory):
    area = tmp_path_factory.mktemp("late")
    first = write_run(area / "archive" / "first.zip", "first", START, FIRST)
    write_run(area / "archive" / "second.zip", "second", START + datetime.timedelta(days=1), SECOND)
    return area, first


@pytest.fixture
def viewer(archives):
    with view_archive(*archives) as process:
        yield process


class HeldAnswers:
    """Holds back the answer of the next request whose URL matches a pattern, until released."""

    def __init__(self, page):
        self.page = page
        self.pattern = None
        self.held = None
        page.route("**/*", self._route)

    def _route(self, route):
        if self.pattern and re.search(self.pattern, route.request.url):
            self.pattern, self.held = None, route
        else:
            route.continue_()

    def hold(self, pattern):
        self.pattern, self.held = pattern, None

    def wait(self):
        """Waits until the request is held: it may be made at the click, or only once an answer
        it follows has come (a section's executions are asked for after its log's first page)."""
        deadline = time.monotonic() + 30  # as the page's own waits
        while time.monotonic() < deadline:
            if self.held is not None:
                return
            self.page.wait_for_timeout(10)
        raise AssertionError(f"no request matching {self.pattern!r} was made")

    def release(self, answer):
        self.wait()
        if answer == "answer":
            self.held.continue_()
        else:
            self.held.fulfill(status=404, json={"detail": "gone"})


def section(page, name):
    return page.locator(f".section-link:text-is('{name}')")


def section_id(page, name):
    return re.escape(section(page, name).get_attribute("data-section-id"))


def opened_with_answers_held(viewer, page):
    """The first run opened, its sections listed and every request answered; answers to hold
    are held from then on."""
    page.add_init_script(COUNT_REQUESTS)
    hold = HeldAnswers(page)
    page.goto(viewer.url)
    page.wait_for_selector(".section-link:text-is('gamma')")
    page.wait_for_function("window.__unanswered === 0")
    return hold


def open_section(page, name):
    section(page, name).click()
    page.wait_for_function("window.__unanswered === 0")


# Each case readies the page, then gives the pattern of the request to hold, the click that makes
# it and the click that opens something else.

def sections(page):
    return f"/sections/{section_id(page, 'alpha')}/log", section(page, "alpha").click, section(page, "beta").click


def executions_list(page):
    return (f"/sections/{section_id(page, 'beta')}/executions$", section(page, "beta").click,
            section(page, "alpha").click)


def step(page):
    return f"/sections/{section_id(page, 'alpha')}/log", section(page, "alpha").click, section(page, "gamma").click


def executions(page):
    open_section(page, "beta")
    links = page.locator(".execution-link")
    first = re.escape(links.first.get_attribute("data-execution-id"))
    return f"/executions/{first}\\?", links.first.click, links.last.click


def files(page):
    page.click(".tabs button[data-tab='files-panel']")
    return ("path=notes%2Fa.txt", lambda: page.click(".file-link[data-path='notes/a.txt']"),
            lambda: page.click(".file-link[data-path='notes/b.txt']"))


def load_more(page):
    open_section(page, "alpha")
    return (f"/sections/{section_id(page, 'alpha')}/log\\?offset=[1-9]", lambda: page.click("#more"),
            section(page, "beta").click)


def switching_runs(page):
    def other_run():
        page.click("#home")
        page.click("#runs tbody tr:has-text('second')")

    return f"/sections/{section_id(page, 'alpha')}/log", section(page, "alpha").click, other_run


BETA = {"title": "Section beta", "text": FIRST[2]["beta"], "note": None, "more": None,
        "executions": ["R1 execute: show one", "R2 execute: show two"]}
ALPHA_EXECUTIONS = ["R1 execute: show alpha"]
FILE_B = {"title": "notes/b.txt (download)", "text": "file b\n", "note": None, "executions": [], "more": None}


@pytest.mark.parametrize("case, answer, shown", [
    (sections, "answer", BETA),
    (sections, "error", BETA),
    (executions_list, "answer", {"title": "Section alpha", "executions": ALPHA_EXECUTIONS, "more": True,
                                 "note": None}),
    (step, "answer", {"title": "Section gamma", "text": "", "executions": [], "more": None,
                      "note": "This step has no log of its own in this run."}),
    (executions, "answer", {"title": "R2 execute: show two", "executions": BETA["executions"], "more": None}),
    (files, "answer", FILE_B),
    (files, "error", FILE_B),
    (load_more, "answer", BETA),
    (switching_runs, "answer", {"title": "Choose a section or a file", "text": "", "note": None,
                                "executions": [], "more": None}),
], ids=lambda value: value.__name__ if callable(value) else None)
def test_an_answer_that_comes_after_another_opening_is_dropped(viewer, page, case, answer, shown):
    errors = []
    page.on("pageerror", lambda exc: errors.append(str(exc)))
    hold = opened_with_answers_held(viewer, page)
    pattern, first, then = case(page)
    hold.hold(pattern)
    first()
    # Something else is opened only once the request to hold has been made: opened sooner, the
    # first opening would never make it.
    hold.wait()
    then()
    # Everything but the held answer has come: the reader shows what was opened last.
    page.wait_for_function("window.__unanswered === 1")
    before = page.evaluate(READER)
    assert {key: before[key] for key in shown} == shown
    # The held answer comes now, and changes nothing.
    hold.release(answer)
    page.wait_for_function("window.__unanswered === 0")
    assert page.evaluate(READER) == before
    assert errors == []


def test_the_run_list_is_not_taken_over_by_a_late_answer(tmp_path, page):
    for day in range(41):  # three pages of runs
        name = f"run{day:02d}"
        write_run(tmp_path / "archive" / f"{name}.zip", name, START + datetime.timedelta(days=day), SECOND)
    list_state = """() => [document.getElementById('list-view').hidden,
                           document.getElementById('page-info').textContent,
                           [...document.querySelectorAll('#runs tbody tr')].map((row) => row.cells[1].textContent)]"""
    with view_archive(tmp_path, tmp_path / "archive" / "run00.zip") as viewer:
        page.add_init_script(COUNT_REQUESTS)
        hold = HeldAnswers(page)
        # The list asked for while the page still learns which run it was started for.
        hold.hold("/api/info$")
        page.goto(viewer.url)
        page.click("#home")
        page.wait_for_function("window.__unanswered === 1")
        hold.release("answer")
        page.wait_for_function("window.__unanswered === 0")
        assert page.evaluate(list_state) == [False, "1–20 of 41", [f"run{day:02d}" for day in range(40, 20, -1)]]

        # "Older" twice before the first of them is answered.
        hold.hold("/results\\?offset=20&")
        page.click("#next")
        page.click("#next")
        page.wait_for_function("window.__unanswered === 1")
        before = page.evaluate(list_state)
        assert before == [False, "41–41 of 41", ["run00"]]
        hold.release("answer")
        page.wait_for_function("window.__unanswered === 0")
        assert page.evaluate(list_state) == before


def test_an_execution_whose_first_page_fails_says_so_under_its_own_title(viewer, page):
    hold = opened_with_answers_held(viewer, page)
    pattern, first, _ = executions(page)
    hold.hold(pattern)
    first()
    hold.release("error")
    page.wait_for_function("window.__unanswered === 0")
    assert page.evaluate(READER) == {"title": "R1 execute: show one", "text": "", "note": "gone",
                                     "executions": BETA["executions"], "more": None}
