"""XunitReader.parse against steps that change under it: a step replaced while the walk runs, a
step wrapped in a descriptor, the test model's constructor inputs changed after the first case,
and a walk dropped halfway. The reader's native forms must give what calling the steps as they
stand would give, whether the fast paths are on or off (TORVANE_FAST_PATHS=0)."""

import asyncio
import gc
import os
import subprocess
import sys
import threading
import unittest
from xml.etree import ElementTree

import pytest

from parser_support import archive_class, run
from step_wrappers import counting_lookups, logged
from torvane.log.commands.parser import xunit_reader as xr

SUITES, CASES = 3, 4


def report():
    out = ["<testsuites>"]
    for s in range(SUITES):
        out.append(f'<testsuite name="S{s}" time="1"><properties><property name="log" value="L{s}"/>'
                   "</properties>")
        out += [f'<testcase classname="k" name="c{s}_{c}" time="0.5"><system-out>o</system-out>'
                "</testcase>" for c in range(CASES)]
        out.append("</testsuite>")
    return "".join(out + ["</testsuites>"])


@pytest.fixture
def archive(tmp_path):
    (tmp_path / "cache").mkdir()
    made = archive_class()(tmp_path / "run.zip", unzip_dir=tmp_path / "cache")
    (made.dir / "xunit.xml").write_text(report())
    return made


def by_steps(archive):
    """The record that the steps called whole, in order, make."""
    reader = xr.XunitReader(archive)
    root = ElementTree.fromstring(report())
    reader.organize_result(root, reader.parse_root(root), "xunit")
    return reader.results


# The readers and cases below live at module level: the reader goes to the worker process
# pickled, its class by name.

class Midway:
    """What the cases made so far; the step to replace on `reader` when the second is made."""
    made = []
    seen = []
    step = None
    shown = None
    reader = None


class MidwayCase(xr.TestCase):
    __test__ = False  # a model of a case, not a test of this suite

    def __init__(self, classname, methodname):
        Midway.made.append(methodname)
        if len(Midway.made) == 2 and Midway.step:
            reader = Midway.reader
            own = getattr(xr.XunitReader, Midway.step).__get__(reader)

            def replacement(*args):
                Midway.seen.append(Midway.shown(*args))
                return own(*args)

            setattr(reader, Midway.step, replacement)
        super().__init__(classname, methodname)


class MidwayReader(xr.XunitReader):
    TC_CLASS = MidwayCase


class WalkOnlyReader(MidwayReader):
    """Builds the section index whole after the walk: the base class's index, built in slices
    of its own, is not this walk."""

    def prepare_sections(self):
        return super().prepare_sections()


@pytest.fixture
def midway():
    Midway.made, Midway.seen, Midway.step, Midway.reader = [], [], None, None
    yield Midway
    Midway.step = Midway.reader = None


# The step replaced on the reader when the second case is made (within the first suite), with
# what the replacement is then called for: (calls, what each call is handed).
REPLACED_MIDWAY = {
    "parse_testcase": (SUITES * CASES - 2, lambda el, ts: (el.tag, el.get("name"))),
    "parse_properties": (SUITES - 1, lambda el, ts: (el.tag, len(el))),
    "parse_testsuite": (SUITES - 1, lambda root: (root.tag, len(root))),
    "organize_result": (1, lambda root, pairs, fmt: (root.tag, len(root))),
    "_organize_summary": (1, lambda root, pairs: (root.tag, len(root))),
    "_organize_meta": (1, lambda root, pairs, fmt: (root.tag, len(root))),
}


@pytest.mark.parametrize("step", list(REPLACED_MIDWAY))
def test_a_step_replaced_while_the_walk_runs_is_called_from_then_on(archive, midway, step):
    # The walk reads the packed form while every step is the reader's own; the replacement must
    # still be handed the elements (and the whole root) that the tree would give it.
    count, midway.shown = REPLACED_MIDWAY[step]
    midway.step = step
    midway.reader = MidwayReader(archive)
    walked = run(midway.reader.parse())
    seen = midway.seen
    assert len(seen) == count
    if step == "parse_testcase":
        assert seen == [("testcase", f"c{n // CASES}_{n % CASES}") for n in range(2, SUITES * CASES)]
    elif step == "parse_properties":
        assert seen == [("properties", 1)] * count
    elif step == "parse_testsuite":
        assert seen == [("testsuite", CASES + 1)] * count
    else:
        assert seen == [("testsuites", SUITES)]
    assert walked.results == by_steps(archive)


