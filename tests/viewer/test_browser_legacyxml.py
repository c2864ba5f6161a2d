"""The example run with a legacy XML results report, in the viewer page (headless Chromium)."""

import pytest
from .viewer_process import needs_browser, needs_real_archive, view_archive

from legacyxml_example import build_legacyxml_example  # examples/, put on the path by viewer_process

pytest.importorskip("playwright.sync_api")
pytestmark = [needs_real_archive, needs_browser]


@pytest.fixture
def viewer(tmp_path):
    pytest.importorskip("torvane.log.commands.parser.xml_reader")
    legacy = build_legacyxml_example(tmp_path)
    with view_archive(tmp_path, legacy) as process:
        yield process


def reader_shows(page, text):
    page.wait_for_function(
        "text => document.getElementById('reader-text').textContent.includes(text)", arg=text)


def test_sections_steps_and_logs_of_a_legacy_run(viewer, page):
    errors = []
    page.on("pageerror", lambda exc: errors.append(str(exc)))
    page.goto(viewer.url)
    page.wait_for_selector("#run-view:not([hidden])")
    # The run view opens before its overview has arrived.
    page.wait_for_function("document.getElementById('run-overview').textContent.trim() !== ''")
    overview = page.text_content("#run-overview")
    assert "bgp_regression" in overview and "ledra" in overview and "fail 1" in overview

    # Subtests nest under their test case and testsections under their subtest.
    under_r1 = ".section-link[data-result='passed']:text-is('neighbors[R1]') + ul .section-link[data-result='passed']:text-is('check_state')"
    assert page.locator(".section-link[data-result='passed']:text-is('verify_neighbors') + ul "
                        ".section-link[data-result='passed']:text-is('neighbors[R1]')").count() == 1
    page.click(under_r1)
    reader_shows(page, "Starting testsection check_state")
    log = page.text_content("#reader-text")
    assert "+++ R1: executing command 'show bgp summary' +++" in log and "R2" not in log
    assert log.rstrip().endswith("The result of testsection check_state is => PASSED")
    assert page.locator("#steps li").all_text_contents() == [
        "1 collect summary (passed)", "1.1 parse table (passed)", "2 compare state (passed)"]
    page.wait_for_selector(".execution-link")
    executions = page.locator(".execution-link").all_text_contents()
    assert len(executions) == 1 and executions[0].endswith(" R1 execute: show bgp summary")

    # The failing test case and its failing step.
    assert page.locator(".section-link.result-failed").all_text_contents() == [
        "verify_routes (failed)", "learned_routes (failed)"]
    page.click(".section-link[data-result='failed']:text-is('learned_routes')")
    reader_shows(page, "Route 192.0.2.0/24 was not learned from R1")
    assert page.locator("#steps li.result-failed").all_text_contents() == [
        "1 look up 192.0.2.0/24 (failed)"]
    # A section without steps shows none.
    page.click(".section-link[data-result='passed']:text-is('connect')")
    reader_shows(page, "Starting subSection connect")
    assert page.locator("#steps li").count() == 0
    assert errors == []
