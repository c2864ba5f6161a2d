"""Runs of many small tasks: the results cache is written in time linear in the record, and the
viewer sends their outline and record without holding its loop."""

import json
import os
import pathlib
import sys
import types
import urllib.request
import zipfile

import pytest

from .loop_watch_server import launch
from .viewer_process import needs_real_archive

pytestmark = needs_real_archive

TASKS = 20_000


def many_tasks(tasks=TASKS):
    """A results report of `tasks` tasks, each of them one section (its own record)."""
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "bench"))
    from bench_yaml import results_report

    return results_report(sections=0, tasks=tasks)


class Scanned(str):
    """A text that counts the characters that its searches run over."""

    scanned = 0

    def find(self, sub, start=0, *rest):
        found = super().find(sub, start, *rest)
        Scanned.scanned += (found if found >= 0 else len(self)) - start
        return found

    def count(self, sub, *rest):
        Scanned.scanned += len(self)
        return super().count(sub, *rest)


def test_the_cache_of_many_tasks_is_written_reading_its_text_a_few_times(tmp_path, monkeypatch):
    # One search per task over the rest of the text took 12 s for 20,000 tasks.
    from torvane.log.commands import lasting_cache

    record = {"meta": {"name": "many"}, "summary": {"pass": TASKS},
              "scripts": [{"meta": {"task_id": f"Task-{n}"}, "sections": [{"id": str(n)}] * (n % 3),
                           "summary": {}} for n in range(TASKS)]}
    wrap = types.SimpleNamespace(**vars(json))
    wrap.dumps = lambda obj, **kw: Scanned(json.dumps(obj, **kw)) if isinstance(obj, dict) else json.dumps(obj, **kw)
    monkeypatch.setattr(lasting_cache, "json", wrap)
    layout = lasting_cache.write_mapped(tmp_path / "cache.json", record)
    text = (tmp_path / "cache.json").read_text()
    assert text == json.dumps(record, default=str)
    assert Scanned.scanned <= 3 * len(text)
    for task, spans in zip(record["scripts"], layout["tasks"]):
        assert [json.loads("[" + text[a:b] + "]") for a, b in spans] == ([task["sections"]] if task["sections"] else [])


# Times the viewer's loop: by itself, not beside other tests.
@pytest.mark.alone
def test_outline_and_record_of_many_tasks_leave_the_loop_free(tmp_path):
    """The outline was one encoding (a quarter of a second for 20,000 tasks), and the record went
    as 200,000 writes of a few bytes, each a system call, in one turn of the loop."""
    report = json.dumps(many_tasks())
    zpath = tmp_path / "many.zip"
    with zipfile.ZipFile(zpath, "w") as zf:
        zf.writestr("results.json", report)
    cache = tmp_path / "cache" / "many"
    cache.mkdir(parents=True)
    (cache / "results.json").write_text(report)
    server, base = launch(zpath, cache.parent, tmp_path)
    try:

        def get(route):
            with urllib.request.urlopen(base + route, timeout=120) as response:
                return json.loads(response.read())

        rid = get("/api/info")["result_id"]
        assert get(f"/results/{rid}/sections?limit=1")["count"] == TASKS  # opened
        get("/_lag")
        outline = get(f"/results/{rid}/outline")
        outline_lag = get("/_lag")
        detail = get(f"/results/{rid}")
        detail_lag = get("/_lag")

        tasks = detail["results"]["scripts"]
        assert len(tasks) == len(outline["scripts"]) == TASKS
        assert outline["tasks"] == detail["tasks"] and outline["overview"] == detail["overview"]
        for task, entry in zip(tasks, outline["scripts"]):
            sections = task.pop("sections")
            assert entry == dict(task, section_count=len(sections), task=sections[0])
        # The loop thread's own processor time: held by the viewer's work, not by a busy machine.
        # Both held it for 0.3 to 0.9 s; the 100 ms goal itself is measured by
        # bench/bench_viewer_many_tasks.py.
        # Under the sanitizer every step takes three to four times as long (0.04-0.06 s here
        # becomes 0.16-0.19 s): there the answers are checked, the loop's time is not.
        if not os.environ.get("TORVANE_SANITIZER"):
            assert outline_lag["cpu"] < 0.15 and detail_lag["cpu"] < 0.15, (outline_lag, detail_lag)
    finally:
        server.terminate()
        server.wait(10)
