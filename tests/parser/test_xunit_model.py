"""The xUnit test model: to_timedelta, TestCase, TestSuite and TestResult."""

import datetime
import math
import unittest

import pytest

from torvane.log.commands.parser import xunit_reader as xr

# The classes are reached through the module only: pytest collects every unittest.TestCase
# subclass that a test module holds at its top level.
to_timedelta = xr.to_timedelta

seconds = datetime.timedelta


@pytest.mark.parametrize("value, expected", [
    (None, None),
    ("12.9", seconds(seconds=12)),
    (" 7\n", seconds(seconds=7)),
    ("nan", None),
    (math.nan, None),
    ("-0.5", seconds(0)),
    ("-1.5", seconds(seconds=-1)),
    (90, seconds(minutes=1, seconds=30)),
    ("1e3", seconds(seconds=1000)),
])
def test_to_timedelta(value, expected):
    assert to_timedelta(value) == expected


@pytest.mark.parametrize("value, error", [
    ("", ValueError),
    ("12s", ValueError),
    ("inf", OverflowError),
    ("1e20", OverflowError),
    ([1], TypeError),
])
def test_to_timedelta_errors(value, error):
    with pytest.raises(error):
        to_timedelta(value)


def seeded(result, typename=None, message=None, trace=None, classname="pkg.mod.Cls", name="t1"):
    case = xr.TestCase(classname, name)
    case.seed(result, typename, message, trace)
    return case


@pytest.mark.parametrize("seed, listed, text", [
    (("success",), None, None),
    (("error", "E", "msg", "trace"), "errors", "E: msg\n\ntrace"),
    (("error",), "errors", ""),
    (("fail", "AssertionError", None, "trace"), "failures", "AssertionError: trace"),
    (("fail", None, "msg"), "failures", "msg"),
    (("skip", None, "why"), "skipped", "None: why"),
    (("skip",), "skipped", "None: None"),
    (("skip", "pytest.skip", "why", "loc"), "skipped", "pytest.skip: why\n\nloc"),
    (("other",), None, None),
])
def test_run_replays_the_outcome(seed, listed, text):
    case = seeded(*seed)
    tr = case.run()
    assert type(tr) is xr.TestResult and tr.testsRun == 1
    for name in ("errors", "failures", "skipped"):
        expected = [(case, text)] if name == listed else []
        assert getattr(tr, name) == expected


def test_run_uses_the_given_collector_and_the_class_factory():
    tr = xr.TestResult()
    assert seeded("fail").run(tr) is tr and seeded("success").run(tr) is tr
    assert tr.testsRun == 2 and len(tr.failures) == 1

    class Collector(xr.TestResult):
        pass

    class Case(xr.TestCase):
        TR_CLASS = Collector

    case = Case("c", "m")
    case.seed("success")
    assert type(case.run()) is Collector
    assert case.runTest() is None


def test_an_unseeded_case_is_counted_then_fails():
    tr = xr.TestResult()
    with pytest.raises(AttributeError):
        xr.TestCase("c", "m").run(tr)
    assert tr.testsRun == 1
    with pytest.raises(AttributeError):
        xr.TestCase("c", "m").good


@pytest.mark.parametrize("typename, message, trace, alltext, text_message", [
    ("T", "M", "R", "T: M\n\nR", "M\n\nR"),
    ("T", None, "R", "T\n\nR", "R"),
    (None, None, "R", "R", "R"),
    (None, "", "", None, None),
    ("T", None, None, "T", None),
])
def test_text_joins(typename, message, trace, alltext, text_message):
    case = seeded("error", typename, message, trace)
    assert case.alltext == alltext
    assert case._textMessage() == text_message


@pytest.mark.parametrize("stdout, stderr, expected", [
    (None, None, ""), ("", "", ""), ("out", None, "out"), (None, "err", "err"),
    ("out", "err", "out\nerr"),
])
def test_stdall(stdout, stderr, expected):
    case = seeded("success")
    if stdout is not None:
        case.stdout = stdout
    if stderr is not None:
        case.stderr = stderr
    assert case.stdall == expected


def test_a_text_part_that_is_not_text_fails_the_join():
    with pytest.raises(TypeError):
        seeded("error", 5, "m").alltext


@pytest.mark.parametrize("result, flags", [
    ("success", {"success", "good"}),
    ("skip", {"skipped", "good"}),
    ("fail", {"failed", "bad"}),
    ("error", {"errored", "bad"}),
    ("other", {"bad"}),
])
def test_outcome_properties(result, flags):
    case = seeded(result)
    for name in ("success", "skipped", "failed", "errored", "good", "bad"):
        assert getattr(case, name) is (name in flags)


def test_names_hash_and_equality():
    case = seeded("success", classname="a.b", name="c")
    assert (case.id(), str(case), repr(case)) == ("a.b.c", "c (a.b)", "<a.b testMethod=c>")
    assert case.basename == "b"
    assert seeded("success", classname="plain").basename == "plain"
    assert seeded("success", classname="ends.").basename == ""
    nameless = xr.TestCase(None, "m")
    assert (nameless.id(), str(nameless)) == ("None.m", "m (None)")
    with pytest.raises(AttributeError):
        nameless.basename
    assert hash(case) == hash(seeded("fail", classname="a.b", name="c")) == hash((xr.TestCase, "a.b", "c"))
    # Equality stays unittest's: the same class and test method, whatever the names.
    assert case == xr.TestCase("x", "y")
    assert (case.stdout, case.stderr, case.setUp(), case.tearDown()) == (None, None, None, None)


