"""Out of memory is an exception, never a crash: every native entry, swept over allocation
failure points (sweep_child.py), on both sides of the switch.

At every point the call raises MemoryError (or an error of its own caused by one), gives the
answer it gives without failures, or, where the code catches the failure and reports it, gives
less and reports a MemoryError; no crash, no SystemError, and once memory is back the same call
gives the full answer again. A point that hangs on the fast side is a fault unless the plain
side hangs too (the event loop of the standard library cannot always finish a task whose
callbacks fail to be made).

The control entry calls no code of the package. Where the interpreter drops a reference to a
nested function's code when making the function fails (3.13.5; sweep_entries.
failed_def_drops_code), the control crashes at some point on both sides, which shows that
such a crash is the interpreter's; the package's entries then run with spare references to
that code, so that what they find is the package's. Elsewhere the control passes as any entry.
"""

import concurrent.futures
import json
import os
import subprocess
import sys

import pytest

import sweep_entries

pytest.importorskip("_testcapi")

HERE = os.path.dirname(os.path.abspath(__file__))
SIDES = {"fast": {}, "plain": {"TORVANE_FAST_PATHS": "0", "TORVANE_LOG_FAST_PATHS": "0"}}
ACCEPTED = {"MemoryError", "wrapped", "plain", "reported"}


def sweep(work, name, side):
    env = dict(os.environ, **SIDES[side])
    env["PYTHONPATH"] = os.pathsep.join([HERE, env.get("PYTHONPATH", "")])
    done = subprocess.run([sys.executable, os.path.join(HERE, "sweep_child.py"), str(work), name],
                          env=env, capture_output=True, text=True, timeout=1500)
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout)


@pytest.fixture(scope="module")
def sweeps(tmp_path_factory):
    """Every entry swept on both sides, the sweeps run side by side."""
    work = tmp_path_factory.mktemp("nomemory")
    sweep_entries.build_run(work)
    jobs = [(name, side) for name in sweep_entries.ENTRIES for side in SIDES]
    # A hung point waits for its timeout without using the processor: twice as many sweeps as
    # processors keep them busy.
    workers = min(len(jobs), 2 * (os.cpu_count() or 1))
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        futures = {job: pool.submit(sweep, work, *job) for job in jobs}
        return {job: f.result() for job, f in futures.items()}


RAISED = {"MemoryError", "wrapped", "reported"}


def walk_depth(result):
    """How far into the walk the failures went: the deepest point whose failure was raised
    outside the import system. Far below the last point, it shows an entry that spends its later
    points in an import (or hung) rather than in the walk it names."""
    return max((n for n, o in result["points"]
                if o["first"] in RAISED and not o.get("in_import")), default=0)


def table_row(name, side, result):
    counts = {key: 0 for key in ("MemoryError", "plain", "hang", "crash")}
    for _, outcome in result["points"]:
        key = outcome["first"].split(":")[0]
        counts[key] = counts.get(key, 0) + 1
    last = result["points"][-1][0]
    in_import = sum(1 for _, o in result["points"] if o.get("in_import"))
    return (f"{name} [{side}]: {len(result['points'])} points up to n={last}: "
            f"{', '.join(f'{key} {count}' for key, count in counts.items())}; "
            f"deepest failure raised in the walk n={walk_depth(result)}"
            f"{f', {in_import} raised in an import' if in_import else ''}")


@pytest.mark.parametrize("name", list(sweep_entries.ENTRIES))
def test_allocation_failure_is_a_memory_error_never_a_crash(sweeps, name):
    plain_answer = sweeps[name, "plain"]["answer"]
    assert sweeps[name, "fast"]["answer"] == plain_answer
    hangs = {side: [n for n, o in sweeps[name, side]["points"] if o["first"] == "hang"]
             for side in SIDES}
    faults = []
    for side in SIDES:
        result = sweeps[name, side]
        print(table_row(name, side, result))
        shows_fault = sweep_entries.ENTRIES[name].control and result["interpreter_fault"]
        crashes = [n for n, o in result["points"] if o["first"].startswith("crash: signal")]
        if shows_fault and not crashes:
            faults.append((side, "the control no longer meets the interpreter's fault"))
        for n, outcome in result["points"]:
            first, again = outcome["first"], outcome["again"]
            if first == "hang" and (side == "plain" or hangs["plain"]):
                continue
            if shows_fault and n in crashes:
                continue
            if first not in ACCEPTED or again not in ("plain", "") or outcome["stderr"]:
                faults.append((side, n, outcome))
    assert not faults, faults[:10]
