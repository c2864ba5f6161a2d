"""One side of the allocation-failure sweep over one entry (sweep_entries.py):

    python sweep_child.py WORK ENTRY

prepares the entry, then forks one process per failure point n, in which the n-th allocation
and every one after it fail (_testcapi.set_nomemory(n, 0)) for the entry's call; memory then
comes back and the call is made once more. Prints, as one JSON document, the answer without
failures and each point's outcome. The points run from 1 up, every one at first, then further
apart, until the call no longer meets a failure.

The call without failures (point 0) also tells which modules it imported on first use: they are
imported before the failure points, as a running viewer has them, so that the points fail inside
the walk the entry names rather than in the import system; an entry whose call is an import
names the modules it imports afresh at every point (`fresh`). Each failure that was raised says
whether it was raised inside an import all the same.
"""

import codecs
import faulthandler
import importlib
import json
import os
import signal
import sys
import time

import _testcapi

import sweep_entries

DENSE = 100  # every point up to here
MAX_POINTS = 160


def classify(entry, answer, error, expected, err):
    """The outcome of one call: MemoryError, wrapped (an error of the code's own whose cause is
    a MemoryError), plain (the answer without failures), reported (a MemoryError caught and
    reported, with an answer of less), or what else it was."""
    if error is not None:
        if isinstance(error, MemoryError):
            return "MemoryError"
        seen, chain = error, []
        while seen is not None and len(chain) < 20:
            chain.append(seen)
            seen = seen.__cause__ or seen.__context__
        if any(isinstance(e, SystemError) for e in chain):
            return "SystemError: " + sweep_entries.failure_text(error)
        if any(isinstance(e, MemoryError) for e in chain):
            return "wrapped"
        return "other: " + sweep_entries.failure_text(error)
    if answer == expected:
        return "plain"
    if entry.handled(err):
        return "reported"
    return "different: " + repr(answer)[:4000]


def hang_summary(err):
    """The innermost frames of each thread in the dump of a hung call."""
    threads = err.split("\n\n")
    return [t.strip().splitlines()[:6] for t in threads if "File" in t][:4]


IMPORT_FRAMES = "<frozen importlib._bootstrap"


def raised_in_import(error, err):
    """Whether a failure was raised while a module was being imported: a frame of the import
    system on the traceback of the error or of an error it was caused by, or in what a caught
    and reported failure left in the log."""
    seen = 0
    while error is not None and seen < 20:
        tb = error.__traceback__
        while tb is not None:
            if tb.tb_frame.f_code.co_filename.startswith(IMPORT_FRAMES):
                return True
            tb = tb.tb_next
        error, seen = error.__cause__ or error.__context__, seen + 1
    return IMPORT_FRAMES in err


def point(entry, n, expected, timeout, work):
    """Runs failure point n (0: no failure) in a child; its outcome, as text."""
    errpath = os.path.join(work, f"stderr-{os.getpid()}-{n}")
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        fd = os.open(errpath, os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
        os.dup2(fd, 2)
        # Where each thread waits, should the call hang: written by the alarm's handler, on the
        # thread the alarm stops, which then ends as the alarm alone would end it. (A watchdog
        # thread that wrote it a second earlier read the frames of a call still running, slowly
        # on a busy machine, and crashed now and then doing so.)
        faulthandler.register(signal.SIGALRM, all_threads=True, chain=True)
        signal.alarm(timeout)
        modules = set(sys.modules)
        entry.warm()
        answer = error = None
        try:
            answer = entry.failing(n) if n else entry.call()
        except BaseException as e:  # noqa: BLE001 - the outcome looked at
            error = e
        finally:
            _testcapi.remove_mem_hooks()
        sys.stderr.flush()
        with open(errpath) as f:
            err = f.read()
        first = answer if n == 0 else classify(entry, answer, error, expected, err)
        in_import = n > 0 and raised_in_import(error, err)
        again = ""
        if n:
            # Memory is back: nothing of the failed call may stay broken.
            try:
                again = classify(entry, entry.again(), None, expected, "")
            except BaseException as e:  # noqa: BLE001
                again = classify(entry, None, e, expected, "")
            sys.stderr.flush()
        with open(errpath) as f:
            err = f.read()
        bad = [w for w in ("SystemError", "Fatal Python error", "AddressSanitizer",
                           "runtime error:") if w in err]
        report = {"first": first, "again": again, "stderr": bad, "in_import": in_import}
        if n == 0:
            report["modules"] = sorted(set(sys.modules) - modules)
        with os.fdopen(write_end, "w") as out:
            json.dump(report, out)
        os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end) as f:
        report = f.read()
    _, status = os.waitpid(pid, 0)
    try:
        with open(errpath) as f:
            err = f.read()
        os.unlink(errpath)
    except OSError:
        err = ""
    if os.WIFSIGNALED(status):
        sig = os.WTERMSIG(status)
        if sig == signal.SIGALRM:
            return {"first": "hang", "again": "", "stderr": [], "where": hang_summary(err)}
        return {"first": f"crash: signal {sig}", "again": "", "stderr": [err[-2000:]]}
    if os.WEXITSTATUS(status) != 0 or not report:
        return {"first": f"crash: exit status {os.WEXITSTATUS(status)}", "again": "",
                "stderr": []}
    return json.loads(report)


def main():
    work, name = sys.argv[1], sys.argv[2]
    entry = sweep_entries.ENTRIES[name]
    entry.prepare(work)
    # The interpreter's own fault, kept out of the package's entries and shown by the control.
    interpreter_fault = sweep_entries.failed_def_drops_code()
    if interpreter_fault and not entry.control:
        sweep_entries.keep_nested_code()
    started = time.monotonic()
    plain = point(entry, 0, None, 600, work)
    took = time.monotonic() - started
    expected = plain["first"]
    for name in plain.get("modules", []):
        if name in entry.fresh:
            continue
        try:
            importlib.import_module(name)
            # A codec's module is imported by the codec registry's search, which keeps what it
            # found: a running viewer has looked it up.
            if name.startswith("encodings."):
                codecs.lookup(name[len("encodings."):])
        except (ImportError, LookupError):
            pass  # a name that only an import's own machinery registers; not a codec
    imported = sorted(entry.fresh & set(sys.modules))
    if imported:
        sys.exit(f"imported before the points, where they are to be imported afresh: {imported}")
    # A point that takes many times the call without failures is a hang.
    timeout = max(2, int(10 * took) + 1)
    points, n, clean = [], 1, 0
    while len(points) < MAX_POINTS:
        outcome = point(entry, n, expected, timeout, work)
        points.append([n, outcome])
        clean = clean + 1 if outcome["first"] == "plain" else 0
        if n > DENSE and clean >= 3:
            break
        n = n + 1 if n < DENSE else int(n * 1.2) + 1
    json.dump({"answer": expected, "points": points, "interpreter_fault": interpreter_fault},
              sys.stdout)


if __name__ == "__main__":
    main()
