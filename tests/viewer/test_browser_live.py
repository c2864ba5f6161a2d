"""The viewer page's live mode in headless Chromium (Debian's chromium, driven by Playwright),
following a real job process through a real `torvane logs view --liveview --keepalive`."""

import shutil
import zipfile

import pytest

from .viewer_process import ViewerProcess, needs_real_archive, torvane_command

playwright = pytest.importorskip("playwright.sync_api")
JobProcess = pytest.importorskip("torvane.reporter.driver").JobProcess
CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
pytestmark = [needs_real_archive, pytest.mark.skipif(not CHROMIUM, reason="chromium is not installed")]


def test_the_page_follows_a_running_job(tmp_path):
    run_dir = tmp_path / "area" / "runinfo" / "run1"
    run_dir.mkdir(parents=True)
    env = {"TORVANE_USER_ARCHIVES": str(tmp_path / "user"), "TORVANE_VENV_PATH": str(tmp_path / "venv"),
           "TORVANE_CONFIG": str(tmp_path / "none.yaml")}
    argv = ["logs", "view", str(run_dir), "--liveview", "--keepalive", "--no-browser", "--port", "0"]
    with JobProcess(run_dir) as job, playwright.sync_playwright() as p:
        job.start_testsuite(name="run1")
        task = job.start_task(name="connectivity", logfile="TaskLog.Task-1")
        job.write(file="TaskLog.Task-1", text="task starts\n")
        with ViewerProcess(torvane_command(), argv, env) as viewer:
            browser = p.chromium.launch(executable_path=CHROMIUM, args=["--no-sandbox", "--disable-gpu"])
            try:
                page = browser.new_page()
                errors = []
                page.on("pageerror", lambda exc: errors.append(str(exc)))
                page.goto(viewer.url)
                page.wait_for_selector(".section-link[data-result='running']:text-is('connectivity')")
                assert "still going" in page.text_content("#status")

                # A section appears as it starts, and its log streams while it runs.
                section = job.start_section(name="connect", parent=task, log_file="TaskLog.Task-1")
                link = ".section-link[data-result='running']:text-is('connectivity') + ul .section-link[data-result='running']:text-is('connect')"
                page.wait_for_selector(link)
                page.click(link)
                job.write(file="TaskLog.Task-1", text="connecting to R1\n")
                page.wait_for_function("document.getElementById('reader-text').textContent.includes('connecting to R1')")
                job.write(file="TaskLog.Task-1", text="connected\n")
                job.stop_section(seq_num=section, result="passed")
                job.write(file="TaskLog.Task-1", text="next section\n")
                page.wait_for_selector(".section-link[data-result='passed']:text-is('connect')")
                page.wait_for_function(
                    "document.getElementById('reader-text').textContent === 'connecting to R1\\nconnected\\n'")

                # The run directory's files list and open.
                page.click(".tabs button[data-tab='files-panel']")
                page.click(".file-link[data-path='TaskLog.Task-1']")
                page.wait_for_function("document.getElementById('reader-text').textContent.includes('next section')")

                # The end of the run, with its archive registered.
                job.stop_task(seq_num=task, result="passed")
                archive = tmp_path / "area" / "archive" / "run1.zip"
                archive.parent.mkdir(parents=True)
                with zipfile.ZipFile(archive, "w") as zf:
                    zf.write(run_dir / "TaskLog.Task-1", "TaskLog.Task-1")
                job.stop_testsuite(result="passed")
                page.wait_for_function("document.getElementById('status').textContent.includes('The run has ended.')")
                page.click("#open-archive")
                page.wait_for_function("document.getElementById('run-title').textContent === 'LOG0000001'")
                assert errors == []
            finally:
                browser.close()
