"""A module of the package whose making fails for want of memory raises MemoryError (or an
ImportError caused by one), never ends the process, and is made whole by the next import.

Here one allocation fails and the rest succeed, so that the error raised is the one that the
failure itself caused; the allocation sweep (tests/nomemory) fails every allocation from a point
on, through the whole module."""

import subprocess
import sys

import pytest

pytest.importorskip("_testcapi")

# Imports `target` afresh in one forked process per point n, in which the n-th allocation of the
# import fails; memory then comes back and the module is imported once more. `first` is
# imported beforehand (pybind11's state is then made already), or nothing.
SCRIPT = r"""
import importlib, importlib.util, os, signal, sys, _testcapi

first, target = sys.argv[1:3]
if first:
    importlib.import_module(first)
spec = importlib.util.find_spec(target)


def load():
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return sorted(vars(module))


whole = None
for n in range(1, 200):
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        signal.alarm(20)
        _testcapi.set_nomemory(n, n + 1)
        try:
            load()
            first = "made"
        except BaseException as e:
            cause = e.__cause__
            first = type(e).__name__ + ("<-" + type(cause).__name__ if cause else "")
            if type(e) is RuntimeError:
                first += ":" + str(e).replace(" ", "_")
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


@pytest.mark.parametrize("first, target", [
    ("", "torvane.log.colour"),  # the first module of the process makes pybind11's state
    ("torvane.log.colour", "torvane.log.commands.archive"),
])
def test_a_failed_allocation_while_a_module_is_made_raises_memory_error(first, target):
    done = subprocess.run([sys.executable, "-c", SCRIPT, first, target], capture_output=True,
                          text=True, timeout=600)
    assert done.returncode == 0, done.stderr[-3000:]
    lines = done.stdout.split("\n")
    whole = int(lines[-2].split()[1])
    points = dict(line.split(" ", 1) for line in lines[:-2])
    # The interpreter reports a lock that it could not allocate as a RuntimeError of its own.
    accepted = ("MemoryError", "ImportError<-MemoryError", "RuntimeError:can't_allocate_lock",
                "made")
    bad = {n: o for n, o in points.items() if o not in (f"{a} {whole}" for a in accepted)}
    assert not bad, bad
    assert sum(o.startswith("MemoryError") for o in points.values()) > 20
