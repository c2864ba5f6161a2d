"""Stand-in for the framework's configuration object (``torvane.configuration``).

``configuration.get(key, default=None)`` returns the value configured under a dotted key such as
"logs.server.port", else ``default``. Values come from two places, the environment first:

- environment variables ``TORVANE__<KEY>``, the key's dots written as double underscores and its
  letters in any case (``TORVANE__LOGS__SERVER__PORT=8080`` sets "logs.server.port" to the text
  "8080"; ``TORVANE__OBERAN__RUNINFO__ARCHIVE=/x`` shows in the section "oberan" as
  "runinfo.archive");
- a YAML file: the one named by ``TORVANE_CONFIG``, else ``~/.torvane/torvane.yaml``. Keys may be
  nested mappings or dotted names at any level (``logs: {server.port: 8080}`` works too).

A mapping value comes back as a ``Section``, whose own ``get`` takes dotted keys as well
(``configuration.get("oberan", {}).get("runinfo.archive")``). The file is read again when it
changes; the environment is read at every call. A file that is there but cannot be read, does
not parse or does not hold a mapping makes ``get`` raise ``ConfigurationError``, one line naming
the file and the problem.
"""

import contextlib
import os
import pathlib
from collections.abc import Mapping

ENV_PREFIX = "TORVANE__"
CONFIG_FILE_ENV = "TORVANE_CONFIG"
DEFAULT_CONFIG_FILE = "~/.torvane/torvane.yaml"

_MISSING = object()


class ConfigurationError(ValueError):
    """The configuration file is there but gives no configuration: it cannot be read, does not
    parse as YAML, or holds something else than a mapping. The message is one line that names
    the file."""


def _one_line(error):
    # PyYAML's messages run over several lines (context, problem, the line quoted with a caret);
    # its marks count from 0.
    problem = getattr(error, "problem", None)
    mark = getattr(error, "problem_mark", None)
    if problem and mark is not None:
        context = getattr(error, "context", None)
        text = f"{context}, {problem}" if context else problem
        return f"{text} (line {mark.line + 1}, column {mark.column + 1})"
    return " ".join(str(error).split())


def _lookup(mapping, parts):
    # Longest dotted prefix first, so a literal "runinfo.archive" key wins over nesting.
    for i in range(len(parts), 0, -1):
        head = ".".join(parts[:i])
        if head not in mapping:
            continue
        value = mapping[head]
        if i == len(parts):
            return value
        if isinstance(value, Mapping):
            found = _lookup(value, parts[i:])
            if found is not _MISSING:
                return found
    return _MISSING


def _wrap(value):
    return Section(value) if isinstance(value, Mapping) and not isinstance(value, Section) else value


class Section(dict):
    """A configuration mapping whose ``get`` understands dotted keys."""

    def get(self, key, default=None):
        value = _lookup(self, str(key).split("."))
        return default if value is _MISSING else _wrap(value)


class Configuration:
    def __init__(self, path=None, environ=None):
        self._path = path
        self._environ = environ
        self._loaded = (None, None, {})  # (path, mtime, data)
        self._file_set_aside = False

    @property
    def path(self):
        environ = os.environ if self._environ is None else self._environ
        return pathlib.Path(self._path or environ.get(CONFIG_FILE_ENV) or DEFAULT_CONFIG_FILE).expanduser()

    @contextlib.contextmanager
    def without_file(self):
        """For the time of the block, values come from the environment alone: what a command
        line tool shows (its help) when the file gives no configuration."""
        saved, self._file_set_aside = self._file_set_aside, True
        try:
            yield self
        finally:
            self._file_set_aside = saved

    def _file_data(self):
        if self._file_set_aside:
            return {}
        path = self.path
        try:
            mtime = path.stat().st_mtime_ns
        except OSError:
            return {}
        if self._loaded[:2] != (path, mtime):
            # Imported when a file is there to read: most commands run without one.
            import yaml

            try:
                with open(path, encoding="utf-8") as fh:
                    data = yaml.safe_load(fh)
            except yaml.YAMLError as e:
                raise ConfigurationError(f"configuration file {path} does not parse: {_one_line(e)}") from e
            except (OSError, UnicodeDecodeError) as e:
                raise ConfigurationError(f"configuration file {path} cannot be read: {e}") from e
            if data is None:  # an empty file, or one of comments only
                data = {}
            if not isinstance(data, Mapping):
                raise ConfigurationError(f"configuration file {path} does not hold a mapping")
            self._loaded = (path, mtime, data)
        return self._loaded[2]

    def _env_entries(self):
        # The environment's TORVANE__ entries, in its order, read in one pass over the names:
        # decoding every value twice per lookup cost more than the rest of a lookup.
        environ = os.environ if self._environ is None else self._environ
        return [(name, environ[name]) for name in environ if name.upper().startswith(ENV_PREFIX)]

    @staticmethod
    def _env_value(key, entries):
        wanted = ENV_PREFIX + key.replace(".", "__").upper()
        for name, value in entries:
            if name.upper() == wanted:
                return value
        return _MISSING

    @staticmethod
    def _env_section(key, entries):
        # Environment entries below `key` ("TORVANE__OBERAN__RUNINFO__ARCHIVE" under "oberan"),
        # as a flat mapping of dotted keys.
        prefix = ENV_PREFIX + key.replace(".", "__").upper() + "__"
        return {
            name[len(prefix):].lower().replace("__", "."): value
            for name, value in entries
            if name.upper().startswith(prefix)
        }

    def get(self, key, default=None):
        key = str(key)
        entries = self._env_entries()
        value = self._env_value(key, entries)
        if value is _MISSING:
            value = _lookup(self._file_data(), key.split("."))
            below = self._env_section(key, entries)
            if below and (value is _MISSING or isinstance(value, Mapping)):
                value = {**(value if value is not _MISSING else {}), **below}
        return default if value is _MISSING else _wrap(value)


configuration = Configuration()
