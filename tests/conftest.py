"""Fixtures shared by every test folder."""

import gc
import os
import threading
import time

import pytest

from child_processes import tail_children


def _churn(phase, info):
    """A collector callback that runs Python code: it allocates and frees containers."""
    if phase == "start":
        made = []
        for i in range(4):
            made.append({"n": [i]})
        del made


# TORVANE_GC_STRESS=1: the whole run with the collector's first threshold at 1 and a callback
# that runs Python code at every collection, so that almost any allocation in native code may
# run Python code that changes what that code reads (`./run test-asan` runs some suites so).
if os.environ.get("TORVANE_GC_STRESS") == "1":
    gc.callbacks.append(_churn)
    gc.set_threshold(1)

# Tests that cannot pass in the sanitizer run (`./run test-asan` sets TORVANE_SANITIZER) for a
# reason that is no fault of the code: the sanitizer's shadow memory and quarantine inflate
# memory figures, and its checks slow the native code. Keyed by the test's node id without
# its parameters, relative to tests/.
SANITIZER_SKIPS = {
    "viewer/test_server_pages.py::test_large_file_and_large_listing_never_stall_the_loop": (
        "bounds the viewer's peak memory, which AddressSanitizer's shadow memory inflates"
    ),
    "viewer/test_server_slow_clients.py::test_clients_that_never_read_hold_little_and_are_dropped": (
        "bounds the viewer's growth in resident memory, which AddressSanitizer's quarantine of "
        "freed memory inflates"
    ),
}


# `./run test` runs the suites in worker processes (pytest-xdist, `--dist loadgroup`). A fixture
# made once per module or class (a sweep, a set of Robot runs, a viewer) would be made again on
# each worker that runs one of its tests: the tests that share one go to one worker together.
SHARED_SCOPES = {"class", "module", "package"}


def shared_fixture_group(item):
    """The group of the tests that share a module's, class's or package's fixture with `item`
    (the module's path, or for a package's fixture its folder); None for a test that uses none."""
    scopes = {defs[-1].scope for defs in item._fixtureinfo.name2fixturedefs.values() if defs}
    module = item.nodeid.split("::", 1)[0]
    if "package" in scopes:
        return os.path.dirname(module) or "."
    return module if scopes & SHARED_SCOPES else None


def _encodable(text):
    return text.encode("utf-8", "backslashreplace").decode("utf-8")


@pytest.hookimpl(tryfirst=True)
def pytest_runtest_logreport(report):
    """A worker process sends its reports to the main one as UTF-8, which a text of a file name
    that is not UTF-8 (kept as surrogates) in captured output or a failure cannot be: such
    characters are sent as escapes."""
    if not os.environ.get("PYTEST_XDIST_WORKER"):
        return
    report.sections = [(title, _encodable(text)) for title, text in report.sections]
    if report.longrepr is not None:
        text = str(report.longrepr)
        if _encodable(text) != text:
            report.longrepr = _encodable(text)


def pytest_collection_modifyitems(config, items):
    if config.pluginmanager.hasplugin("xdist"):
        for item in items:
            group = shared_fixture_group(item)
            if group is not None:
                item.add_marker(pytest.mark.xdist_group(group))
    if not os.environ.get("TORVANE_SANITIZER"):
        return
    for item in items:
        test = item.nodeid.split("[", 1)[0]
        for key, reason in SANITIZER_SKIPS.items():
            if test == key or test.endswith("/" + key):
                item.add_marker(pytest.mark.skip(reason="under the sanitizer: " + reason))


@pytest.fixture
def no_tail_left():
    """Asserts that the test leaves no `tail` child behind, running or zombie."""
    before = set(tail_children())
    yield
    deadline = time.monotonic() + 3
    while set(tail_children()) - before and time.monotonic() < deadline:
        time.sleep(0.05)
    assert set(tail_children()) - before == set()


@pytest.fixture
def named_pipe():
    """Makes a named pipe at the path given. Should something wait on one for a writer (the
    fault that the tests look for), a writer comes every half second, so that the test fails
    instead of hanging."""
    made = []
    done = threading.Event()

    def release():
        while not done.wait(0.5):
            for path in made:
                try:
                    os.close(os.open(path, os.O_WRONLY | os.O_NONBLOCK))
                except OSError:
                    pass  # nobody waits

    writer = threading.Thread(target=release, daemon=True)
    writer.start()

    def make(path):
        os.mkfifo(path)
        made.append(path)
        return path

    yield make
    done.set()
    writer.join()


@pytest.fixture(autouse=True)
def viewer_results_cache(tmp_path_factory, monkeypatch):
    """The viewer's lasting results caches go to a folder of the test, not the user's."""
    from torvane.log.commands import settings

    folder = tmp_path_factory.mktemp("viewer-cache")
    monkeypatch.setattr(settings, "VIEWER_RESULTS_CACHE", folder)
    return folder
