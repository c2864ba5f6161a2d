"""Live section records from the reporter's test-suite tree: the walk's order, each record's keys
in order, the task map and the replaced task and plugin logs, failures that go to the caller, and
parity with the plain-Python handler."""

import copy
import datetime
import subprocess
import sys
from types import SimpleNamespace

import pytest
import section_reference
from nesting import THREAD_STACKS, refused_depth, walks_in_threads
from step_wrappers import counting_lookups, logged

from torvane.log.commands.parser.live import SectionHandler

T0 = datetime.datetime(2020, 3, 19, 10, 9, 18, 5)
T1 = datetime.datetime(2020, 3, 19, 10, 9, 48)
LOG = "TaskLog.Task-1"


def result(value="passed", reason=None, data=None):
    return SimpleNamespace(value=value, reason=reason, data=data)


def node(seq, name, type="TestCase", starttime=T0, stoptime=T1, runtime=30.0, fullid=None,
         **more):
    return SimpleNamespace(seq_num=seq, fullid=fullid, type=type, name=name, starttime=starttime,
                           stoptime=stoptime, runtime=runtime, **more)


def suite(tasks, stoptime=None, fullid="run1", **more):
    return SimpleNamespace(seq_num=1, fullid=fullid, name="run1", type="TestSuite", starttime=T0,
                           stoptime=stoptime, runtime=60.5, tasks=tasks, **more)


def sample_tree():
    """A task with a processor group of two keys, a plugin with stale logs, a step, and a
    section whose log lies in the task log."""
    step = node(6, "check", type="STEP", id=2, xref={}, result=result("failed", "r", {"x": 1}))
    tc = node(5, "tc", xref={"file": "t.py", "line": 3}, logs={"file": LOG, "begin": 40},
              sections=[step], stoptime=None)
    task = node(2, "Task-1", type="Task", logfile=LOG, logs={"file": "stale", "begin": 9},
                processors={"pre": [node(3, "A", type="Processor")],
                            "post": [node(4, "B", type="Processor", logs={"file": "other"})]},
                plugins={"pre": [node(7, "plug", type="Plugin", logfile="plug.log",
                                      logs={"file": "stale"})]},
                sections=[tc, node(8, "tc2", starttime="", logs={"file": "plug.log", "size": 5})])
    return suite([task], result=result())


def test_walk_order_and_every_record():
    tree = sample_tree()
    h = SectionHandler()
    records = h.parse_testsuite(tree)
    assert [r["id"] for r in records] == ["1", "2", "3", "4", "7", "5", "6", "8"]
    assert [list(r.items()) for r in records] == [
        [("id", "1"), ("fullid", "run1"), ("section_name", "run1"), ("parent_id", None),
         ("section_type", "testsuite"), ("result", "running"), ("result_reason", None),
         ("result_data", None), ("start_time", "2020-03-19T10:09:18")],
        [("id", "2"), ("parent_id", "1"), ("section_type", "task"), ("section_name", "Task-1"),
         ("start_time", "2020-03-19T10:09:18"), ("result", ""), ("stop_time", "2020-03-19T10:09:48"),
         ("run_time", 30.0), ("logfile", LOG), ("log_file", LOG), ("log_start", 0),
         ("log_size", -1), ("task_id", 2)],
        [("id", "3"), ("parent_id", "2"), ("section_type", "processor"), ("section_name", "A"),
         ("start_time", "2020-03-19T10:09:18"), ("result", ""), ("stop_time", "2020-03-19T10:09:48"),
         ("run_time", 30.0)],
        [("id", "4"), ("parent_id", "2"), ("section_type", "processor"), ("section_name", "B"),
         ("start_time", "2020-03-19T10:09:18"), ("result", ""), ("stop_time", "2020-03-19T10:09:48"),
         ("run_time", 30.0), ("log_file", "other"), ("log_start", 0), ("log_size", -1)],
        [("id", "7"), ("parent_id", "2"), ("section_type", "plugin"), ("section_name", "plug"),
         ("start_time", "2020-03-19T10:09:18"), ("result", ""), ("stop_time", "2020-03-19T10:09:48"),
         ("run_time", 30.0), ("logfile", "plug.log"), ("log_file", "plug.log"), ("log_start", 0),
         ("log_size", -1)],
        [("id", "5"), ("parent_id", "2"), ("section_type", "testcase"), ("section_name", "tc"),
         ("start_time", "2020-03-19T10:09:18"), ("result", "running"), ("source_file", "t.py"),
         ("source_line", 3), ("log_file", LOG), ("log_start", 40), ("log_size", -1),
         ("task_id", 2)],
        [("id", "6"), ("parent_id", "5"), ("section_type", "step"), ("section_name", "2 check"),
         ("start_time", "2020-03-19T10:09:18"), ("result", "failed"), ("result_reason", "r"),
         ("result_data", {"x": 1}), ("stop_time", "2020-03-19T10:09:48"), ("run_time", 30.0),
         ("source_file", ""), ("source_line", 0)],
        [("id", "8"), ("parent_id", "2"), ("section_type", "testcase"), ("section_name", "tc2"),
         ("start_time", None), ("result", ""), ("stop_time", "2020-03-19T10:09:48"),
         ("run_time", 30.0), ("log_file", "plug.log"), ("log_start", 0), ("log_size", 5)],
    ]
    # The task map holds the task's number as the tree gives it; tasks and plugins got new logs.
    assert h.tasks == {LOG: 2}
    task = tree.tasks[0]
    assert task.logs == {"file": LOG, "begin": 0, "size": -1}
    assert list(task.plugins["pre"][0].logs.items()) == [("file", "plug.log"), ("begin", 0), ("size", -1)]
    # Walking the same tree again gives equal records.
    assert h.parse_testsuite(tree) == records


