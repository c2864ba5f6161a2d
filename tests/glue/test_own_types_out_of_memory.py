"""The toolkit's coroutine and async iterator types are made on the first use in a process. If
making one fails for want of memory, that use raises MemoryError and the next one works:
nothing half made is kept (a type readied again after a failed readying crashes 3.13)."""

import os
import subprocess
import sys

import pytest

import glue_testmod

pytest.importorskip("_testcapi")

# Forks a fresh process per failure point n, in which the n-th allocation of the first use and
# every later one fail; memory then comes back and the thing is used in full. Prints each
# point's outcome, up to the first point at which the first use succeeds.
SCRIPT = r"""
import asyncio, os, sys, _testcapi
import glue_testmod as g

async def drain(it):
    return [x async for x in it]

FIRST, FULL = {
    "coroutine": (lambda: g.co_identity(5).close(),
                  lambda: asyncio.run(g.co_identity(5))),
    "async iterator": (lambda: g.counter(3, 0, []),
                       lambda: asyncio.run(drain(g.counter(3, 0, [])))),
}[sys.argv[1]]

for n in range(400):
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        _testcapi.set_nomemory(n, 0)
        try:
            FIRST()
            first = "made"
        except MemoryError:
            first = "MemoryError"
        except BaseException as e:
            first = type(e).__name__
        finally:
            _testcapi.remove_mem_hooks()
        try:
            again = repr(FULL())
        except BaseException as e:
            again = type(e).__name__
        os.write(write_end, f"{first} {again}".encode())
        os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end) as f:
        outcome = f.read()
    _, status = os.waitpid(pid, 0)
    if os.WIFSIGNALED(status):
        outcome = f"crash: signal {os.WTERMSIG(status)}"
    print(n, outcome, flush=True)
    if outcome.startswith("made"):
        break
"""


@pytest.mark.parametrize("kind, answer", [("coroutine", "5"), ("async iterator", "[0, 1, 2]")])
def test_a_first_use_that_runs_out_of_memory_leaves_the_next_one_working(kind, answer):
    where = os.path.dirname(glue_testmod.__file__)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([where, os.environ.get("PYTHONPATH", "")]))
    done = subprocess.run([sys.executable, "-c", SCRIPT, kind], capture_output=True, text=True,
                          timeout=300, env=env)
    assert done.returncode == 0, done.stderr[-3000:]
    outcomes = [line.split(" ", 1)[1] for line in done.stdout.splitlines()]
    assert outcomes and outcomes[-1] == f"made {answer}", outcomes[-5:]
    assert set(outcomes[:-1]) <= {f"MemoryError {answer}"}, outcomes