# Suites nested in suites, before and after the case at which the step is replaced, and a
# replaced parse_testsuite that must still be followed by the suites nested in its suite.
NESTED = ('<testsuites><testsuite name="A"><properties><property name="log" value="LA"/>'
          '</properties><testcase name="a1"/><testcase name="a2"/><testsuite name="B">'
          '<properties><property name="log" value="LB"/></properties><testcase name="b1"/>'
          '<testsuite name="C"><testcase name="c1"><failure/></testcase></testsuite></testsuite>'
          '<testcase name="a3"><skipped/></testcase></testsuite><testsuite name="D">'
          '<testsuite name="E"><testcase name="e1"/></testsuite><testcase name="d1"/></testsuite>'
          "</testsuites>")


# Cases directly under the root (Node's reporter), which make a suite of their own: the step
# replaced at a case under the root, then at one within a suite, with cases marked as not run.
ROOT_CASES_FIRST = ('<testsuites name="run"><testcase name="r1"/><testcase name="r2"/>'
                    '<testcase name="r3" status="notrun"><system-out>o</system-out></testcase>'
                    '<testsuite name="A" time="2"><properties><property name="log" value="LA"/>'
                    '</properties><testcase name="a1"/><testcase name="a2"><failure/></testcase>'
                    '</testsuite><testcase name="r4"><skipped/></testcase><testsuite name="B">'
                    '<testcase name="b1" status="disabled"/></testsuite></testsuites>')
ROOT_CASES_LATER = ('<testsuites><testsuite name="A"><testcase name="a1"/><testcase name="a2"/>'
                    '<testcase name="a3"/></testsuite><testcase name="r1" result="suppressed"/>'
                    '<testsuite name="B"><properties><property name="log" value="LB"/>'
                    '</properties><testsuite name="C"><testcase name="c1"/></testsuite>'
                    '<testcase name="b1"/></testsuite><testcase name="r2"/></testsuites>')
# Failures outside every case (an <error> under a suite, counters of a suite, of a nested suite
# and of the root above what their cases hold) and failed cases that then skipped, around the
# case at which the step is replaced.
OUTSIDE = ('<testsuites name="run" errors="3" failures="3"><testsuite name="A" errors="1">'
           '<testcase name="a1"/><testcase name="a2"><failure message="f"/><skipped/></testcase>'
           '<error message="died">trace</error><testcase name="a3"/></testsuite>'
           '<testsuite name="B" failures="2"><properties><property name="log" value="LB"/>'
           '</properties><testcase name="b1"/><testsuite name="C" errors="2">'
           '<testcase name="c1"><error/><skipped/></testcase></testsuite></testsuite>'
           '<testcase name="r1"><skipped/><failure/></testcase></testsuites>')


@pytest.mark.parametrize("xml, tasks", [
    (NESTED, ["A", "B", "C", "D", "E"]),
    (ROOT_CASES_FIRST, ["run", "A", "B"]),
    (ROOT_CASES_LATER, ["A", "(root)", "B", "C"]),
    (OUTSIDE, ["A", "B", "C", "run"]),
], ids=["nested", "root-cases-first", "root-cases-later", "outside-cases"])
@pytest.mark.parametrize("step", ["parse_testcase", "parse_properties", "parse_testsuite"])
def test_nested_suites_with_a_step_replaced_midway(archive, midway, step, xml, tasks):
    (archive.dir / "xunit.xml").write_text(xml)
    midway.step, midway.shown = step, lambda *args: None
    midway.reader = MidwayReader(archive)
    walked = run(midway.reader.parse())
    assert midway.seen
    stepwise = xr.XunitReader(archive)
    root = ElementTree.fromstring(xml)
    stepwise.organize_result(root, stepwise.parse_root(root), "xunit")
    assert walked.results == stepwise.results
    assert [t["meta"]["task_id"] for t in walked.scripts] == tasks
    # And as the reader walks it with no step replaced.
    assert run(xr.XunitReader(archive).parse()).results == stepwise.results


