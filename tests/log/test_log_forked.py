import logging
import multiprocessing.util
import os

import pytest

from tasklog_support import run_child
from torvane.log.threnn import TaskLogHandler

log = logging.getLogger("torvane.test")


def entries(h):
    return [(k, v) for k, v in multiprocessing.util._afterfork_registry.items() if v is h]


def messages(h):
    return [line.split(": ", 5)[-1] for line in open(h.logfile).read().splitlines()]


# --- registration


def test_enable_and_disable(caplog, handlers):
    caplog.set_level(logging.DEBUG, logger="torvane.log.threnn")
    h = TaskLogHandler(None)
    handlers.append(h)
    assert h.forkRegistered is False
    h.enableForked()
    [(key, value)] = entries(h)
    assert key[2] is TaskLogHandler.forked and h.forkRegistered is True
    assert h._consolidate_forked_logs is False
    h.enableForked(consolidate=True)
    assert len(entries(h)) == 1 and h._consolidate_forked_logs is True
    h.enableForked()
    assert h._consolidate_forked_logs is False
    h.disableForked()
    assert entries(h) == [] and h.forkRegistered is False
    h.disableForked()
    assert [r.getMessage() for r in caplog.records] == [
        "Enabled forked tasklog generation",
        "Forked tasklog generation is already enabled",
        "Forked tasklog generation is already enabled",
        "Disabled forked tasklog generation",
        "Forked tasklog generation was not enabled.",
    ]


def test_registration_by_others_counts_and_one_entry_goes_at_a_time(handlers):
    class Mine(TaskLogHandler):
        @staticmethod
        def forked(instance):
            pass

    h = Mine(None)
    handlers.append(h)
    multiprocessing.util.register_after_fork(h, lambda obj: None)
    assert h.forkRegistered is True
    h.enableForked()  # already registered: no second entry
    assert len(entries(h)) == 1
    h.disableForked()
    h.enableForked()
    assert entries(h)[0][0][2] is Mine.forked
    multiprocessing.util.register_after_fork(h, lambda obj: None)
    h.disableForked()
    assert len(entries(h)) == 1


def test_enable_asks_the_handlers_own_registration(handlers):
    class Claims(TaskLogHandler):
        forkRegistered = True

    h = Claims(None)
    handlers.append(h)
    h.enableForked(consolidate=True)
    assert entries(h) == [] and h._consolidate_forked_logs is True


# --- children


def test_child_takes_a_file_of_its_own(tasklog, tmp_path):
    log.info("parent before")
    tasklog.enableForked()
    pid = run_child(lambda: log.info("in the child"))
    log.info("parent after")
    child = tasklog.logfile + ":pid-%d" % pid
    assert messages(tasklog) == [
        "parent before", "Forked process %d started, log: %s" % (pid, child), "parent after"]
    assert open(child).read().endswith(": in the child\n")


def test_child_of_a_handler_without_a_file_changes_nothing(tasklog, tmp_path):
    tasklog.changeFile(None)
    tasklog.enableForked(consolidate=True)
    run_child(lambda: log.info("lost"))
    assert sorted(os.listdir(tmp_path)) == ["TaskLog.Task-1"]
    assert tasklog.logfile == ""
    assert TaskLogHandler.forked(instance=tasklog) is None


def test_fork_hooks_run_only_for_multiprocessing_children(tasklog, tmp_path):
    tasklog.enableForked(consolidate=True)
    pid = os.fork()
    if pid == 0:
        log.info("from a bare fork")
        tasklog.flush()
        os._exit(0)
    os.waitpid(pid, 0)
    assert messages(tasklog) == ["from a bare fork"]
    assert sorted(os.listdir(tmp_path)) == ["TaskLog.Task-1"]


def _merged(h, pid, lines):
    child = h.logfile + ":pid-%d" % pid
    assert messages(h)[-len(lines) - 2:] == [">>>> Begin child log " + child, *lines,
                                              "<<<< End child log " + child]
    assert not os.path.exists(child)
    return child


