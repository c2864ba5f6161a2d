"""The viewer page on the xUnit example run (a real pytest report), in headless Chromium."""

import os
import subprocess
import sys
import zipfile

import pytest
from .viewer_process import needs_browser, needs_real_archive, view_archive

from xunit_example import build_xunit_example  # examples/, put on the path by viewer_process

pytest.importorskip("playwright.sync_api")
pytestmark = [needs_real_archive, needs_browser]


@pytest.fixture
def viewer(tmp_path):
    archive = build_xunit_example(tmp_path)
    with view_archive(tmp_path, archive) as process:
        yield process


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
    page.click(".section-link[data-result='fail']:text-is('test_route_to_10_9_9_9')")
    page.wait_for_function("document.getElementById('reader-text').textContent.includes('Starting testcase')")
    assert "The result of testcase test_route_to_10_9_9_9 is => FAILURE" in page.text_content("#reader-text")
    assert errors == []


def test_a_case_of_a_report_that_names_no_log_says_so(tmp_path, page):
    # pytest's own report, without the properties that name a task log.
    (tmp_path / "test_plain.py").write_text("def test_up():\n    pass\n\ndef test_down():\n    assert 0\n")
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTEST_")}
    subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "--junitxml=xunit.xml",
                    "test_plain.py"], cwd=tmp_path, env=env, capture_output=True)
    run = tmp_path / "plain.zip"
    with zipfile.ZipFile(run, "w") as zf:
        zf.write(tmp_path / "xunit.xml", "xunit.xml")
    with view_archive(tmp_path, run) as viewer:
        page.goto(viewer.url)
        page.click(".section-link[data-result='fail']:text-is('test_down')")
        page.wait_for_function("!document.getElementById('reader-note').hidden")
        assert page.text_content("#reader-note") == "This test case has no log of its own in this run."
        assert page.text_content("#status") == ""
