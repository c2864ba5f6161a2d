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