def test_consolidated_child_is_appended_and_removed(tasklog, oberan):
    log.info("parent line")
    with tasklog.consolidate_next_forked_logfile():
        size = os.path.getsize(tasklog.logfile)
        pid = run_child(lambda: [log.info("child line"), log.info("two\nlines")])
    child = _merged(tasklog, pid, ["child line", "two", "lines"])
    [call] = oberan()
    assert call["keys"] == ["logfile", "parent_logfile", "parent_logfile_size"]
    assert call["values"] == {"logfile": child, "parent_logfile": tasklog.logfile,
                              "parent_logfile_size": size}
    with open(tasklog.logfile, "rb") as f:
        f.seek(size)
        assert b">>>> Begin child log " in f.readline()
    assert tasklog._on_fork_logfile is None and tasklog.forkRegistered is False


def test_without_the_runner_no_report_is_made(tasklog):
    assert "torvane.oberan" not in __import__("sys").modules
    with tasklog.consolidate_next_forked_logfile():
        pid = run_child(lambda: log.info("child line"))
    _merged(tasklog, pid, ["child line"])


def test_a_failing_report_is_logged_and_the_file_still_goes(tasklog, oberan, monkeypatch, tmp_path):
    monkeypatch.setenv("TORVANE_TEST_OBERAN_FAIL", "1")
    notes = logging.FileHandler(str(tmp_path / "notes.log"))
    tasklog.setLevel(logging.INFO)
    logging.getLogger("torvane.log.threnn").addHandler(notes)
    logging.getLogger("torvane.log.threnn").setLevel(logging.DEBUG)
    try:
        with tasklog.consolidate_next_forked_logfile():
            pid = run_child(lambda: log.info("child line"))
    finally:
        notes.close()
    child = _merged(tasklog, pid, ["child line"])
    assert ("Could not update the logs for %s because of reporter went away\n"
            % os.path.basename(child)) in (tmp_path / "notes.log").read_text()
    assert oberan() == []


def test_a_failing_report_for_a_file_name_that_is_not_utf8(tmp_path, oberan, monkeypatch, caplog,
                                                         handlers):
    monkeypatch.setenv("TORVANE_TEST_OBERAN_FAIL", "1")
    caplog.set_level(logging.DEBUG, logger="torvane.log.threnn")
    parent = tmp_path / "parent.log"
    parent.write_bytes(b"p\n")
    child = os.fsdecode(os.fsencode(str(tmp_path)) + b"/child-\xff.log")
    h = TaskLogHandler(child)
    handlers.append(h)
    h.stream.write("c\n")
    h.forked_finalizer(str(parent))
    assert parent.read_bytes() == b"p\nc\n" and not os.path.exists(child)
    assert "Could not update the logs for child-\udcff.log because of reporter went away" in caplog.messages


def test_a_child_that_switches_again_has_the_later_file_merged(tasklog, oberan, tmp_path):
    later = str(tmp_path / "later.log")

    def child():
        log.info("first file")
        tasklog.changeFile(later)
        log.info("later file")

    with tasklog.consolidate_next_forked_logfile():
        run_child(child)
    assert messages(tasklog)[-2:] == ["later file", "<<<< End child log " + later]
    assert "first file" not in messages(tasklog)
    assert not os.path.exists(later) and oberan()[0]["values"]["logfile"] == later


def test_next_fork_logfile_with_a_relative_name(tasklog, tmp_path):
    assert tasklog.forkRegistered is False
    with tasklog.next_fork_logfile("sub.log") as entered:
        assert entered is None
        assert tasklog.forkRegistered is True and tasklog._on_fork_logfile == "sub.log"
        pid = run_child(lambda: log.info("in sub"))
    assert tasklog.forkRegistered is False and tasklog._on_fork_logfile is None
    assert messages(tasklog)[-1] == "Forked process %d started, log: sub.log" % pid
    assert (tmp_path / "sub.log").read_text().endswith(": in sub\n")


def test_next_fork_logfile_keeps_consolidation_and_registration(tasklog):
    tasklog.enableForked(consolidate=True)
    with tasklog.next_fork_logfile(None, consolidate=False):
        assert tasklog._consolidate_forked_logs is True
        pid = run_child(lambda: log.info("merged"))
    _merged(tasklog, pid, ["merged"])
    assert tasklog.forkRegistered is True and tasklog._consolidate_forked_logs is True
    tasklog.enableForked()
    with tasklog.next_fork_logfile(None, consolidate="yes"):
        assert tasklog._consolidate_forked_logs == "yes"
    assert tasklog.forkRegistered is True and tasklog._consolidate_forked_logs is False


