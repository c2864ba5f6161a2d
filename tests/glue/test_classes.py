"""Classes made by their metaclass with C++ method bodies."""

import concurrent.futures
import enum
import logging
import multiprocessing
import pickle
import types

import pytest

import glue_testmod as t


def make_record(msg="hello"):
    return logging.LogRecord("x", logging.INFO, "p.py", 1, msg, None, None)


def test_formatter_subclass_calls_its_base_and_binds_descriptors():
    f = t.TagFormatter("%(levelname)s %(message)s")
    assert isinstance(f, logging.Formatter)
    assert f.format(make_record()) == "T:INFO hello"
    assert isinstance(f.format, types.MethodType)
    assert t.TagFormatter.twice(21) == 42 and f.twice(1) == 2
    assert type(t.TagFormatter.make()) is t.TagFormatter
    assert f.tag_lower == "t"
    with pytest.raises(AttributeError):
        f.tag_lower = "x"  # a property without a setter


def test_names_are_the_dotted_python_names():
    assert t.TagFormatter.__module__ == "glue_testmod"
    assert t.TagFormatter.__qualname__ == "TagFormatter"
    assert t.TagFormatter.format.__qualname__ == "TagFormatter.format"
    assert t.TagFormatter.format.__module__ == "glue_testmod"
    assert t.norm_of.__name__ == "norm_of"
    assert repr(t.norm_of) == "<function norm_of>"


@pytest.mark.parametrize("qualname, text", [(5, "<function>"), (None, "<function>"),
                                             (b"b", "<function>"), ("renamed", "<function renamed>")])
def test_repr_of_a_function_whose_qualname_was_set_to_anything(qualname, text):
    f = t.Runner.__dict__["bump"]
    saved = f.__qualname__
    f.__qualname__ = qualname
    try:
        assert repr(f) == text
    finally:
        f.__qualname__ = saved


def test_dict_subclass_keeps_state_in_instance_dict():
    b = t.Bag(a=1, b=2)
    assert dict(b) == {"a": 1, "b": 2}
    assert b.__dict__ == {"label": "bag"}
    assert b.total() == 3
    b.label = "changed"
    assert vars(b)["label"] == "changed"


def test_enum_with_mixin_has_plain_members():
    Level = t.Level
    assert isinstance(Level, enum.EnumMeta)
    assert [m.name for m in Level] == ["LOW", "HIGH"]  # methods did not become members
    assert type(Level.LOW.value) is int
    assert Level(2) is Level.HIGH
    assert Level.LOW.describe() == "LOW=1"
    assert Level.HIGH.doubled() == 4
    assert t.DescribeMixin in Level.__mro__


def test_python_subclass_override_is_reached_through_attribute_lookup():
    class Sub(t.Runner):
        def step(self):
            return "sub"

    assert t.Runner().run() == "ran:base"
    assert Sub().run() == "ran:sub"
    r = t.Runner()
    r.step = lambda: "instance"
    assert r.run() == "ran:instance"


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: t.identity(), "identity() missing 1 required positional argument"),
        (lambda: t.identity(1, 2), "identity() takes 1 positional argument but 2 were given"),
        (lambda: t.Runner().bump(), "bump() missing 1 required positional argument"),
        (lambda: t.Runner().bump(1, 2), "bump() takes 2 positional arguments but 3 were given"),
        (lambda: t.identity(x=1), "identity() takes no keyword arguments"),
    ],
)
def test_fast_functions_check_their_arguments(call, message):
    with pytest.raises(TypeError) as err:
        call()
    assert str(err.value) == message


def test_converted_arguments_and_keywords():
    p = t.Point(3, y=4)
    assert p.norm1() == 7
    assert t.Point(x=5).norm1() == 5
    with pytest.raises(TypeError):
        t.TagFormatter.twice("not an int")


def test_pickle_instances_and_module_functions():
    p = pickle.loads(pickle.dumps(t.Point(1, 2)))
    assert type(p) is t.Point and vars(p) == {"x": 1, "y": 2}
    assert pickle.loads(pickle.dumps(t.norm_of)) is t.norm_of
    b = pickle.loads(pickle.dumps(t.Bag(k=1)))
    assert dict(b) == {"k": 1} and b.label == "bag"


def test_process_pool_round_trip():
    ctx = multiprocessing.get_context("fork")
    with concurrent.futures.ProcessPoolExecutor(2, mp_context=ctx) as pool:
        results = list(pool.map(t.norm_of, [t.Point(i, i) for i in range(5)]))
    assert results == [0, 2, 4, 6, 8]