def test_finished_suite_root_and_empty_inputs():
    h = SectionHandler()
    assert h.parse_testsuite(None) == [] and h.parse_testsuite([]) == [] and h.tasks == {}
    root = suite([], stoptime=T1, fullid="")
    assert list(h.parse_testsuite(root)[0].items()) == [
        ("id", "1"), ("section_name", "run1"), ("parent_id", None), ("section_type", "testsuite"),
        ("result", ""), ("start_time", "2020-03-19T10:09:18"), ("stop_time", "2020-03-19T10:09:48"),
        ("run_time", 60.5)]


def test_parse_testsuite_section_walks_one_subtree():
    child = node(4, "c")
    records = SectionHandler().parse_testsuite_section(node(3, "n", sections=[child]), {"id": "p"})
    assert [(r["id"], r["parent_id"]) for r in records] == [("3", "p"), ("4", "3")]


@pytest.mark.parametrize("make_tree, error", [
    (lambda: suite([node(2, "T", type="Task", logfile=LOG, sections=[node(3, "s", logs={})])]),
     KeyError),
    (lambda: suite([node(2, "T", type="Task", logfile=LOG,
                         plugins={"pre": [node(3, "p", type="Plugin")]})]), AttributeError),
    (lambda: suite([node(2, "T", type="Task")]), AttributeError),
    (lambda: suite([node(2, "T", type="Task", logfile=LOG, sections=[node(3, "s", type="step")])]),
     AttributeError),
    (lambda: suite([node(2, "T", type="Task", logfile=LOG, sections=[node(3, "s", starttime="x")])]),
     AttributeError),
    (lambda: suite([node(2, "T", type="Task", logfile=LOG, processors=[[node(3, "p")]])]),
     TypeError),
    (lambda: suite([node(2, "T", type="Task", logfile=LOG, sections=None)]), TypeError),
], ids=["empty-logs", "plugin-without-logfile", "task-without-logfile", "step-without-id",
        "text-time", "processors-not-mapping", "sections-none"])
def test_failures_go_to_the_caller(make_tree, error):
    ours_tree, peer_tree = make_tree(), make_tree()
    ours, peer = SectionHandler(), section_reference.SectionHandler()
    with pytest.raises(error):
        ours.parse_testsuite(ours_tree)
    with pytest.raises(error):
        peer.parse_testsuite(peer_tree)
    # What was stored before the failure stays, as with the plain handler.
    assert ours.tasks == peer.tasks


def test_a_replaced_parse_testsuite_section_is_used():
    class Mine(SectionHandler):
        def parse_testsuite_section(self, section, parent):
            return [{"id": str(section.seq_num), "mine": True}]

    records = Mine().parse_testsuite(suite([node(2, "T", type="Task", logfile=LOG)]))
    assert records[1] == {"id": "2", "mine": True}


def test_a_too_deep_tree_fails_with_recursion_error():
    # As deep as the interpreter refuses, in Python code and in C code alike.
    deepest = node(0, "leaf")
    for i in range(1, refused_depth()):
        deepest = node(i, "n", sections=[deepest])
    with pytest.raises(RecursionError):
        SectionHandler().parse_testsuite(suite([node(0, "T", type="Task", logfile=LOG,
                                                     sections=[deepest])]))


SUITE_WALK = """
from types import SimpleNamespace as N
from torvane.log.commands.parser.live import SectionHandler

def nest(depth):
    deepest = N(seq_num=0, fullid=None, type="TestCase", name="leaf", starttime=None,
                stoptime=None)
    for i in range(1, depth):
        deepest = N(seq_num=i, fullid=None, type="TestCase", name="n", starttime=None,
                    stoptime=None, sections=[deepest])
    task = N(seq_num=0, fullid=None, type="Task", name="T", starttime=None, stoptime=None,
             logfile="TaskLog.Task-1", sections=[deepest])
    return N(seq_num=1, fullid="r", name="r", type="TestSuite", starttime=None, stoptime=None,
             runtime=0, tasks=[task])

def walk(suite, depth):
    assert len(SectionHandler().parse_testsuite(suite)) == depth + 2
"""


