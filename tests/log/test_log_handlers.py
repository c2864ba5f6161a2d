import io
import logging
import os
import sys

import pytest

from torvane.log import threnn
from torvane.log.threnn import (ColouredScreenFormatter, ColouredTaskLogFormatter, ScreenFormatter,
                                ScreenHandler, TaskLogFormatter, TaskLogHandler)

# Each test says in its id which way the lines went: natively, or the plain way only.
pytestmark = pytest.mark.usefixtures("line_path")

ESC = "\x1b"


def emit(h, msg, level=logging.INFO):
    log = logging.getLogger("torvane.test")
    h.handle(log.makeRecord("torvane.test", level, "f.py", 1, msg, (), None))


# --- screen handler


def test_screen_follows_sys_stdout(monkeypatch):
    h = ScreenHandler()
    assert h.stream is sys.stdout and h.level == logging.NOTSET
    assert type(h.formatter) is ColouredScreenFormatter and h.coloured is True
    first, second = io.StringIO(), io.StringIO()
    monkeypatch.setattr(sys, "stdout", first)
    emit(h, "one")
    monkeypatch.setattr(sys, "stdout", second)
    assert h.stream is second
    emit(h, "two\nlines")
    monkeypatch.setattr(sys, "stdout", first)
    emit(h, "three", logging.ERROR)
    one, three = first.getvalue().splitlines()
    assert one.endswith(": %TEST-INFO: one")
    assert three.endswith(": %TEST-ERROR: " + ESC + "[31mthree" + ESC + "[0m" + ESC + "[39m")
    assert [l.split(": ", 2)[2] for l in second.getvalue().splitlines()] == ["two", "lines"]
    # sys.stdout as the module sees it, looked up at each access
    third = io.StringIO()
    monkeypatch.setattr(threnn, "sys", type(sys)("sys"))
    threnn.sys.stdout = third
    assert h.stream is third


def test_screen_never_defaults_to_stderr(capsys):
    h = ScreenHandler(coloured=False)
    emit(h, "hello")
    out, err = capsys.readouterr()
    assert out.endswith(": %TEST-INFO: hello\n") and err == ""


def test_screen_with_a_given_stream(monkeypatch):
    s = io.StringIO()
    h = ScreenHandler(s, False)
    monkeypatch.setattr(sys, "stdout", io.StringIO())
    assert h.stream is s and type(h.formatter) is ScreenFormatter and h.coloured is False
    h.stream = None
    assert h.stream is sys.stdout
    falsy = type("Falsy", (io.StringIO,), {"__bool__": lambda self: False})()
    h.stream = falsy
    assert h.stream is falsy
    old = h.setStream(s)
    assert old is falsy and h.stream is s
    with pytest.raises(TypeError):
        ScreenHandler(s, True, 3)


def test_screen_coloured_switch():
    h = ScreenHandler(io.StringIO())
    h.coloured = 0
    assert h.coloured == 0 and h.coloured is not False and type(h.formatter) is ScreenFormatter
    h.coloured = "yes"
    assert h.coloured == "yes" and type(h.formatter) is ColouredScreenFormatter
    before = h.formatter
    h.coloured = True
    assert h.formatter is not before
    custom = logging.Formatter()
    h.setFormatter(custom)
    assert h.coloured is True
    h.coloured = True
    assert h.formatter is not custom
    logging.setLogRecordFactory(logging.LogRecord)
    h.coloured = False
    assert logging.getLogRecordFactory() is threnn.ThrennLogRecord


def test_screen_str(monkeypatch):
    monkeypatch.setattr(sys, "stdout", sys.__stdout__)
    assert str(ScreenHandler()) == "< ScreenHandler - <stdout> >"

    class Mine(ScreenHandler):
        pass

    with open(os.devnull, "w") as f:
        fd_stream = os.fdopen(os.dup(f.fileno()), "w")
    with fd_stream:
        assert str(Mine(fd_stream)) == "< Mine - %d >" % fd_stream.name
    monkeypatch.setattr(sys, "stdout", io.StringIO())
    with pytest.raises(AttributeError):
        str(ScreenHandler())


# --- task-log handler


