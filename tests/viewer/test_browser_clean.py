"""The device-clean example run in headless Chromium: its task, device and step tree, a step's
log and its device command executions, and an overview whose times were YAML date-times."""

import pytest
from .viewer_process import example, example_archives, needs_browser, needs_real_archive, view_archive

pytest.importorskip("playwright.sync_api")
pytestmark = [needs_real_archive, needs_browser]


def test_clean_run_tree_and_step_log(tmp_path, page):
    archives = example_archives(tmp_path)
    with view_archive(tmp_path, example(archives, "device-clean")) as viewer:
        errors = []
        page.on("pageerror", lambda exc: errors.append(str(exc)))
        page.goto(viewer.url)
        page.wait_for_function("document.getElementById('run-overview').textContent.includes('scourel')")
        overview = page.text_content("#run-overview")
        assert "2026-03-07 08:15:00" in overview and "pass 2" in overview
        # task > devices > steps
        device = ".section-link[data-result='passed']:text-is('Task-1') + ul .section-link[data-result='passed']:text-is('R2')"
        assert page.locator(device).count() == 1
        steps = page.locator(device + " + ul .section-link")
        assert steps.all_text_contents() == ["connect (passed)", "apply_configuration (passed)",
                                             "verify (passed)"]
        steps.nth(2).click()
        page.wait_for_function(
            "document.getElementById('reader-text').textContent.includes('Starting step verify on R2')")
        log = page.text_content("#reader-text")
        assert log.rstrip().endswith("The result of step verify on R2 is => PASSED")
        page.wait_for_selector(".execution-link")
        assert page.locator(".execution-link").count() == 1
        assert errors == []
