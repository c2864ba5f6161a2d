"""A module of the package whose making fails for want of memory raises MemoryError (or an
ImportError caused by one), never ends the process, and is made whole by the next import.

Here one allocation fails and the rest succeed, so that the error raised is the one that the
failure itself caused; the allocation sweep (tests/nomemory) fails every allocation from a point
on, through the whole module."""

import os
import subprocess
import sys

import pytest

pytest.importorskip("_testcapi")

# Imports `target` afresh in one forked process per point n, in which the n-th allocation of the
# import fails; memory then comes back and the module is imported once more. The points cover the
# making of the module and of pybind11's state, on 3.11 and 3.13 (a module's body is the
# allocation sweep's). `first` is
# imported beforehand (pybind11's state is then made already), or nothing.
SCRIPT = r"""
import importlib, importlib.util, os, signal, sys, _testcapi

first, target, sweep, points = sys.argv[1:5]
if first:
    importlib.import_module(first)
spec = importlib.util.find_spec(target)


def load():
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return sorted(vars(module))


# What the module's body imports is imported beforehand, as a running viewer has it, so that
# the points fail in the making of the module rather than in the import of the standard library.
read_end, write_end = os.pipe()
if os.fork() == 0:
    before = set(sys.modules)
    load()
    os.write(write_end, " ".join(set(sys.modules) - before).encode())
    os._exit(0)
os.close(write_end)
with os.fdopen(read_end) as f:
    for name in f.read().split():
        importlib.import_module(name)
os.wait()
# The interpreter's own fault where it has it (the allocation sweep's control shows it).
sys.path.insert(0, sweep)
import sweep_entries
if sweep_entries.failed_def_drops_code():
    sweep_entries.keep_nested_code()


whole = None
for n in range(1, int(points) + 1):
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        signal.alarm(20)
        _testcapi.set_nomemory(n, n + 1)
        try:
            load()
            first = "made"
        except BaseException as e:
            chain, seen = [], e
            while seen is not None and len(chain) < 20:
                chain.append(seen)
                seen = seen.__cause__ or seen.__context__
            if type(e) is MemoryError:
                first = "MemoryError"
            elif any(type(c) is MemoryError for c in chain):
                first = "wrapped"  # an error of the code's own, caused by the MemoryError
            else:
                first = f"{type(e).__name__}:{str(e).replace(' ', '_')}"
        finally:
            _testcapi.remove_mem_hooks()
        again = load()
        os.write(write_end, f"{first} {len(again)}".encode())
        os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end) as f:
        outcome = f.read()
    _, status = os.waitpid(pid, 0)
    print(n, outcome if status == 0 else f"status {status}", flush=True)
print("whole", len(load()))
"""


@pytest.mark.parametrize("first, target, points", [
    # The first native module of a process also makes pybind11's state, which takes longer.
    ("", "torvane.log.colour", 97),
    ("torvane.log.colour", "torvane.log.commands.archive", 60),
])
def test_a_failed_allocation_while_a_module_is_made_raises_memory_error(first, target, points):
    sweep = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "nomemory")
    done = subprocess.run([sys.executable, "-c", SCRIPT, first, target, sweep, str(points)],
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr[-3000:]
    lines = done.stdout.split("\n")
    whole = int(lines[-2].split()[1])
    points = dict(line.split(" ", 1) for line in lines[:-2])
    # The interpreter reports a lock that it could not allocate as a RuntimeError of its own.
    accepted = ("MemoryError", "wrapped", "RuntimeError:can't_allocate_lock", "made")
    bad = {n: o for n, o in points.items() if o not in (f"{a} {whole}" for a in accepted)}
    assert not bad, bad
    assert sum(o.startswith("MemoryError") for o in points.values()) > 20