def test_the_suite_walk_in_threads_with_small_stacks():
    assert walks_in_threads(SUITE_WALK) == [("walked", "refused")] * (len(THREAD_STACKS) + 1)


DEEP_WALK = """
import sys
from types import SimpleNamespace as N
sys.setrecursionlimit(1_000_000)
from torvane.log.commands.parser.live import SectionHandler
deepest = N(seq_num=0, fullid=None, type="TestCase", name="leaf", starttime=None, stoptime=None)
for i in range(1, 100_000):
    deepest = N(seq_num=i, fullid=None, type="TestCase", name="n", starttime=None, stoptime=None,
                sections=[deepest])
task = N(seq_num=0, fullid=None, type="Task", name="T", starttime=None, stoptime=None,
         logfile="TaskLog.Task-1", sections=[deepest])
handler = SectionHandler()
if sys.argv[1] == "bound":  # each level calls the step as a Python method call would
    handler.parse_testsuite_section = handler.parse_testsuite_section

def walk():
    try:
        handler.parse_testsuite(N(seq_num=1, fullid="r", name="r", type="TestSuite",
                                  starttime=None, stoptime=None, runtime=0, tasks=[task]))
    except RecursionError:
        print("refused")

if sys.argv[2] == "main":
    walk()
else:  # a thread whose stack holds far fewer levels than the walk's own count allows
    import threading
    threading.stack_size(1 << 20)
    worker = threading.Thread(target=walk)
    worker.start()
    worker.join()
"""


@pytest.mark.parametrize("stack", ["main", "small-thread"])
@pytest.mark.parametrize("step", ["own", "bound"])
def test_a_raised_recursion_limit_still_stops_before_the_stack_runs_out(step, stack):
    # In a process of its own: running out of C stack ends the process.
    done = subprocess.run([sys.executable, "-c", DEEP_WALK, step, stack], capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip() == "refused"


def test_records_match_the_plain_python_handler():
    tree = sample_tree()
    tree.tasks.append(node(9, "Task-2", type="Task", logfile="TaskLog.Task-2", stoptime=None,
                           sections=[node(10, "x", logs={"file": "TaskLog.Task-2"}),
                                     node(11, "y", logs={"file": LOG, "begin": 1, "size": 2})]))
    peer_tree = copy.deepcopy(tree)
    ours, peer = SectionHandler(), section_reference.SectionHandler()
    ours.tasks, peer.tasks = {"old": "1"}, {"old": "1"}
    got, want = ours.parse_testsuite(tree), peer.parse_testsuite(peer_tree)
    assert [list(r.items()) for r in got] == [list(r.items()) for r in want]
    assert ours.tasks == peer.tasks


def test_each_step_is_looked_up_once_per_call_and_that_answer_runs():
    counted = counting_lookups(SectionHandler, "parse_testsuite_section", "_process_datetime")
    got = counted().parse_testsuite(sample_tree())
    want = section_reference.SectionHandler().parse_testsuite(sample_tree())
    assert [list(r.items()) for r in got] == [list(r.items()) for r in want]
    assert counted.lookups and sorted(counted.calls) == counted.lookups


class Replacing(SimpleNamespace):
    """A node whose `name` read replaces the handler's steps on the instance: the nodes walked
    after it go through the replacements."""

    handler = None

    @property
    def name(self):
        h = type(self).handler
        h._process_datetime = lambda dt: "replaced"
        h.parse_testsuite_section = lambda section, parent: [{"id": str(section.seq_num)}]
        return "replacing"


def replacing_tree():
    first = Replacing(**vars(node(3, "ignored")))
    return suite([node(2, "Task-1", type="Task", logfile=LOG,
                       sections=[first, node(4, "after", sections=[node(5, "deeper")])])])


@pytest.mark.parametrize("how", ["replaced mid-walk", "parse_testsuite_section wrapped",
                                 "_process_datetime wrapped"])
def test_steps_are_looked_up_at_each_call(how):
    """What `handler.step` finds when the step runs is what runs, as with the plain handler."""
    classes, calls = [SectionHandler, section_reference.SectionHandler], [[], []]
    if how.endswith("wrapped"):
        step = how.split()[0]
        classes = [type("Wrapped", (cls,), {step: logged(vars(cls)[step], count)})
                   for cls, count in zip(classes, calls)]
    results = []
    for cls in classes:
        handler = Replacing.handler = cls()
        results.append([list(r.items()) for r in handler.parse_testsuite(replacing_tree())])
    assert results[0] == results[1]
    assert len(calls[0]) == len(calls[1])
    assert how != "replaced mid-walk" or results[0][-1] == [("id", "4")]
    assert not how.endswith("wrapped") or calls[0]
