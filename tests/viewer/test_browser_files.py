"""The viewer page's files in headless Chromium: a run that no reader can read, files read a page
at a time, and downloads."""

import zipfile

import pytest
from .viewer_process import needs_browser, needs_real_archive, view_archive

pytest.importorskip("playwright.sync_api")
pytestmark = [needs_real_archive, needs_browser]

NESTED = ["x/in/one.txt", "y/in/two.txt", "d/" * 300 + "deep.txt"]
LONG = "".join(f"line {i:06d} äöü\n" for i in range(20000))  # more than one page of the page


@pytest.fixture
def viewer(tmp_path):
    # No report and no task log: no reader takes this run.
    zpath = tmp_path / "elsewhere" / "no-report.zip"
    zpath.parent.mkdir()
    with zipfile.ZipFile(zpath, "w", zipfile.ZIP_DEFLATED) as zf:
        zf.writestr("notes.txt", "just some notes\n")
        zf.writestr("logs/long.log", LONG)
        zf.writestr("image.png", b"\x89PNG\r\n\x1a\n binary")
        # Folders whose entries have equal ids, and a file deep down.
        for name in NESTED:
            zf.writestr(name, name)
    with view_archive(tmp_path, zpath) as process:
        yield process


def test_run_without_a_report_still_shows_its_files(viewer, page):
    errors = []
    page.on("pageerror", lambda exc: errors.append(str(exc)))
    page.goto(viewer.url)
    page.wait_for_selector("#run-view:not([hidden])")
    # The status line is written after the run view is shown: wait for it, do not race it.
    page.wait_for_function(
        "document.getElementById('status').textContent.includes('could not be parsed')"
    )
    page.wait_for_selector(".file-link[data-path='notes.txt']")
    # The page makes each file's path from the names of the folders above it.
    for name in NESTED:
        assert page.locator(f".file-link[data-path='{name}']").count() == 1, name
    page.click(f".file-link[data-path='{NESTED[1]}']")
    page.wait_for_function(f"document.getElementById('reader-text').textContent === '{NESTED[1]}'")
    page.click(".file-link[data-path='notes.txt']")
    page.wait_for_function("document.getElementById('reader-text').textContent === 'just some notes\\n'")

    # A file longer than a page: the rest comes with "Load more".
    page.click(".file-link[data-path='logs/long.log']")
    page.wait_for_selector("#more:not([hidden])")
    assert 0 < len(page.text_content("#reader-text")) < len(LONG)
    while page.is_visible("#more"):
        page.click("#more")
        page.wait_for_function("!document.getElementById('more').disabled")
    page.wait_for_function(f"document.getElementById('reader-text').textContent.length === {len(LONG)}")
    assert page.text_content("#reader-text") == LONG

    # A file that is not text is refused in the reader, in words and nothing else, and can be
    # downloaded as it is.
    page.click(".file-link[data-path='image.png']")
    page.wait_for_function("!document.getElementById('reader-note').hidden")
    assert page.text_content("#reader-note") == "This file is not text that can be shown here; it can be downloaded."
    assert page.text_content("#reader-text") == "" and not page.is_visible("#reader-text")
    assert "Could not read file" not in page.text_content("#reader")
    with page.expect_download() as download:
        page.click("#reader-title .download-link")
    with open(download.value.path(), "rb") as saved:
        assert saved.read() == b"\x89PNG\r\n\x1a\n binary"
    assert errors == []


XUNIT_ONE_FAILED = ('<testsuites><testsuite name="suite" tests="2" failures="1" errors="0">'
                    '<testcase classname="c" name="a"/><testcase classname="c" name="b">'
                    '<failure message="no">no</failure></testcase></testsuite></testsuites>')


@pytest.mark.parametrize("other, text, status, verdict", [
    ("TaskLog.Task-1", "the task started\n", "errored", None),
    ("xunit.xml", XUNIT_ONE_FAILED, "completed", "failed"),
], ids=["through its task log alone", "by a later report"])
def test_a_run_whose_report_could_not_be_read_says_so(tmp_path, page, other, text, status, verdict):
    zpath = tmp_path / "elsewhere" / "broken-report.zip"
    zpath.parent.mkdir()
    with zipfile.ZipFile(zpath, "w", zipfile.ZIP_DEFLATED) as zf:
        zf.writestr("results.json", "{ this is not JSON")
        zf.writestr(other, text)
    why = ("results.json could not be read: JSONDecodeError: Expecting property name enclosed in "
           "double quotes: line 1 column 3 (char 2)")
    with view_archive(tmp_path, zpath) as viewer:
        errors = []
        page.on("pageerror", lambda exc: errors.append(str(exc)))
        page.goto(viewer.url)
        page.wait_for_selector("#run-overview .unread-report")
        assert page.text_content("#run-overview .unread-report") == why
        assert page.text_content("#status") == why
        # A run that only its task log shows has counters that count nothing: no verdict.
        if verdict:
            assert page.text_content("#run-overview .badge") == verdict
        else:
            assert "verdict" not in page.text_content("#run-overview")
        # Its other files are still there to read.
        page.click(".tabs button[data-tab='files-panel']")
        page.click(f".file-link[data-path='{other}']")
        page.wait_for_function("(text) => document.getElementById('reader-text').textContent === text", arg=text)

        page.click("#home")
        page.wait_for_selector("#runs tbody tr .unread-report")
        row = page.locator("#runs tbody tr")
        assert row.count() == 1
        assert row.locator("td").nth(2).text_content() == status
        assert row.locator(".unread-report").text_content() == why
        assert row.locator(".verdict .badge").all_text_contents() == ([verdict] if verdict else [])
        assert errors == []