WRAPPED = [
    ("reader", "parse_root"), ("reader", "parse_testsuite"), ("reader", "parse_testcase"),
    ("reader", "parse_properties"), ("reader", "organize_result"),
    ("reader", "_organize_summary"), ("reader", "_parse_script_sections"),
    ("case", "seed"), ("case", "run"), ("suite", "get_tr"),
]


def wrapped_reader(owner, step):
    """A reader class whose `step` (on the reader, its cases or its suites) is wrapped in
    `logged`; made once per pair, at module level."""
    name = f"Wrapped_{owner}{step}"
    if name not in globals():
        base = {"reader": xr.XunitReader, "case": xr.TestCase, "suite": xr.TestSuite}[owner]
        sub = type(name, (base,), {step: logged(base.__dict__[step]), "__test__": False,
                                   "__module__": __name__})
        globals()[name] = sub
        if owner != "reader":
            factory = "TC_CLASS" if owner == "case" else "TS_CLASS"
            reader = type(name + "_reader", (xr.XunitReader,), {factory: sub, "__module__": __name__})
            globals()[name + "_reader"] = reader
            sub.reader = reader
        else:
            sub.reader = sub
    wrapped = globals()[name]
    return wrapped.reader, wrapped.__dict__[step]


@pytest.mark.parametrize("owner, step", WRAPPED)
def test_steps_wrapped_in_a_descriptor_are_called(archive, owner, step):
    reader_class, wrapped = wrapped_reader(owner, step)
    wrapped.calls.clear()
    walked = run(reader_class(archive).parse())
    assert len(wrapped.calls) > 0
    assert walked.results == by_steps(archive)


READER_STEPS = ["parse_root", "parse_testsuite", "parse_testcase", "parse_properties",
                "organize_result", "_organize_summary", "_organize_meta", "_organize_scripts",
                "_parse_script_sections"]
CountedCase = counting_lookups(xr.TestCase, "seed", "run")
CountedReader = counting_lookups(xr.XunitReader, *READER_STEPS)
CountedCaseReader = type("CountedCaseReader", (xr.XunitReader,), {"TC_CLASS": CountedCase})
for _name in ("CountedCase", "CountedReader"):  # found by name where the worker unpickles them
    globals()[_name].__module__ = __name__
    globals()[_name].__name__ = globals()[_name].__qualname__ = _name
    globals()[_name].__test__ = False


@pytest.mark.parametrize("counted, reader_class", [(CountedReader, CountedReader),
                                                   (CountedCase, CountedCaseReader)])
def test_each_step_is_looked_up_once_per_call_and_that_answer_runs(archive, counted, reader_class):
    del counted.lookups[:], counted.calls[:]
    walked = run(reader_class(archive).parse())
    assert walked.results == by_steps(archive)
    assert counted.lookups and sorted(counted.calls) == counted.lookups


def test_the_test_case_constructor_wrapped_in_a_descriptor_is_called(archive, monkeypatch):
    wrapped = logged(xr.TestCase.__dict__["__init__"])
    monkeypatch.setattr(xr.TestCase, "__init__", wrapped)
    walked = run(xr.XunitReader(archive).parse())
    assert len(wrapped.calls) == SUITES * CASES
    assert walked.results == by_steps(archive)


def library_case(classname, methodname):
    """A case as the library's constructor leaves it, called as itself."""
    case = xr.TestCase.__new__(xr.TestCase)
    unittest.TestCase.__init__(case)
    case.classname, case.methodname = classname, methodname
    return case


def change_doc(monkeypatch):
    monkeypatch.setattr(xr.TestCase.__dict__["runTest"], "__doc__", "Runs the case again.")


def change_run_test(monkeypatch):
    def runTest(self):
        """Another test method."""
    monkeypatch.setattr(xr.TestCase, "runTest", runTest)


def change_equality_table(monkeypatch):
    def addTypeEqualityFunc(self, typeobj, function):
        unittest.TestCase.addTypeEqualityFunc(self, typeobj, function + "!")
    monkeypatch.setattr(xr.TestCase, "addTypeEqualityFunc", addTypeEqualityFunc)


