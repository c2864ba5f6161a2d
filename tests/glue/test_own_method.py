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
