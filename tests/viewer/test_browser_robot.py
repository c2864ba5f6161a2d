"""The viewer page on the Robot Framework example run, in headless Chromium."""

import subprocess
import sys
import zipfile

import pytest
from .viewer_process import needs_browser, needs_real_archive, view_archive

from robot_example import SUITE, build_robot_example

pytest.importorskip("playwright.sync_api")
pytest.importorskip("robot")
pytestmark = [needs_real_archive, needs_browser]


@pytest.fixture
def viewer(tmp_path):
    archive = build_robot_example(tmp_path)
    with view_archive(tmp_path, archive) as process:
        yield process


def test_robot_run_sections_and_their_messages(viewer, page):
    errors = []
    page.on("pageerror", lambda exc: errors.append(str(exc)))
    page.goto(viewer.url)
    page.wait_for_selector("#run-view:not([hidden])")
    # The run view opens before its overview has arrived.
    page.wait_for_function("document.getElementById('run-overview').textContent.trim() !== ''")
    overview = page.text_content("#run-overview")
    assert "Lab Checks" in overview and "robot" in overview
    # Suite, tests and documented keywords make the tree.
    suite = ".section-link[data-result='failed']:text-is('Lab Checks')"
    routers = f"{suite} + ul .section-link[data-result='passed']:text-is('Routers Answer')"
    assert page.locator(routers).count() == 1
    assert page.locator(
        ".section-link[data-result='failed']:text-is('Route To Core Exists') + ul .section-link[data-result='failed']:text-is('Check Route')"
    ).count() == 1

    # A test's log is the Robot messages of its keywords.
    page.click(routers)
    page.wait_for_function("document.getElementById('reader-text').textContent.includes('Both routers are reachable')")
    assert "INFO  Both routers are reachable" in page.text_content("#reader-text")
    # A keyword's log: its own messages, here a warning.
    page.click(".section-link[data-result='passed']:text-is('Interfaces Are Up') + ul .section-link[data-result='passed']:text-is('Log')")
    page.wait_for_function("document.getElementById('reader-text').textContent.includes('GigabitEthernet0/0 is up')")
    lines = page.text_content("#reader-text").splitlines()
    assert len(lines) == 1 and lines[0].endswith("WARN  GigabitEthernet0/0 is up")
    # The suite's log holds every test's messages.
    page.click(suite)
    page.wait_for_function("document.getElementById('reader-text').textContent.includes('GigabitEthernet0/0 is up')")
    assert "Both routers are reachable" in page.text_content("#reader-text")
    # The archive's files: Robot Framework's output itself.
    page.click(".tabs button[data-tab='files-panel']")
    page.click(".file-link[data-path='lab_checks.robot']")
    page.wait_for_function("document.getElementById('reader-text').textContent.includes('Reachability checks')")
    assert errors == []


def test_output_in_the_newer_format_says_what_to_do(tmp_path, page):
    # Robot Framework 7 and later write the newer format unless told --legacyoutput.
    (tmp_path / "lab_checks.robot").write_text(SUITE)
    quiet = ["--log", "NONE", "--report", "NONE", "--console", "none"]
    subprocess.run([sys.executable, "-m", "robot", "--output", "output.xml", *quiet, "lab_checks.robot"],
                   cwd=tmp_path, capture_output=True)
    # The conversion that the message advises, of a copy of the same output.
    subprocess.run([sys.executable, "-m", "robot.rebot", "--legacyoutput", "--output", "legacy.xml",
                    "--log", "NONE", "--report", "NONE", "output.xml"], cwd=tmp_path, capture_output=True)
    (tmp_path / "archive").mkdir()
    for name, output in (("newer", "output.xml"), ("converted", "legacy.xml")):
        with zipfile.ZipFile(tmp_path / "archive" / f"{name}.zip", "w") as zf:
            zf.write(tmp_path / output, "output.xml")
    with view_archive(tmp_path, tmp_path / "archive" / "newer.zip") as viewer:
        page.goto(viewer.url)
        page.wait_for_function("document.getElementById('status').textContent.includes('could not be parsed')")
        status = page.text_content("#status")
        assert "Robot Framework 7" in status and "robot with --legacyoutput" in status
        assert "rebot --legacyoutput --output output.xml output.xml" in status
        # Its files are still there to look at.
        page.wait_for_selector(".file-link[data-path='output.xml']")
        status, listing = viewer.get("results", limit=10)
        converted = next(r for r in listing["results"] if r["archive_location"].endswith("converted.zip"))
        assert converted["status"] == "completed" and converted["suite_name"] == "Lab Checks"


NESTED = """\
*** Test Cases ***
Calls A Keyword
    Outer

*** Keywords ***
Outer
    [Documentation]    Calls the keyword that logs and fails.
    Inner

Inner
    Log    written two keywords down
    Fail    raised two keywords down
"""


def test_sections_whose_messages_lie_deeper_say_so(tmp_path, page):
    (tmp_path / "nested.robot").write_text(NESTED)
    subprocess.run([sys.executable, "-m", "robot", "--legacyoutput", "--output", "output.xml", "--log", "NONE",
                    "--report", "NONE", "--console", "none", "nested.robot"], cwd=tmp_path, capture_output=True)
    run = tmp_path / "nested.zip"
    with zipfile.ZipFile(run, "w") as zf:
        zf.write(tmp_path / "output.xml", "output.xml")
    with view_archive(tmp_path, run) as viewer:
        page.goto(viewer.url)
        # Neither the test nor its keyword shows a message, and the note does not send the user
        # from one to the other.
        for name in ("Calls A Keyword", "Outer"):
            page.click(f".section-link[data-result='failed']:text-is('{name}')")
            page.wait_for_function(f"document.getElementById('reader-title').textContent === 'Section {name}'"
                                   " && !document.getElementById('reader-note').hidden")
            assert page.text_content("#reader-note") == (
                "No messages are shown for this section: only those that a test's own keywords write "
                "are read, not those of the keywords they call.")
