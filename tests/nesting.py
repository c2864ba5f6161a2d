"""Nesting depths as the running interpreter bounds them.

The bound differs between versions: up to 3.11 the interpreter's C code counts its levels
against `sys.getrecursionlimit()`, as Python code does; later versions bound C code by their own
count, far higher, or by the room left on the C stack. A test that wants a too-deep input asks
the interpreter what it refuses rather than assuming one of these."""

import functools
import json
import sys


@functools.cache
def refused_depth():
    """A depth of nested lists that `json.loads` (the C decoder where there is one, counting
    each level as native code does) refuses with RecursionError from about the caller's depth,
    and that Python code, bound by the recursion limit, refuses too."""
    n = sys.getrecursionlimit() + 50
    while n < 1 << 24:
        try:
            json.loads("[" * n + "]" * n)
        except RecursionError:
            return n
        n *= 2
    raise AssertionError(f"json.loads took {n // 2} nested lists; no refused depth found")


# Stack sizes of the threads that a nested walk is tried in (the main thread's comes on top):
# from the smallest that threading.stack_size takes in common use to the platform's default.
THREAD_STACKS = [256 * 1024, 512 * 1024, 1 << 20, 8 << 20]

_WALKS_IN_THREADS = """
import sys, threading
sys.setrecursionlimit(1_000_000)
exec(sys.argv[1])  # defines nest(depth) and walk(nested, depth)

def attempt(nested, depth):
    try:
        walk(nested, depth)
        return "walked"
    except RecursionError:
        return "refused"

def both(inputs, out):
    out.append(tuple(attempt(nested, depth) for nested, depth in inputs))

def inputs():
    return [(nest(depth), depth) for depth in (int(sys.argv[2]), 100_000)]

outcomes = []
for size in [int(s) for s in sys.argv[3:]]:
    # The inputs are made, held and freed here. Freeing a nested object recurses in the
    # interpreter's own code, and 3.13 lets that go as deep as its count of C levels allows:
    # far deeper than a small thread's stack holds, with none of our code on it.
    held = inputs()
    threading.stack_size(size)
    worker = threading.Thread(target=both, args=(held, outcomes))
    worker.start()
    worker.join()
    del held
both(inputs(), outcomes)
print(outcomes)
"""


def walks_in_threads(code, shallow=5, timeout=300):
    """Runs `code`'s walk(nest(depth), depth), `shallow` levels deep and then far deeper than
    any bound, with the recursion limit raised far up, in a thread of each size in THREAD_STACKS
    and then in the main thread, in a process of its own (a stack that overflows ends the
    process). The nested inputs are made and freed in the main thread. Returns the outcomes,
    ("walked" or "refused", ...) per stack; the process must end well."""
    import ast
    import subprocess

    done = subprocess.run(
        [sys.executable, "-c", _WALKS_IN_THREADS, code, str(shallow), *map(str, THREAD_STACKS)],
        capture_output=True, text=True, timeout=timeout)
    assert done.returncode == 0, done.stderr[-3000:]
    return ast.literal_eval(done.stdout.strip())