def test_handler_without_a_file(tmp_path, monkeypatch, handlers):
    monkeypatch.chdir(tmp_path)
    h = TaskLogHandler(None)
    handlers.append(h)
    assert (h.logfile, h.logdir, h.history) == ("", str(tmp_path), [""])
    assert h.stream.name == os.devnull and h.stream.mode == "a"
    assert h.name == "TaskLog-" and type(h.formatter) is TaskLogFormatter and h.coloured is False
    assert (h.forked_log_pattern, h._on_fork_logfile, h._consolidate_forked_logs) == (
        "{parent}:pid-{pid}", None, False)
    emit(h, "lost")
    # a bare name is joined to the directory recorded at construction
    monkeypatch.chdir("/")
    assert h.changeFile("task.log") is None
    assert (h.logfile, h.logdir, h.history) == (str(tmp_path / "task.log"), str(tmp_path), ["", "task.log"])
    emit(h, "kept")
    assert (tmp_path / "task.log").read_text().endswith(": kept\n")


def test_names_resolve_at_construction(tmp_path, monkeypatch, handlers):
    run = tmp_path / "run"
    run.mkdir()
    h = TaskLogHandler(str(run) + "/../x.log")
    handlers.append(h)
    assert h.logfile == str(tmp_path / "x.log") and h.logdir == str(run) + "/.."
    assert h.history == [h.logfile] and h.name == "TaskLog-" + h.logfile
    monkeypatch.chdir(tmp_path)
    rel = TaskLogHandler("run/r.log")
    handlers.append(rel)
    assert rel.logfile == str(run / "r.log") and rel.logdir == str(run)
    monkeypatch.setenv("HOME", str(tmp_path))
    home = TaskLogHandler("~/h.log", mode="w", encoding="utf-8", coloured=True)
    handlers.append(home)
    assert home.logfile == str(tmp_path / "h.log") and home.stream.encoding == "utf-8"
    assert type(home.formatter) is ColouredTaskLogFormatter
    with pytest.raises(FileNotFoundError):
        TaskLogHandler(str(tmp_path / "missing" / "x.log"))
    assert not (tmp_path / "missing").exists()


def test_change_file(tmp_path, handlers, monkeypatch):
    a = str(tmp_path / "a.log")
    h = TaskLogHandler(a)
    handlers.append(h)
    emit(h, "one")
    h.changeFile(a)
    emit(h, "two")
    assert [l.split(": ")[-1] for l in open(a).read().splitlines()] == ["one", "two"]
    h.changeFile(None)
    assert (h.logfile, h.name, h.history[-1], h.stream.name) == ("", "TaskLog-", None, os.devnull)
    h.changeFile("")
    assert h.history[-1] == ""
    monkeypatch.setenv("HOME", str(tmp_path))
    h.changeFile("~/b.log")
    assert h.logfile == str(tmp_path / "b.log") and h.logdir == str(tmp_path) and h.history[-1] == "~/b.log"
    # a file that cannot be opened: names already moved on, previous stream closed
    previous = h.stream
    with pytest.raises(FileNotFoundError):
        h.changeFile(str(tmp_path / "no" / "c.log"))
    assert h.logfile == str(tmp_path / "no" / "c.log") and h.history[-1] == h.logfile
    assert h.name == "TaskLog-" + str(tmp_path / "b.log") and h.stream is previous and previous.closed


def test_files_are_opened_through_the_modules_open(tmp_path, monkeypatch, handlers):
    opened = []

    def spy(name, *args, **kwargs):
        opened.append(name)
        return open(name, *args, **kwargs)

    monkeypatch.setattr(threnn, "open", spy, raising=False)
    h = TaskLogHandler(str(tmp_path / "a.log"))
    handlers.append(h)
    (tmp_path / "b.log").write_text("x\n")
    h.concatenateLog(str(tmp_path / "b.log"))
    assert opened == [str(tmp_path / "a.log"), str(tmp_path / "b.log")]


def test_truncating_mode_empties_on_every_switch(tmp_path, handlers):
    a = str(tmp_path / "a.log")
    h = TaskLogHandler(a, mode="w")
    handlers.append(h)
    emit(h, "one")
    h.changeFile(a)
    emit(h, "two")
    assert open(a).read().count("\n") == 1


