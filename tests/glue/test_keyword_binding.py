"""Bodies forwarded to pybind11 functions bind every call as the interpreter binds one to a Python
function of the same signature: the same values reach the body, and a call that does not fit
raises the interpreter's TypeError naming the argument at fault. pybind11's own keyword lookup is
never reached: it makes a text of each parameter name on every call and uses it unchecked, so a
failed allocation there was a crash."""

import os
import random
import subprocess
import sys
import textwrap

import pytest

import glue_testmod as t


# The same signatures written in Python, named as the compiled ones are.
def bind_all(a, b=2, *rest, c, d=4, **kw):
    return (a, b, rest, c, d, kw)


def pos_and_kw(a, /, b=2, **kw):
    return (a, b, kw)


def plain_three(a, b, c=3):
    return (a, b, c)


def positional_only(a, /):
    return a


class Bound:
    def __init__(self, x=None, **kw):
        self.seen = (x, kw)

    def spread(self, *rest):
        return rest


class Signed:
    def keywords(self, a, *, b=None):
        return (a, b)


def new_bound(cls):
    return lambda *args, **kwargs: cls(*args, **kwargs).seen


PAIRS = {
    "bind_all": (t.bind_all, bind_all),
    "pos_and_kw": (t.pos_and_kw, pos_and_kw),
    "plain_three": (t.plain_three, plain_three),
    "positional_only": (t.positional_only, positional_only),
    "Bound": (new_bound(t.Bound), new_bound(Bound)),
    "Bound.spread": (t.Bound().spread, Bound().spread),
    "Signed.keywords": (t.Signed("p").keywords, Signed().keywords),
}


def outcome(fn, args, kwargs):
    try:
        return "returned", fn(*args, **kwargs)
    except TypeError as e:
        return "TypeError", str(e)


CASES = [
    ("bind_all", (1,), {"c": 3}),
    ("bind_all", (1, 2, 5, 6), {"c": 3, "e": 7}),
    ("bind_all", (), {"a": 1, "b": 2, "c": 3, "d": 4, "rest": 5}),
    ("bind_all", (1,), {}),  # missing 1 required keyword-only argument: 'c'
    ("bind_all", (), {}),
    ("bind_all", (1, 2, 3), {"b": 5, "c": 1}),  # multiple values for argument 'b'
    ("pos_and_kw", (1,), {"a": 2, "b": 3}),  # a positional-only name goes to **kw
    ("pos_and_kw", (), {"a": 2}),
    ("pos_and_kw", (1, 2, 3), {}),
    ("plain_three", (1,), {"b": 2, "bogus": 1}),
    ("plain_three", (1,), {"bogus": 1, "a": 2}),  # the first keyword at fault is named
    ("plain_three", (1,), {"a": 2}),
    ("plain_three", (), {"c": 1}),  # missing 2 required positional arguments: 'a' and 'b'
    ("plain_three", (1, 2, 3, 4), {}),
    ("plain_three", (1, 2, 3, 4), {"a": 1}),
    ("positional_only", (), {"a": 1}),
    ("positional_only", (1, 2), {}),
    ("Bound", (), {"x": 1, "y": 2}),
    ("Bound", (1, 2), {}),
    ("Bound.spread", (1, 2), {}),
    ("Bound.spread", (), {"rest": 1}),
    ("Signed.keywords", (1,), {"b": 2}),
    ("Signed.keywords", (1, 2), {}),
    ("Signed.keywords", (1, 2), {"b": 3}),  # ... but 3 positional arguments (and 1 keyword-only
    ("Signed.keywords", (), {"b": 3}),
]


@pytest.mark.parametrize("name, args, kwargs", CASES)
def test_calls_bind_as_the_interpreter_binds_them(name, args, kwargs):
    ours, python = PAIRS[name]
    assert outcome(ours, args, kwargs) == outcome(python, args, kwargs)


