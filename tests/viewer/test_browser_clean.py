"""The device-clean example run in headless Chromium: its task, device and step tree, a step's
log and its device command executions, and an overview whose times were YAML date-times."""

import shutil

import pytest
from .viewer_process import needs_real_archive, ViewerProcess, example, example_archives, torvane_command

playwright = pytest.importorskip("playwright.sync_api")
CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
pytestmark = [needs_real_archive, pytest.mark.skipif(not CHROMIUM, reason="chromium is not installed")]


def test_clean_run_tree_and_step_log(tmp_path):
    archives = example_archives(tmp_path)
    env = {"TORVANE_USER_ARCHIVES": str(tmp_path), "TORVANE_VENV_PATH": str(tmp_path / "venv"),
           "TORVANE_CONFIG": str(tmp_path / "none.yaml")}
    argv = ["logs", "view", str(example(archives, "device-clean")), "--no-browser", "--port", "0"]
    with ViewerProcess(torvane_command(), argv, env) as viewer, playwright.sync_playwright() as p:
        browser = p.chromium.launch(executable_path=CHROMIUM, args=["--no-sandbox", "--disable-gpu"])
        try:
            page = browser.new_page()
            errors = []
            page.on("pageerror", lambda exc: errors.append(str(exc)))
            page.goto(viewer.url)
            page.wait_for_function("document.getElementById('run-overview').textContent.includes('scourel')")
            overview = page.text_content("#run-overview")
            assert "2026-03-07 08:15:00" in overview and "pass 2" in overview
            # task > devices > steps
            device = ".section-link:text-is('Task-1 (passed)') + ul .section-link:text-is('R2 (passed)')"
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
        finally:
            browser.close()
