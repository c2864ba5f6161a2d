"""The viewer page in headless Chromium (Debian's chromium, driven by Playwright)."""

import pytest
from .viewer_process import example, example_archives, needs_browser, needs_real_archive, view_archive

pytest.importorskip("playwright.sync_api")
pytestmark = [needs_real_archive, needs_browser]


@pytest.fixture
def viewer(tmp_path):
    archives = example_archives(tmp_path)
    with view_archive(tmp_path, example(archives, "connectivity")) as process:
        yield process


def test_open_a_section_and_read_its_log(viewer, page):
    errors = []
    page.on("pageerror", lambda exc: errors.append(str(exc)))
    page.goto(viewer.url)
    # Started with an archive: the page opens that run at once.
    page.wait_for_selector("#run-view:not([hidden])")
    assert page.text_content("#run-title").startswith("LOG")
    page.wait_for_function("document.getElementById('run-overview').textContent.includes('connectivity')")
    page.click(".section-link[data-result='passed']:text-is('connect')")
    page.wait_for_function("document.getElementById('reader-text').textContent.includes('Starting Subsection connect')")
    log = page.text_content("#reader-text")
    assert "+++ R1: executing command 'show version' +++" in log
    assert log.rstrip().endswith("The result of Subsection connect is => PASSED")
    # The tree nests subsections under their parent.
    assert page.locator(".section-link[data-result='passed']:text-is('common_setup') + ul .section-link[data-result='passed']:text-is('connect')").count() == 1
    # The section's device command executions, and one of them read on its own.
    page.wait_for_selector(".execution-link")
    assert page.locator(".execution-link").count() == 2
    page.locator(".execution-link").first.click()
    page.wait_for_function("!document.getElementById('reader-text').textContent.includes('Starting Subsection')")
    execution = page.text_content("#reader-text")
    assert execution.splitlines()[1:] == ["Router OS Software, Version 17.3.4", "R1 uptime is 3 weeks, 2 days", "Processor board ID 9XK1"]
    assert errors == []


def test_run_list_and_files(viewer, page):
    page.goto(viewer.url)
    page.wait_for_selector("#run-view:not([hidden])")
    page.click("#home")
    page.wait_for_selector("#runs tbody tr")
    rows = page.locator("#runs tbody tr")
    assert rows.count() == 3
    # the device-clean run is the newest and has no suite name
    assert [rows.nth(i).locator("td").nth(1).text_content() for i in range(3)] == ["", "routing", "connectivity"]
    rows.nth(2).click()
    page.wait_for_function("document.getElementById('run-title').textContent === 'LOG0000001'")
    # The browser's Back returns to the list, Forward to the run.
    page.go_back()
    page.wait_for_selector("#list-view:not([hidden])")
    assert page.is_hidden("#run-view")
    page.go_forward()
    page.wait_for_selector("#run-view:not([hidden])")
    page.click("#home")
    page.wait_for_selector("#runs tbody tr")
    rows.nth(1).click()
    page.wait_for_function("document.getElementById('run-title').textContent === 'LOG0000002'")
    page.click(".tabs button[data-tab='files-panel']")
    page.click(".file-link[data-path='env.txt']")
    page.wait_for_function("document.getElementById('reader-text').textContent.includes('RUN=routing')")
