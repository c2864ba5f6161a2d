"""Stand-in for the job runner's reporter: the feed of a running job's sections.

While a job runs, its reporter serves the job's section events and its whole test-suite tree on
the Unix socket ``reporter.sock`` of the run directory. The live view of ``torvane logs view
--liveview`` follows the job through the client side of that feed, ``ReportClient`` and
``Explorer``. This package is a small working copy of both sides, written for this package and
no more than the live view needs:

- ``ReporterServer`` (job side, ``torvane.reporter.server``): listens on ``reporter.sock``,
  keeps the job's test-suite tree and sends every subscriber an event as the test suite, its
  tasks and their sections start and stop; the last event is "stop_testsuite".
- ``ReportClient`` (``torvane.reporter.client``): ``connect()``, the coroutine ``subscribe(cb)``
  that awaits ``cb(event)`` for each event, ``subscribed``, ``close()`` and ``_socket``.
- ``Explorer(client)``: the job's whole test suite so far, fetched over the same socket, as an
  object tree (attributes ``seq_num``, ``name``, ``type``, ``tasks``, ``sections``...).
- ``torvane.reporter.driver``: a job process that plays events on command, for tests and
  benchmarks (``python -m torvane.reporter.driver RUN_DIR``, or ``JobProcess`` in Python).

On the wire each message is one line of JSON; date-times and result objects travel tagged and
come back as ``datetime`` values and ``Result`` objects.
"""

from torvane.reporter.client import Explorer, ReportClient, TestsuiteNode
from torvane.reporter.wire import Result

SOCKET_NAME = "reporter.sock"


def __getattr__(name):
    # The job side is imported when asked for: the viewer, which only reads the feed, starts
    # without its server machinery.
    if name == "ReporterServer":
        from torvane.reporter.server import ReporterServer

        globals()[name] = ReporterServer
        return ReporterServer
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


__all__ = ["Explorer", "ReportClient", "ReporterServer", "Result", "SOCKET_NAME", "TestsuiteNode"]