@pytest.mark.parametrize("change", [change_doc, change_run_test, change_equality_table])
def test_a_case_gets_what_the_constructor_reads_now(monkeypatch, change):
    for _ in range(3):  # cases made before the change
        assert vars(xr.TestCase("k", "m")) == vars(library_case("k", "m"))
    change(monkeypatch)
    made, expected = vars(xr.TestCase("k", "m")), vars(library_case("k", "m"))
    assert made == expected and list(made) == list(expected)


@pytest.mark.parametrize("reader_class", [WalkOnlyReader, MidwayReader],
                         ids=["walk", "walk and sliced index"])
def test_the_collector_runs_between_slices_and_after_a_walk_is_dropped(archive, midway,
                                                                       reader_class):
    # A walk long enough to give the loop many turns; the collector is on at each of them (the
    # section index's turns after the walk included), and a walk dropped while suspended, its
    # task held only by a cycle, leaves it on.
    (archive.dir / "xunit.xml").write_text(
        "<testsuites>" + "".join(
            f'<testsuite name="S{s}">' + "".join(f'<testcase name="c{c}"/>' for c in range(6000))
            + "</testsuite>" for s in range(4)) + "</testsuites>")
    assert gc.isenabled()
    try:
        async def watch():
            parsing = asyncio.ensure_future(reader_class(archive).parse())
            states = []
            while not parsing.done():
                states.append(gc.isenabled())
                await asyncio.sleep(0)
            await parsing
            return states

        states = run(watch())
        assert len(states) > 3 and all(states)

        midway.made.clear()
        loop = asyncio.new_event_loop()

        async def start():
            gathered = asyncio.gather(MidwayReader(archive).parse())
            while not midway.made:
                await asyncio.sleep(0)
            return gathered

        gathered = loop.run_until_complete(start())
        loop.close()
        del gathered  # the walk's task, suspended, now lives only in a cycle with its gather
        assert gc.isenabled()
    finally:
        gc.enable()
        gc.collect()


VANISHING_FORM = """
import asyncio, sys
from xml.etree import ElementTree
sys.path.insert(0, sys.argv[1])
from parser_support import archive_class
from torvane.log.commands.parser import xunit_reader as xr

made = []
def init(self, *args, **kwargs):
    made.append(self)
    ElementTree.ElementTree.__init__(self, *args, **kwargs)

class Vanishing:
    # The document's getroot, whose lookup on the class drops the packed form of every
    # document made so far.
    def __get__(self, obj, cls=None):
        for doc in made:
            vars(doc).pop("_packed", None)
        return ElementTree.ElementTree.getroot.__get__(obj, cls)

xr._Document.__init__ = init
xr._Document.getroot = Vanishing()
archive = archive_class()(sys.argv[2] + "/run.zip", unzip_dir=sys.argv[2])
(archive.dir / "xunit.xml").write_text("<testsuite><testcase name='a'/></testsuite>")
try:
    asyncio.run(xr.XunitReader(archive).parse())
except Exception as e:
    print(type(e).__name__)
"""


def test_a_packed_form_gone_before_the_walk_reads_it(tmp_path):
    # Looking up the document's getroot runs Python code that removes the form: the walk must
    # take the document as it then stands (its root is gone), not a form it saw before.
    out = subprocess.run([sys.executable, "-c", VANISHING_FORM, os.path.dirname(__file__),
                          str(tmp_path)], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout.strip() == "AttributeError"


def test_cases_made_in_threads_while_the_constructor_inputs_change(monkeypatch):
    # Each case is the library constructor's, with one of the docs runTest had meanwhile.
    docs = [None, "first", "second"]
    run_test = xr.TestCase.__dict__["runTest"]
    monkeypatch.setattr(run_test, "__doc__", None)
    expected_keys = list(vars(library_case("k", "m")))
    made = []

    def make():
        made.extend(vars(xr.TestCase("k", "m")) for _ in range(1500))

    threads = [threading.Thread(target=make) for _ in range(4)]
    for t in threads:
        t.start()
    n = 0
    while any(t.is_alive() for t in threads):
        n += 1
        run_test.__doc__ = docs[n % 3]
    for t in threads:
        t.join()
    assert len(made) == 6000
    for state in made:
        assert list(state) == expected_keys and state["_testMethodDoc"] in docs
        assert state["_cleanups"] == [] and state["_type_equality_funcs"][str] == "assertMultiLineEqual"
    assert len({id(state["_cleanups"]) for state in made}) == len(made)  # each its own list
