import io
import logging
import os
import subprocess
import sys

import pytest

from torvane.datastructures import AttrDict
from torvane.log import threnn

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def python(code, **env):
    """Runs `code` in a fresh interpreter that imports the package the tests use."""
    import torvane

    path = os.path.dirname(os.path.dirname(torvane.__file__))
    e = dict(os.environ, PYTHONPATH=path, **env)
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=e,
                          timeout=60, check=True).stdout


def test_import_sets_up_the_process():
    out = python(
        "import logging\n"
        "logging.setLogRecordFactory(lambda *a, **k: None)\n"
        "from torvane.log import threnn\n"
        "h = threnn.managed_handlers\n"
        "print(logging.getLogRecordFactory() is threnn.ThrennLogRecord)\n"
        "print(type(h).__name__, sorted(h), h.tasklog.logfile == '', h.tasklog.stream.name)\n"
        "print(h.screen.coloured, h.screen.stream is __import__('sys').stdout)\n"
        "print(h.tasklog in [r() for r in logging._handlerList], 'torvane.log.colour' in __import__('sys').modules)\n"
        "ns = {}\n"
        "exec('from torvane.log.threnn import *', ns)\n"
        "print(sorted(k for k in ns if k != '__builtins__'))\n"
    )
    assert out.splitlines() == [
        "True",
        "AttrDict ['screen', 'tasklog'] True " + os.devnull,
        "True True",
        "True True",
        str(sorted(["ScreenFormatter", "ColouredScreenFormatter", "ScreenHandler", "TaskLogFormatter",
                    "TaskLogHandler", "managed_handlers"])),
    ]


def test_module_names():
    assert threnn.__all__ == ["ScreenFormatter", "ColouredScreenFormatter", "ScreenHandler",
                              "TaskLogFormatter", "TaskLogHandler", "managed_handlers"]
    assert threnn.logger.name == "torvane.log.threnn"
    for name in ("os", "sys", "copy", "atexit", "socket", "shutil", "logging", "threading",
                 "contextlib", "multiprocessing"):
        assert getattr(threnn, name) is sys.modules[name]
    assert threnn.AttrDict is AttrDict
    assert threnn.TaskLogHandler.__module__ == "torvane.log.threnn"
    assert threnn.TaskLogHandler.next_fork_logfile.__qualname__ == "TaskLogHandler.next_fork_logfile"
    import importlib

    assert importlib.reload is not None and threnn is sys.modules["torvane.log.threnn"]


def test_exit_hook_closes_the_task_log_at_exit(tmp_path):
    log = tmp_path / "task.log"
    out = python(
        "import logging\n"
        "from torvane.log import threnn\n"
        "h = threnn.managed_handlers\n"
        "h.tasklog.changeFile(%r)\n"
        "def spy(close):\n"
        "    def closing(self):\n"
        "        print('close', type(self).__name__, flush=True)\n"
        "        close(self)\n"
        "    return closing\n"
        "for cls in (type(h.tasklog), type(h.screen)):\n"
        "    cls.close = spy(cls.close)\n"
        "lg = logging.getLogger('torvane.x')\n"
        "lg.addHandler(h.tasklog)\n"
        "lg.warning('last words')\n" % str(log)
    )
    # the hook closes the task log first; the framework's shutdown then closes it again
    lines = out.splitlines()
    assert lines == ["close TaskLogHandler", "close ScreenHandler", "close TaskLogHandler"]
    assert log.read_text().endswith(": last words\n") and ": %X-4-WARNING: %[pid=" in log.read_text()


class Spy:
    def __init__(self, stream, error=None):
        self.stream, self.error, self.closed = stream, error, 0

    def close(self):
        self.closed += 1
        if self.error:
            raise self.error


def test_close_managed_handlers(monkeypatch):
    monkeypatch.setattr(sys, "stdout", io.StringIO())
    out, err, other = Spy(sys.stdout), Spy(sys.stderr), Spy(io.StringIO(), ValueError("broken"))
    last = Spy(io.StringIO())
    handlers = AttrDict(out=out, err=err, other=other)
    monkeypatch.setattr(threnn, "managed_handlers", handlers)
    handlers.last = last
    assert threnn.closeManagedHandlers() is None
    assert (out.closed, err.closed, other.closed, last.closed) == (0, 0, 1, 1)
    handlers.stop = Spy(io.StringIO(), KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt):
        threnn.closeManagedHandlers()
    handlers.clear()
    handlers.bad = object()
    with pytest.raises(AttributeError):
        threnn.closeManagedHandlers()


def test_close_managed_handlers_on_real_handlers(monkeypatch, tmp_path, handlers):
    screen = threnn.ScreenHandler()
    on_file = threnn.ScreenHandler(open(tmp_path / "s.log", "w"))
    task = threnn.TaskLogHandler(None)
    handlers.extend([screen, on_file, task])
    monkeypatch.setattr(threnn, "managed_handlers", AttrDict(tasklog=task, screen=screen, file=on_file))
    threnn.closeManagedHandlers()
    # the screen handler on a file gets the framework's close, which leaves the stream open
    assert task.stream is None and on_file._closed and not screen._closed
    on_file.stream.close()
