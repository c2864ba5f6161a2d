"""Builds the Robot Framework example run: an archive whose "output.xml" Robot Framework itself
writes at build time (--legacyoutput), from a small suite with passing and failing tests and
documented keywords. The viewer shows it through the Robot output reader, each section's log
being the Robot messages of that suite, test or keyword.

    python examples/robot_example.py [TARGET_DIR]     # default: build/examples

Needs Robot Framework (the package's `test` extra, which `./run view` installs).
"""

import datetime
import os
import pathlib
import subprocess
import sys
import tempfile
from xml.etree import ElementTree

NAME = "robot_lab"
LAB_SUITES = "/srv/suites"  # where the suite lies in the run that the example stands for

SUITE = """\
*** Settings ***
Documentation    Reachability checks of the lab routers.

*** Variables ***
${R1}    10.0.0.1
${R2}    10.0.0.2

*** Test Cases ***
Routers Answer
    [Documentation]    Both routers answer a ping.
    Connect To Router    R1    ${R1}
    Connect To Router    R2    ${R2}
    Ping Router    R1    ${R2}
    Log    Both routers are reachable

Route To Core Exists
    [Documentation]    The core network is in R1's routing table.
    Connect To Router    R1    ${R1}
    Check Route    R1    10.9.9.0/24

Interfaces Are Up
    Connect To Router    R2    ${R2}
    Log    GigabitEthernet0/0 is up    WARN

*** Keywords ***
Connect To Router
    [Documentation]    Opens a session to the router ${name} at ${address}.
    [Arguments]    ${name}    ${address}
    Log    Connecting to ${name} (${address})
    Log    ${name}: Router OS Software, Version 17.3.4

Ping Router
    [Documentation]    Pings ${target} from ${name}.
    [Arguments]    ${name}    ${target}
    Log    ${name}: Success rate is 100 percent (5/5)

Check Route
    [Documentation]    Fails when ${prefix} is not routed on ${name}.
    [Arguments]    ${name}    ${prefix}
    Log    ${name}: show ip route ${prefix}
    Fail    Route to ${prefix} is missing on ${name}
"""


def run_robot(directory):
    """Runs Robot Framework on the example suite in `directory`; returns output.xml's path."""
    (directory / "lab_checks.robot").write_text(SUITE)
    output = directory / "output.xml"
    done = subprocess.run(
        [sys.executable, "-m", "robot", "--legacyoutput", "--output", str(output),
         "--log", "NONE", "--report", "NONE", "--console", "none", "lab_checks.robot"],
        cwd=directory, capture_output=True, text=True)
    # Robot Framework's exit code counts the failed tests; only a missing output is an error.
    if not output.exists():
        raise RuntimeError("Robot Framework wrote no output:\n" + done.stdout + done.stderr)
    # Robot Framework names the suite's file where it ran, a temporary folder of this machine.
    text = output.read_text(encoding="utf-8")
    for folder in {str(directory), os.path.realpath(directory)}:
        text = text.replace(f'source="{folder}/', f'source="{LAB_SUITES}/')
    output.write_text(text, encoding="utf-8")
    return output


def run_start(output_xml):
    """When Robot Framework began the run: its top suite's start time (local time)."""
    status = ElementTree.fromstring(output_xml).find("suite/status")
    return datetime.datetime.strptime(status.get("starttime"), "%Y%m%d %H:%M:%S.%f")


def build_robot_example(target):
    """Writes `target`/archive/robot_lab.zip; returns its path."""
    from make_examples import write_archive  # late: make_examples imports this module

    with tempfile.TemporaryDirectory(prefix="robot_example.") as work:
        work = pathlib.Path(work)
        output = run_robot(work).read_bytes()
        members = {"output.xml": output, "lab_checks.robot": (work / "lab_checks.robot").read_bytes()}
    return write_archive(pathlib.Path(target) / "archive" / f"{NAME}.zip", members, run_start(output))


if __name__ == "__main__":
    target = sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent / "build" / "examples"
    print(build_robot_example(target))