def test_next_fork_logfile_restores_when_the_body_raises(tasklog):
    with pytest.raises(RuntimeError, match="body failed"):
        with tasklog.next_fork_logfile("x.log", consolidate=True):
            raise RuntimeError("body failed")
    assert tasklog._on_fork_logfile is None and tasklog._consolidate_forked_logs is False
    assert tasklog.forkRegistered is False


def test_on_fork_name_empty_counts_as_none(tasklog):
    with tasklog.next_fork_logfile(""):
        pid = run_child(lambda: None)
    assert os.path.exists(tasklog.logfile + ":pid-%d" % pid)


def test_child_writing_the_parent_file_itself_keeps_it(tasklog, oberan):
    log.info("parent line")
    with tasklog.next_fork_logfile(tasklog.logfile, consolidate=True):
        pid = run_child(lambda: log.info("child line"))
    log.info("parent again")
    got = messages(tasklog)
    begin = ">>>> Begin child log " + tasklog.logfile
    assert got == ["parent line", begin, "child line", "<<<< End child log " + tasklog.logfile,
                   "parent again"]
    assert oberan() == []


def test_grandchildren_merge_into_the_child_file_first(tasklog):
    def child():
        log.info("child line")
        grandchild_pid = run_child(lambda: log.info("grandchild line"))
        log.info("child again %d" % grandchild_pid)

    tasklog.enableForked(consolidate=True)
    pid = run_child(child)
    got = messages(tasklog)
    child_file = tasklog.logfile + ":pid-%d" % pid
    grandchild_pid = int(got[-2].split()[-1])
    grandchild_file = child_file + ":pid-%d" % grandchild_pid
    assert got == [">>>> Begin child log " + child_file, "child line",
                   ">>>> Begin child log " + grandchild_file, "grandchild line",
                   "<<<< End child log " + grandchild_file, "child again %d" % grandchild_pid,
                   "<<<< End child log " + child_file]
    assert not os.path.exists(child_file) and not os.path.exists(grandchild_file)


def test_finalizer_called_directly(tmp_path, oberan, handlers):
    parent = tmp_path / "parent.log"
    parent.write_bytes(b"p\n")
    h = TaskLogHandler(str(tmp_path / "child.log"))
    handlers.append(h)
    h.stream.write("c1\r\nc2 \xe9")  # bytes go over as they are, no line end added
    h.forked_finalizer(str(parent), delete=False)
    assert parent.read_bytes() == b"p\nc1\r\nc2 \xc3\xa9" and (tmp_path / "child.log").exists()
    assert h.stream is None and oberan() == []
    h.changeFile(str(tmp_path / "child.log"))
    with pytest.raises(FileNotFoundError):
        h.forked_finalizer(str(tmp_path / "gone.log"))
    assert (tmp_path / "child.log").exists() and not (tmp_path / "gone.log").exists()
    # a name with a NUL byte would reach the system cut short, naming child.log itself
    h.logfile = str(tmp_path / "child.log") + "\0.x"
    with pytest.raises(ValueError, match="embedded null byte"):
        h.forked_finalizer(str(parent))
    assert parent.read_bytes() == b"p\nc1\r\nc2 \xc3\xa9"
    h.acquire()
    h.release()


def test_a_runner_without_its_reporter_stops_the_finalizer(tmp_path, monkeypatch, handlers):
    import sys
    import types

    monkeypatch.setitem(sys.modules, "torvane.oberan", types.ModuleType("torvane.oberan"))
    parent = tmp_path / "parent.log"
    parent.write_text("p\n")
    h = TaskLogHandler(str(tmp_path / "child.log"))
    handlers.append(h)
    with pytest.raises(ImportError):
        h.forked_finalizer(str(parent))
    assert (tmp_path / "child.log").exists() and parent.read_text() == "p\n"
    h.acquire()
    h.release()