@pytest.mark.parametrize("name", list(PAIRS))
def test_random_calls_bind_as_the_interpreter_binds_them(name):
    ours, python = PAIRS[name]
    names = ["a", "b", "c", "d", "x", "rest", "kw", "self", "other"]
    rng = random.Random(name)
    for _ in range(300):
        args = tuple(range(10, 10 + rng.randrange(5)))
        kwargs = {n: 100 + i for i, n in enumerate(rng.sample(names, rng.randrange(4)))}
        assert outcome(ours, args, kwargs) == outcome(python, args, kwargs), (args, kwargs)


def test_names_are_matched_by_their_text_alone():
    class Name(str):
        def __eq__(self, other):
            raise AssertionError("no Python code runs while a call is bound")

        __hash__ = str.__hash__

    spelt = "".join(["b", ""])  # equal, not the same object
    assert t.plain_three(1, **{spelt: 2}) == (1, 2, 3)
    assert t.plain_three(1, **{Name("b"): 2}) == (1, 2, 3)
    (key, value), = t.bind_all(1, c=3, **{Name("e"): 5})[-1].items()
    assert type(key) is Name and str.__str__(key) == "e" and value == 5


def test_calls_without_parameter_names():
    assert t.unnamed(1, 2) == (1, 2)
    with pytest.raises(TypeError, match=r"^unnamed\(\) got an unexpected keyword argument 'b'$"):
        t.unnamed(1, b=2)
    with pytest.raises(TypeError, match=r"^unnamed\(\) missing 1 required positional argument$"):
        t.unnamed(1)


def test_a_value_pybind11_cannot_convert_is_its_type_error():
    with pytest.raises(TypeError, match=r"^flag\(\): incompatible function arguments") as e:
        t.flag(on="yes")
    assert "Invoked with: kwargs: on='yes'" in str(e.value)
    assert t.flag(on=True) is True


# Each call made with its allocations failing from the n-th on, in a child process per point:
# a MemoryError or the answer it gives without failures, never a crash.
SWEEP = textwrap.dedent("""
    import json, os, sys
    import _testcapi
    import glue_testmod as t

    signed = t.Signed("p")
    calls = {
        "**kwargs": lambda: t.bind_all(1, 2, 3, c=4, e=5),
        "keyword-only": lambda: signed.keywords(1, b=2),
        "unknown": lambda: t.plain_three(1, b=2, bogus=1),
        "repeated": lambda: t.plain_three(1, a=2),
        "missing": lambda: t.plain_three(c=1),
        "positional-only": lambda: t.positional_only(a=1),
        "constructor": lambda: t.Bound(x=1, y=2).seen,
    }

    def run(call, n=0):
        try:
            if n:
                _testcapi.set_nomemory(n, 0)
            try:
                answer = call()
            finally:
                if n:
                    _testcapi.remove_mem_hooks()
            return repr(answer)
        except (TypeError, MemoryError) as e:
            return type(e).__name__ + ": " + str(e)

    plain = {name: run(call) for name, call in calls.items()}
    bad = []
    for n in range(1, 60):
        read_end, write_end = os.pipe()
        pid = os.fork()
        if pid == 0:
            seen = {name: run(call, n) for name, call in calls.items()}
            os.write(write_end, json.dumps(seen).encode())
            os._exit(0)
        os.close(write_end)
        with os.fdopen(read_end) as f:
            report = f.read()
        _, status = os.waitpid(pid, 0)
        if status or not report:
            bad.append((n, "status", status))
            continue
        for name, got in json.loads(report).items():
            if got != plain[name] and not got.startswith("MemoryError"):
                bad.append((n, name, got))
    print(json.dumps(bad))
""")


def test_keyword_calls_under_failing_allocations_never_crash():
    pytest.importorskip("_testcapi")
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in [os.path.dirname(t.__file__),
                                                    env.get("PYTHONPATH")] if p)
    done = subprocess.run([sys.executable, "-c", SWEEP], env=env, capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.strip() == "[]"
