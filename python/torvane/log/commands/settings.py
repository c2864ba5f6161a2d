"""Settings of the ``logs`` command and of the run archive access.

Stands in for the framework's settings module: the values here are this package's own
choices. Environment variables let a site move the run areas without editing code.
"""

import os
import pathlib
import sys

# The results JSON cache and the run health file live directly in an archive's cache
# directory. Both names begin with "." so that they never count as unpacked members when the
# archive compares its cache directory with the zip's member list.
CACHED_RESULT_FILE = ".torvane_results.json"
TORVANE_HEALTH_FILE = ".torvane_health.json"
# The version of its archive that a cache directory holds, written by the viewer.
UNPACKED_VERSION_FILE = ".torvane_unpacked.json"

# The shared environment: its "users/<login>/archive" and "users/<login>/runinfo" folders
# hold the runs of each user.
VENV_PATH = pathlib.Path(os.environ.get("TORVANE_VENV_PATH", sys.prefix))

# The user's own archive area ("archive" and "runinfo" folders below it).
USER_ARCHIVES_DIRECTORY = pathlib.Path(
    os.environ.get("TORVANE_USER_ARCHIVES", pathlib.Path.home() / ".torvane")
)

# Applied with logging.config.dictConfig when the logs command is imported. The command
# loggers stop at "torvane.log.commands" (no propagation to the root logger); the logs
# module then gives its own logger a console handler, so its progress lines print once.
# Warnings of the other command loggers still reach stderr through logging's last resort.
LOGGING = {
    "version": 1,
    "disable_existing_loggers": False,
    "loggers": {
        "torvane.log.commands": {
            "level": "INFO",
            "propagate": False,
        },
    },
}

# What the viewer keeps of the runs that it has parsed: at most so many runs and about so many
# bytes of memory, the least recently used run first out (the last run asked for stays, however
# large). Reports are parsed in at most so many worker processes at a time, each forked from the
# viewer: a fork holds the viewer for about 40 ms per GB that the viewer holds.
VIEWER_KEPT_RUNS = 8
VIEWER_KEPT_MEMORY = 1 << 30
VIEWER_PARSE_WORKERS = min(4, os.cpu_count() or 1)


def _machine_memory():
    try:
        return os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    except (ValueError, OSError):
        return 16 << 30


def _from_environment(name, default, kind, low, high, unit):
    """The number that the environment variable `name` gives, else `default`; ValueError, in a
    line that names the variable and its value, for text that is no such number or a number
    outside [low, high]."""
    text = os.environ.get(name, "").strip()
    if not text:
        return default
    try:
        value = kind(text)
    except ValueError:
        value = None
    if value is None or not low <= value <= high:  # nan and inf fail the range too
        raise ValueError(f"{name} must be {unit} from {low} to {high}, not {text!r}")
    return value


# A parse worker is ended at once, and its run answers an error that says so, when it needs more
# memory than VIEWER_PARSE_MEMORY bytes (its address space: what it maps, not only what it
# touches) or runs longer than VIEWER_PARSE_SECONDS seconds. A small archive can hold a report
# that takes gigabytes to load. A worker maps about as much as the viewer it is forked from
# before it reads a byte (libraries, thread stacks, the allocator's arenas): a bound below
# PARSE_MEMORY_FLOOR leaves it no room to start, and is refused.
PARSE_MEMORY_FLOOR = 512 << 20
PARSE_SECONDS_MAX = 10**9

# An archive's unpacking (into the viewer's cache folder, in the temporary folder) is refused,
# before anything is written, when its members declare more than VIEWER_UNPACK_BYTES bytes: a
# zip of a megabyte can hold a member of a gigabyte. The default is far above what a real run
# unpacks to, and leaves half of what was free in the temporary folder when the viewer started.
UNPACK_BYTES_MOST = 64 << 30
UNPACK_BYTES_LEAST = 1 << 30


def _unpack_bytes_default():
    import shutil
    import tempfile

    try:
        free = shutil.disk_usage(tempfile.gettempdir()).free
    except OSError:
        return UNPACK_BYTES_MOST
    return min(UNPACK_BYTES_MOST, max(UNPACK_BYTES_LEAST, free // 2))


# Read from the environment when first asked for (the view command asks as it starts), so that
# a bad value stops the viewer in a line, and no other command, nor --help, ever reads it.
_BOUNDS = {
    "VIEWER_PARSE_MEMORY": lambda: _from_environment(
        "TORVANE_VIEWER_PARSE_MEMORY", max(PARSE_MEMORY_FLOOR, _machine_memory() // 4), int,
        PARSE_MEMORY_FLOOR, 2**63 - 1, "a whole number of bytes"),
    "VIEWER_PARSE_SECONDS": lambda: _from_environment(
        "TORVANE_VIEWER_PARSE_SECONDS", 600, float, 0.001, PARSE_SECONDS_MAX, "a number of seconds"),
    "VIEWER_UNPACK_BYTES": lambda: _from_environment(
        "TORVANE_VIEWER_UNPACK_BYTES", _unpack_bytes_default(), int, 1, 2**63 - 1, "a whole number of bytes"),
}


def __getattr__(name):
    make = _BOUNDS.get(name)
    if make is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    value = globals()[name] = make()
    return value


# Lasting copies of the results JSON caches of the runs that the viewer has parsed, so that a
# run opens from its cache after the viewer restarts; at most so many bytes of them, the least
# recently used first out.
VIEWER_RESULTS_CACHE = USER_ARCHIVES_DIRECTORY / "viewer-cache"
VIEWER_RESULTS_CACHE_BYTES = 4 << 30