def test_concatenate_log(tmp_path, handlers):
    h = TaskLogHandler(str(tmp_path / "main.log"))
    handlers.append(h)
    emit(h, "before")
    other = tmp_path / "other.log"
    other.write_text("first\nsecond\n")
    h.concatenateLog(str(other))
    emit(h, "after")
    text = (tmp_path / "main.log").read_text().splitlines()
    assert text[1:3] == ["first", "second"] and text[3].endswith(": after") and not other.exists()
    other.write_text("kept\n")
    h.concatenateLog(str(other), delete=False)
    assert other.exists()
    size = os.path.getsize(tmp_path / "main.log")
    with pytest.raises(FileNotFoundError):
        h.concatenateLog(str(tmp_path / "missing.log"))
    h.flush()
    assert os.path.getsize(tmp_path / "main.log") == size + len("kept\n")
    h.close()
    with pytest.raises(AttributeError):
        h.concatenateLog(str(other))
    assert other.exists()


def test_close_twice_and_reopen(tmp_path, handlers):
    h = TaskLogHandler(str(tmp_path / "a.log"))
    handlers.append(h)
    emit(h, "one")
    stream = h.stream
    h.close()
    assert h.stream is None and stream.closed and h.name not in logging._handlers
    h.close()
    h.changeFile(str(tmp_path / "b.log"))
    assert logging._handlers.get(h.name) is h
    emit(h, "two")
    assert (tmp_path / "b.log").read_text().endswith(": two\n")


def test_close_error_keeps_the_stream(tmp_path, handlers):
    h = TaskLogHandler(str(tmp_path / "a.log"))
    handlers.append(h)

    class Broken(io.StringIO):
        def close(self):
            raise OSError("disk gone")

    h.stream = Broken()
    with pytest.raises(OSError):
        h.close()
    assert isinstance(h.stream, Broken) and logging._handlers.get(h.name) is h
    h.acquire()  # the lock was released
    h.release()
    h.stream = None


def test_task_log_coloured_switch(tmp_path, handlers):
    h = TaskLogHandler(str(tmp_path / "a.log"))
    handlers.append(h)
    h.coloured = 0
    assert h.coloured == 0 and type(h.formatter) is TaskLogFormatter
    h.coloured = True
    first = h.formatter
    h.coloured = True
    assert type(h.formatter) is ColouredTaskLogFormatter and h.formatter is not first
    emit(h, "warn", logging.WARNING)
    assert (tmp_path / "a.log").read_text().endswith(ESC + "[33mwarn" + ESC + "[0m" + ESC + "[39m\n")


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda h: TaskLogHandler(), "TaskLogHandler.__init__() missing 1 required positional argument: 'logfile'"),
        (lambda h: ScreenHandler(None, True, 3), "ScreenHandler.__init__() takes from 1 to 3 positional arguments but 4 were given"),
        (lambda h: h.changeFile("a", logfile="b"), "TaskLogHandler.changeFile() got multiple values for argument 'logfile'"),
        (lambda h: h.enableForked(True, 1), "TaskLogHandler.enableForked() takes from 1 to 2 positional arguments but 3 were given"),
        (lambda h: h.enableForked(consolidat=True), "TaskLogHandler.enableForked() got an unexpected keyword argument 'consolidat'"),
        (lambda h: h.next_fork_logfile(), "TaskLogHandler.next_fork_logfile() missing 1 required positional argument: 'logfile'"),
        (lambda h: TaskLogHandler.forked(), "TaskLogHandler.forked() missing 1 required positional argument: 'instance'"),
        (lambda h: TaskLogHandler.forked_finalizer(), "TaskLogHandler.forked_finalizer() missing 2 required positional arguments: 'self' and 'parent_logfile'"),
    ],
)
def test_argument_errors_read_as_the_interpreters(call, message, handlers):
    h = TaskLogHandler(None)
    handlers.append(h)
    with pytest.raises(TypeError) as caught:
        call(h)
    assert str(caught.value) == message
