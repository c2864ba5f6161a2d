"""The viewer page on the xUnit example run (a real pytest report), in headless Chromium."""

import shutil

import pytest
from .viewer_process import needs_real_archive, ViewerProcess, torvane_command

from xunit_example import build_xunit_example  # examples/, put on the path by viewer_process

playwright = pytest.importorskip("playwright.sync_api")
CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
pytestmark = [needs_real_archive, pytest.mark.skipif(not CHROMIUM, reason="chromium is not installed")]


@pytest.fixture
def viewer(tmp_path):
    archive = build_xunit_example(tmp_path)
    env = {"TORVANE_USER_ARCHIVES": str(tmp_path), "TORVANE_VENV_PATH": str(tmp_path / "venv"),
           "TORVANE_CONFIG": str(tmp_path / "none.yaml")}
    argv = ["logs", "view", str(archive), "--no-browser", "--port", "0"]
    with ViewerProcess(torvane_command(), argv, env) as process:
        yield process


@pytest.fixture
def page():
    with playwright.sync_playwright() as p:
        browser = p.chromium.launch(executable_path=CHROMIUM, args=["--no-sandbox", "--disable-gpu"])
        try:
            yield browser.new_page()
        finally:
            browser.close()


def test_the_suite_and_its_cases(viewer, page):
    errors = []
    page.on("pageerror", lambda exc: errors.append(str(exc)))
    page.goto(viewer.url)
    page.wait_for_selector("#run-view:not([hidden])")
    page.wait_for_selector(".section-link")
    overview = page.text_content("#run-overview")
    assert "xunit" in overview and "tester" in overview
    assert "fail 2" in overview and "error 1" in overview and "skip 1" in overview
    # The suite is the task's first section; its cases hang under it, with their outcomes.
    suite = page.locator(".section-link:text-is('test_smoke.py')")
    assert suite.count() == 1
    cases = page.locator(".section-link:text-is('test_smoke.py') + ul .section-link")
    assert cases.all_text_contents() == [
        "test_ping_r1 (passed)", "test_show_version (passed)", "test_route_to_10_9_9_9 (fail)",
        "test_interface_counters (error)", "test_ipv6_neighbours (skip)",
        "test_session_up (passed)", "test_prefix_count (fail)"]
    # A case's log is the suite's task log.
    page.click(".section-link:text-is('test_route_to_10_9_9_9 (fail)')")
    page.wait_for_function("document.getElementById('reader-text').textContent.includes('Starting testcase')")
    assert "The result of testcase test_route_to_10_9_9_9 is => FAILURE" in page.text_content("#reader-text")
    assert errors == []