def test_cases_carry_the_state_of_the_unittest_constructor():
    class Sub(xr.TestCase):
        pass

    made = [xr.TestCase("c", "m"), xr.TestCase("c", "m"), Sub("c", "m")]
    reference = xr.TestCase.__new__(xr.TestCase)
    unittest.TestCase.__init__(reference)
    reference.classname, reference.methodname = "c", "m"
    for case in made:
        assert vars(case) == vars(reference)
        assert list(vars(case)) == list(vars(reference))
    # Each case has containers of its own.
    made[0].addCleanup(print)
    made[0].addTypeEqualityFunc(int, "assertEqual")
    assert made[1]._cleanups == [] and int not in made[1]._type_equality_funcs


def test_attributes_set_on_later_cases_are_read_back():
    # The cases after the first start from the state the first one's constructor left: what is
    # set on each afterwards is what it reads back, by attribute and in its dict, in order.
    cases = [xr.TestCase("c", f"m{n}") for n in range(4)]
    for n, case in enumerate(cases):
        case.stderr = f"e{n}"
        case.extra = n
    for n, case in enumerate(cases):
        assert (case.stderr, case.extra, case.methodname) == (f"e{n}", n, f"m{n}")
        assert list(vars(case).items())[-4:] == [("classname", "c"), ("methodname", f"m{n}"),
                                                 ("stderr", f"e{n}"), ("extra", n)]


def test_a_replaced_unittest_constructor_is_called(monkeypatch):
    calls = []
    original = unittest.TestCase.__init__

    def spy(self, *args):
        calls.append(args)
        original(self, *args)

    monkeypatch.setattr(unittest.TestCase, "__init__", spy)
    xr.TestCase("c", "m")
    xr.TestCase("c", "m")
    assert calls == [(), ()]


@pytest.mark.parametrize("args, kwargs", [
    ((), {}), (("c",), {}), (("c", "m", "x"), {}), (("c",), {"methodname": "m", "x": 1}),
    (("c", "m"), {"classname": "c"}),
])
def test_constructor_arguments(args, kwargs):
    with pytest.raises(TypeError):
        xr.TestCase(*args, **kwargs)
    assert xr.TestCase(methodname="m", classname="c").methodname == "m"


def test_arguments_by_keyword():
    assert to_timedelta(val="12.9") == seconds(seconds=12)
    suite = xr.TestSuite([seeded("fail")])
    tr = xr.TestResult()
    assert suite.get_tr(tr=tr) is None and len(tr.failures) == 1
    for call in (lambda: to_timedelta(value="1"), lambda: suite.get_tr(collector=tr), suite.get_tr,
                 lambda: suite.get_tr(tr, tr=tr)):
        with pytest.raises(TypeError):
            call()


def test_seed_replaces_all_four_fields():
    case = seeded("error", "T", "M", "R")
    case.seed(result="success")
    assert (case.result, case.typename, case.message, case.trace) == ("success", None, None, None)
    with pytest.raises(TypeError):
        case.seed()


def test_suites_replay_their_cases_in_order():
    suite = xr.TestSuite()
    assert (suite.properties, suite.stdout, suite.stderr) == ({}, None, None)
    tr = xr.TestResult()
    assert suite.get_tr(tr) is None and tr.testsRun == 0
    cases = [seeded("fail", name="a"), seeded("success", name="b"), seeded("skip", name="c")]
    for case in cases:
        suite.addTest(case)
    assert list(suite) == cases
    suite.get_tr(tr)
    suite.get_tr(tr)
    assert (tr.testsRun, len(tr.failures), len(tr.skipped)) == (6, 2, 2)
    assert [c for c, _ in tr.failures] == [cases[0], cases[0]]
    assert list(xr.TestSuite(cases[:2])) == cases[:2]


def test_a_failing_member_stops_the_replay():
    suite = xr.TestSuite([seeded("fail"), xr.TestCase("c", "unseeded"), seeded("error")])
    tr = xr.TestResult()
    with pytest.raises(AttributeError):
        suite.get_tr(tr)
    assert (tr.testsRun, len(tr.failures), len(tr.errors)) == (2, 1, 0)


def test_exc_info_to_string_leaves_out_empty_items():
    tr = xr.TestResult()
    assert tr._exc_info_to_string(("T", None), None) == "T"
    assert tr._exc_info_to_string(("", ""), None) == ""
    assert tr._exc_info_to_string(err=("T", "M"), test=None) == "T: M"


def test_module_layout():
    assert [issubclass(xr.TestResult, unittest.TestResult), issubclass(xr.TestCase, unittest.TestCase),
            issubclass(xr.TestSuite, unittest.TestSuite)] == [True] * 3
    assert (xr.TestCase.TR_CLASS, xr.XunitReader.TS_CLASS, xr.XunitReader.TC_CLASS,
            xr.XunitReader.TR_CLASS) == (xr.TestResult, xr.TestSuite, xr.TestCase, xr.TestResult)
    assert xr.TestCase.__module__ == xr.__name__ and xr.TestCase.__qualname__ == "TestCase"
