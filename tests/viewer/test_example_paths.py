"""The example runs and the benchmarks' runs name their scripts where a lab keeps its suites,
not in the tree or the temporary folder of the machine that built them."""

import asyncio
import datetime
import importlib.util
import json
import os
import pathlib
import tempfile
import zipfile
from xml.etree import ElementTree

import pytest

from .viewer_process import make_examples, needs_real_archive

CHECKOUT = pathlib.Path(__file__).resolve().parents[2]


def machine_paths(*more):
    """The folders of this machine that no run should name: the checkout (as it is reached and
    as it lies on disk) and the temporary folder, with the given ones."""
    paths = {str(CHECKOUT), os.path.realpath(CHECKOUT), tempfile.gettempdir(),
             os.path.realpath(tempfile.gettempdir()), *map(str, more)}
    return [path.encode() for path in paths]


def test_example_reports_name_their_scripts_under_srv_suites(tmp_path):
    archives = make_examples.build_examples(tmp_path)
    forbidden = machine_paths(tmp_path)
    for path in archives:
        with zipfile.ZipFile(path) as zf:
            for name in zf.namelist():
                data = zf.read(name)
                assert not [p for p in forbidden if p in data], (path.name, name)
    with zipfile.ZipFile(tmp_path / "archive" / "connectivity.zip") as zf:
        report = json.loads(zf.read("results.json"))["report"]
    assert [task["testscript"] for task in report["tasks"]] == ["/srv/suites/connectivity.py"]
    with zipfile.ZipFile(tmp_path / "archive" / "smoke-xunit.zip") as zf:
        assert b"/srv/suites/test_smoke.py" in zf.read("xunit.xml")


def local_time(start):
    """A Start column's value (a datetime, or its ISO text with or without an offset) as local
    wall-clock time."""
    if not isinstance(start, datetime.datetime):
        start = datetime.datetime.fromisoformat(start)
    return start.astimezone().replace(tzinfo=None) if start.tzinfo else start


@needs_real_archive
def test_example_zips_carry_the_start_times_of_their_runs(tmp_path):
    """The run list is ordered by the zips' times and `./run view` opens the newest: both must
    agree with the start times that the runs show, those that pytest and Robot Framework write
    as the examples are built included."""
    from torvane.log.commands.archive import Archive

    archives = make_examples.build_examples(tmp_path)
    (tmp_path / "cache").mkdir()
    starts = []
    for path in archives:
        archive = Archive(path, unzip_dir=tmp_path / "cache")
        asyncio.run(archive.parse_archive())
        start = local_time(archive.results.get_overview()["start_time"])
        starts.append(start)
        assert path.stat().st_mtime == pytest.approx(start.timestamp(), abs=1e-3), path.name
        with zipfile.ZipFile(path) as zf:
            # Zip times are local, to two seconds.
            times = {datetime.datetime(*info.date_time) for info in zf.infolist()}
        assert len(times) == 1, path.name
        assert datetime.timedelta(0) <= start - times.pop() < datetime.timedelta(seconds=2), path.name
    assert len(archives) == 6 and starts == sorted(starts)


def bench_module(name):
    spec = importlib.util.spec_from_file_location(name, CHECKOUT / "bench" / f"{name}.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_benchmark_runs_name_their_scripts_under_srv_suites(tmp_path):
    pytest.importorskip("junitparser")  # the xUnit benchmark's peer, imported with it
    live = bench_module("bench_live")
    assert {event["xref"]["file"] for event in live.job_events(200)} == {"/srv/suites/connectivity.py"}
    report = tmp_path / "xunit.xml"
    bench_module("bench_xunit").write_report(report, suites=2, cases=3)
    scripts = [p.get("value") for p in ElementTree.parse(report).iter("property") if p.get("name") == "script"]
    assert scripts == [f"/srv/suites/suite{s}.py --testbed lab-a" for s in range(2)]
