"""Benchmarks of the Robot Framework output reader, ours against Robot Framework itself.

The output is written by Robot Framework (--legacyoutput) for a small suite of tests calling
documented keywords, and its tests are then repeated (with fresh ids and counts) into a 70 MB
output holding 100,000 documented keywords directly under its tests.

1. `RobotReader.parse` of that output (the whole results record, sections indexed) against
   `robot.api.ExecutionResult` on the same file. Target: ratio no more than 0.5.
2. One Robot message page of a test section (the first 100 messages, as the viewer asks for
   them) against the same page taken with `ExecutionResult`.

Run: ./run bench (installed package), or PYTHONPATH=python .venv/bin/python bench/bench_robot.py
after ./run dev.
"""

import asyncio
import gc
import pathlib
import re
import subprocess
import sys
import tempfile
import time

KEYWORDS = 100_000
TARGET_BYTES = 70 * 1024 * 1024
PAGE = 100
TARGET_RATIO = 0.5

SUITE = """\
*** Test Cases ***
Passing Test
    [Documentation]    A passing test
    Step One    alpha
    Step Two    beta
    Log    plain message from the test itself
Failing Test
    Step One    gamma
    Should Be Equal    1    2

*** Keywords ***
Step One
    [Arguments]    ${a}
    [Documentation]    First documented step
    Log    step one says ${a}
    Log    second line of ${a}
Step Two
    [Arguments]    ${b}
    [Documentation]    Second documented step
    Log    step two says ${b}    WARN
"""


class Arch:
    """What the reader uses of the run archive: its directory and zip path."""

    def __init__(self, directory):
        self.dir = pathlib.Path(directory)
        self.file = self.dir / "bench.zip"
        self.results = None


def write_output(directory):
    """Robot Framework's output of SUITE, its tests repeated up to KEYWORDS documented keywords."""
    (directory / "suite.robot").write_text(SUITE)
    subprocess.run([sys.executable, "-m", "robot", "--legacyoutput", "--output", "small.xml",
                    "--log", "NONE", "--report", "NONE", "--console", "none", "suite.robot"],
                   cwd=directory, check=False)
    text = (directory / "small.xml").read_text()
    first = text.index("<test ")
    last = text.rindex("</test>") + len("</test>")
    tests = re.findall(r"<test .*?</test>", text[first:last], re.S)
    from lxml import etree

    documented = sum(1 for t in tests for child in etree.fromstring(t) if child.find("doc") is not None)
    repeats = KEYWORDS // documented
    plain = len(text) + repeats * sum(len(t) + 1 for t in tests)
    pad = "x" * max(0, (TARGET_BYTES - plain) // repeats)
    out = [text[:first]]
    n = 0
    for _ in range(repeats):
        for t in tests:
            n += 1
            t = re.sub(r'id="s1-t\d+"', f'id="s1-t{n}"', t, count=1)
            out.append(t.replace("plain message from the test itself", "plain message " + pad, 1))
            out.append("\n")
    passed = failed = repeats
    out.append(re.sub(r'pass="\d+" fail="\d+"', f'pass="{passed}" fail="{failed}"', text[last:]))
    path = directory / "output.xml"
    path.write_text("".join(out))
    return path, repeats * documented


def best_of(n, fn):
    times = []
    result = None
    for _ in range(n):
        result = None
        gc.collect()
        t = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t)
    return min(times), result


def report(name, ours, peer, extra=""):
    print(f"{name}: ours {ours:.2f} s, peer {peer:.2f} s, ratio ours/peer {ours / peer:.2f}{extra}")


def main():
    from robot.api import ExecutionResult

    from torvane.log.commands.parser.robot_reader import RobotReader

    with tempfile.TemporaryDirectory(prefix="bench_robot.") as work:
        work = pathlib.Path(work)
        path, documented = write_output(work)
        size_mb = path.stat().st_size / 1e6
        print(f"robot output: {size_mb:.1f} MB, {documented} documented keywords under tests")

        def ours():
            return asyncio.run(RobotReader(Arch(work)).parse())

        def peer():
            return ExecutionResult(str(path))

        t_ours, reader = best_of(2, ours)
        t_peer, result = best_of(2, peer)
        sections = reader.results["scripts"][0]["sections"]
        assert sum(s["section_type"] == "testsection" for s in sections) == documented
        assert len(result.suite.tests) == sum(s["section_type"] == "testcase" for s in sections)
        report("RobotReader.parse of a 70 MB output", t_ours, t_peer,
               f" (target <= {TARGET_RATIO})")

        # One page of a test's messages, from a test in the middle of the run.
        middle = [s for s in sections if s["section_type"] == "testcase"][len(result.suite.tests) // 2]
        test_id = middle["section_id"]
        reader.archive.results = reader
        section = reader.get_section(middle["id"])
        del result
        gc.collect()

        def our_page():
            return asyncio.run(section.get_robot_log_content(0, PAGE))

        def peer_page():
            run = ExecutionResult(str(path))
            test = next(t for t in run.suite.tests if t.id == test_id)
            messages = [(m.timestamp.strftime("%Y%m%d %H:%M:%S.%f")[:-3], m.level, m.message)
                        for k in test.body if k.type == "KEYWORD" for m in k.body
                        if m.type == "MESSAGE"]
            return {"count": len(messages), "file_content": messages[:PAGE]}

        t_ours, page = best_of(2, our_page)
        t_peer, expected = best_of(2, peer_page)
        assert page == expected, (page, expected)
        report("Robot message page of a test section", t_ours, t_peer)


if __name__ == "__main__":
    main()
