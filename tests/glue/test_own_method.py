"""The one test of "this step is still ours" (what `obj.step` finds is our function bound to
`obj`), and the package's switch for its fast paths."""

import os
import subprocess
import sys
import types

import pytest

import glue_testmod as t
from step_wrappers import logged

OWN = t.Runner.__dict__["step"]


def reaches_own(obj):
    """What a full attribute lookup, done now, says."""
    found = getattr(obj, "step")
    return isinstance(found, types.MethodType) and found.__self__ is obj and found.__func__ is OWN


class Plain(t.Runner):
    pass


class Overrides(t.Runner):
    def step(self):
        return "sub"


class Wrapped(t.Runner):
    step = logged(OWN)


class Asks(t.Runner):
    def __getattribute__(self, name):
        return object.__getattribute__(self, name)


class Lies(t.Runner):
    def __getattribute__(self, name):
        found = object.__getattribute__(self, name)
        return (lambda: "lie") if name == "step" else found


def with_instance_step(obj):
    obj.step = lambda: "own attribute"
    return obj


@pytest.mark.parametrize(
    "make, ours",
    [
        (t.Runner, True),
        (Plain, True),
        (Overrides, False),
        (lambda: with_instance_step(Plain()), False),
        (Wrapped, False),
        (Asks, True),
        (Lies, False),
    ],
    ids=["class", "subclass", "override", "instance-attribute", "wrapping-descriptor",
         "own-getattribute", "lying-getattribute"],
)
def test_answer_is_what_the_attribute_lookup_finds(make, ours):
    obj = make()
    assert t.is_own_method(obj, "step", OWN) is ours
    assert reaches_own(obj) is ours


@pytest.mark.parametrize("make", [Plain, Asks], ids=["generic-lookup", "own-getattribute"])
def test_missing_attribute_is_not_ours(make):
    assert t.is_own_method(make(), "no_such_step", OWN) is False


def hostile_key(action):
    """A key that collides with "step" and runs `action` the first time it is compared."""

    class Key(str):
        armed = True

        def __hash__(self):
            return hash("step")

        def __eq__(self, other):
            if Key.armed:
                Key.armed = False
                action()
            return False

    return Key("k")


def instance_dict_cases():
    # Each returns (obj, action): the action runs while the instance's dict is looked up.
    def replace_class_attribute():
        cls = type("Replaced", (t.Runner,), {})
        obj = cls()
        return obj, lambda: setattr(cls, "step", lambda self: "new")

    def restore_class_attribute():
        cls = type("Restored", (t.Runner,), {"step": lambda self: "old"})
        obj = cls()
        return obj, lambda: delattr(cls, "step")

    def replace_dict_with_shadowing():
        obj = Plain()
        return obj, lambda: setattr(obj, "__dict__", {"step": lambda: "shadow"})

    def replace_dict_plain():
        obj = Plain()
        obj.step = lambda: "shadow"
        return obj, lambda: setattr(obj, "__dict__", {})

    def add_entry():
        obj = Plain()
        return obj, lambda: vars(obj).__setitem__("step", lambda: "added")

    def change_class():
        obj = Plain()
        return obj, lambda: setattr(obj, "__class__", Overrides)

    return [replace_class_attribute, restore_class_attribute, replace_dict_with_shadowing,
            replace_dict_plain, add_entry, change_class]


@pytest.mark.parametrize("case", instance_dict_cases(), ids=lambda f: f.__name__)
def test_code_run_by_an_instance_dict_lookup_is_seen(case):
    obj, action = case()
    vars(obj)[hostile_key(action)] = 0
    answer = t.is_own_method(obj, "step", OWN)
    assert answer is reaches_own(obj)


@pytest.mark.parametrize("shadow", [False, True], ids=["class-replaced", "instance-entry-added"])
def test_code_run_by_a_class_dict_lookup_is_seen(shadow):
    obj = None

    def action():
        if shadow:
            vars(obj)["step"] = lambda: "added"
        else:
            cls.step = lambda self: "new"

    # A class namespace keeps its keys as they are: the class's own dict holds the hostile key.
    cls = type("Hostile", (t.Runner,), {hostile_key(action): 0})
    obj = cls()
    vars(obj)["other"] = 1
    answer = t.is_own_method(obj, "step", OWN)
    assert answer is reaches_own(obj)
    assert answer is False


def test_object_without_a_dict():
    bare = type("Bare", (), {"__slots__": (), "step": OWN})()
    assert t.is_own_method(bare, "step", OWN) is True


@pytest.mark.parametrize(
    "value, on", [(None, True), ("1", True), ("", True), ("false", True), ("0", False)]
)
def test_switch_is_off_only_for_zero(value, on):
    env = {k: v for k, v in os.environ.items() if k != "TORVANE_FAST_PATHS"}
    if value is not None:
        env["TORVANE_FAST_PATHS"] = value
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(t.__file__), *sys.path])
    out = subprocess.run(
        [sys.executable, "-c", "import glue_testmod as t; print(t.fast_paths(), "
         "t.switch_on('TORVANE_FAST_PATHS'))"],
        env=env, capture_output=True, text=True, check=True,
    ).stdout.split()
    assert out == [str(on)] * 2


