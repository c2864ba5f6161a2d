"""Fixtures of the viewer tests: the logs command module imported once with the process's
logging state put back afterwards, a captured logger, run-area trees and archive doubles."""

import asyncio
import importlib
import importlib.util
import logging
import os
import pathlib
import sys
import types
import zipfile

import pytest
from .viewer_process import CHROMIUM, REAL_ARCHIVE


class FakeArchive:
    """Stands in for Archive in registry and server tests: a path, a parse that a test scripts."""

    made = []

    def __init__(self, archive, unzip_dir=None):
        self.file = archive
        self.results = None
        self.parses = 0
        FakeArchive.made.append(self)

    async def parse_archive(self, **kwargs):
        self.parses += 1
        await asyncio.sleep(0)
        behaviour = getattr(self, "behaviour", None)
        if behaviour is None:
            raise Exception("Result {} could not be parsed".format(self.file))
        self.results = behaviour(self)


if not REAL_ARCHIVE:
    # Until the archive module is built, its name must still import for archive_registry.
    stub = types.ModuleType("torvane.log.commands.archive")
    stub.Archive = FakeArchive
    sys.modules[stub.__name__] = stub


def _logging_state():
    # The named loggers and the record factory, which the logs module's import sets; the root
    # logger is left out: pytest's capture handlers come and go on it with each test phase.
    manager = logging.Logger.manager
    loggers = {
        name: (lg.level, list(lg.handlers), lg.propagate, lg.disabled)
        for name, lg in manager.loggerDict.items()
        if isinstance(lg, logging.Logger)
    }
    return loggers, logging.getLogRecordFactory()


def _restore_logging(state):
    loggers, factory = state
    for name, lg in list(logging.Logger.manager.loggerDict.items()):
        if not isinstance(lg, logging.Logger):
            continue
        if name in loggers:
            lg.level, handlers, lg.propagate, lg.disabled = loggers[name]
            lg.handlers[:] = handlers
        else:
            lg.handlers[:] = []
            lg.setLevel(logging.NOTSET)
            lg.propagate = True
            lg.disabled = False
    logging.setLogRecordFactory(factory)
    # Levels are cached per logger; a level put back must be seen.
    logging.Logger.manager._clear_cache()


@pytest.fixture(scope="session")
def _logs_module_imported():
    """torvane.log.commands.logs, imported once, and the logging set-up its import makes for the
    whole process; the state from before is put back at once, so that tests that do not ask for
    the module never see that set-up (its command loggers do not propagate to the root logger,
    where caplog listens), whichever ran first in the worker."""
    before = _logging_state()
    module = importlib.import_module("torvane.log.commands.logs")
    configured = _logging_state()
    _restore_logging(before)
    yield module, configured


@pytest.fixture
def logs_module(_logs_module_imported):
    """torvane.log.commands.logs with the logging set-up of its import, for this test alone."""
    module, configured = _logs_module_imported
    state = _logging_state()
    _restore_logging(configured)
    yield module
    _restore_logging(state)


class Captured(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []

    def emit(self, record):
        self.records.append(record)

    def messages(self, level=None):
        return [r.getMessage() for r in self.records if level is None or r.levelno == level]


@pytest.fixture
def capture():
    """capture(name) attaches a handler at DEBUG to that logger; all are removed afterwards."""
    attached = []

    def attach(name):
        logger = logging.getLogger(name)
        handler = Captured()
        attached.append((logger, handler, logger.level, logger.disabled))
        logger.addHandler(handler)
        logger.setLevel(logging.DEBUG)
        logger.disabled = False
        return handler

    yield attach
    for logger, handler, level, disabled in attached:
        logger.removeHandler(handler)
        logger.setLevel(level)
        logger.disabled = disabled


@pytest.fixture
def fake_archive(monkeypatch):
    from torvane.log.commands import archive_registry

    FakeArchive.made = []
    monkeypatch.setattr(archive_registry, "Archive", FakeArchive)
    return FakeArchive


class RunArea:
    """A run-area tree: the shared environment, the user area and a configured directory."""

    def __init__(self, root, monkeypatch, login="tester"):
        self.root = root
        self.venv = root / "venv"
        self.user = root / "user"
        self.login = login
        from torvane.log.commands import archive_registry

        monkeypatch.setattr(archive_registry, "VENV_PATH", self.venv)
        monkeypatch.setattr(archive_registry, "USER_ARCHIVES_DIRECTORY", self.user)
        monkeypatch.setattr("getpass.getuser", lambda: login)
        self.config = {}
        monkeypatch.setattr(archive_registry, "cfg", self)

    def get(self, key, default=None):
        return self.config.get(key, default)

    @property
    def shared_archive(self):
        return self.venv / "users" / self.login / "archive"

    @property
    def user_archive(self):
        return self.user / "archive"

    def zip(self, path, mtime, members=None):
        """A small valid zip at `path` with the given modification time."""
        path.parent.mkdir(parents=True, exist_ok=True)
        with zipfile.ZipFile(path, "w") as zf:
            for name, text in (members or {"env.txt": "HOME=/\n"}).items():
                zf.writestr(name, text)
        os.utime(path, (mtime, mtime))
        return path

    def run_dir(self, path, mtime):
        path.mkdir(parents=True, exist_ok=True)
        (path / "reporter.sock").touch()
        os.utime(path, (mtime, mtime))
        return path


@pytest.fixture
def run_area(tmp_path, monkeypatch):
    return RunArea(tmp_path, monkeypatch)


@pytest.fixture
def page():
    """A new page of headless Chromium (Debian's chromium, driven by Playwright)."""
    playwright = pytest.importorskip("playwright.sync_api")
    if not CHROMIUM:
        pytest.skip("chromium is not installed")
    with playwright.sync_playwright() as p:
        browser = p.chromium.launch(executable_path=CHROMIUM, args=["--no-sandbox", "--disable-gpu"])
        try:
            yield browser.new_page()
        finally:
            browser.close()