def test_switch_is_read_once():
    before, saved = t.fast_paths(), os.environ.get("TORVANE_FAST_PATHS")
    os.environ["TORVANE_FAST_PATHS"] = "1" if not before else "0"
    try:
        assert t.fast_paths() is before
    finally:
        if saved is None:
            del os.environ["TORVANE_FAST_PATHS"]
        else:
            os.environ["TORVANE_FAST_PATHS"] = saved


# find_step and own_step: one lookup of `self.step`, whose answer is either "ours" (None here)
# or what it found, which the caller calls.

STEP_CASES = [
    (t.Runner, None), (Plain, None), (Asks, None), (Overrides, "sub"),
    (lambda: with_instance_step(Plain()), "own attribute"), (Wrapped, "base"), (Lies, "lie"),
]
STEP_IDS = ["class", "subclass", "own-getattribute", "override", "instance-attribute",
            "wrapping-descriptor", "lying-getattribute"]


@pytest.mark.parametrize("make, called", STEP_CASES, ids=STEP_IDS)
def test_find_step_answers_as_the_lookup_and_hands_back_what_it_found(make, called):
    obj = make()
    found = t.find_step(obj, "step", OWN)
    assert (found is None) is reaches_own(obj)
    if found is not None:
        assert found() == called == getattr(obj, "step")()
        assert t.call_step(obj, OWN) == called
    else:
        assert t.call_step(obj, OWN) == ("native" if t.fast_paths() else "base")


@pytest.mark.parametrize("make", [Plain, Asks], ids=["generic-lookup", "own-getattribute"])
def test_find_step_of_a_missing_attribute_raises_as_the_call_would(make):
    with pytest.raises(AttributeError, match="no_such_step"):
        t.find_step(make(), "no_such_step", OWN)
    with pytest.raises(AttributeError, match="no_such_step"):
        t.own_step(make(), "no_such_step", OWN)


class Lookups:
    """Counts the lookups of a step; each hands out a step of its own that says which lookup
    found it."""

    def __init__(self):
        self.count = 0

    def step(self):
        self.count += 1
        n = self.count
        return lambda: f"lookup {n}"


def descriptor_found(looks, data):
    class Step:
        def __get__(self, obj, cls=None):
            return self if obj is None else looks.step()

    obj = type("Described", (t.Runner,), {"step": Step()})()
    if data:
        Step.__set__ = lambda self, obj, value: None
        vars(obj)["step"] = lambda: "instance entry"  # a data descriptor comes first
    return obj


def getattr_found(looks):
    class Fallback:  # `step` is no class attribute: __getattr__ finds it
        def __getattr__(self, name):
            if name == "step":
                return looks.step()
            raise AttributeError(name)

    return Fallback()


def getattribute_found(looks):
    class Asked(t.Runner):
        def __getattribute__(self, name):
            return looks.step() if name == "step" else object.__getattribute__(self, name)

    return Asked()


def instance_entry_found(looks):
    obj = Plain()
    entry = looks.step()
    looks.count = 0
    obj.step = lambda: (looks.step(), entry())[1]  # each call of the entry counts as a lookup
    return obj


@pytest.mark.parametrize(
    "make",
    [lambda looks: descriptor_found(looks, data=False),
     lambda looks: descriptor_found(looks, data=True),
     getattr_found, getattribute_found, instance_entry_found],
    ids=["descriptor", "data-descriptor", "getattr", "getattribute", "instance-entry"],
)
def test_one_lookup_per_call_and_its_answer_is_called(make):
    looks = Lookups()
    obj = make(looks)
    for call in (1, 2):
        result = t.call_step(obj, OWN)
        assert looks.count == call
        assert result in (f"lookup {call}", "lookup 1")  # an instance entry is the same each time


def test_one_lookup_per_call_with_the_switch_off():
    if os.environ.get("TORVANE_FAST_PATHS") == "0":
        pytest.skip("this process runs with the switch off already")
    env = dict(os.environ, TORVANE_FAST_PATHS="0")
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(t.__file__), *sys.path])
    out = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", __file__,
         "-k", "one_lookup_per_call_and or find_step"],
        env=env, capture_output=True, text=True, cwd=os.path.dirname(os.path.dirname(__file__)),
    )
    assert out.returncode == 0, out.stdout + out.stderr


@pytest.mark.parametrize("case", instance_dict_cases(), ids=lambda f: f.__name__)
def test_find_step_sees_code_run_by_an_instance_dict_lookup(case):
    obj, action = case()
    vars(obj)[hostile_key(action)] = 0
    found = t.find_step(obj, "step", OWN)
    if found is None:
        assert reaches_own(obj)
    else:
        assert found() == getattr(obj, "step")()


def test_builtin_is_the_running_code_s_builtin_and_a_name_error_when_absent():
    assert t.builtin("len") is len
    ns = {"__builtins__": {"len": "replaced"}, "t": t}
    assert eval("t.builtin('len')", ns) == "replaced"
    with pytest.raises(NameError, match="name 'no_such_builtin' is not defined"):
        t.builtin("no_such_builtin")
