"""The logs command: module set-up, the command line of `logs view`, and `logs list`."""

import argparse
import getpass
import json
import os
import subprocess
import sys
import textwrap

import pytest

from torvane.cli import main as cli_main

VIEW_DESCRIPTION = (
    "\nOpens Torvane generated archive zip files and host them through HTTP server.\n\nBehavior:\n"
    "    - List all archives stored in standard known archive locations in reverse \n"
    "      order on webpage.\n    - Click to view detail results of an archive.\n"
    "    - set environment variable $BROWSER to your browser executable to force using\n"
    "      your provided browser\n    - if liveview is enabled, opens the lastest running job.\n\n"
    "Examples:\n    # opens the archive list page\n    $ torvane logs view\n\n"
    "    # opens the last generated archive file\n    $ torvane logs view --latest\n\n"
    "    # open a specific archive file\n    $ torvane logs view /path/to/archive.zip\n    "
)

PYTHON_DIR = os.path.join(os.path.dirname(__file__), "..", "..", "python")


def run_python(code, tmp_path=None):
    """Runs `code` in a fresh interpreter (the module's import changes process-wide logging)."""
    env = dict(os.environ)
    if os.path.isdir(PYTHON_DIR) and "PYTHONPATH" in os.environ:
        env["PYTHONPATH"] = os.environ["PYTHONPATH"]
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, env=env, cwd=tmp_path
    )
    return proc


def parse(logs_module, argv, cfg=None, monkeypatch=None):
    if cfg is not None:
        monkeypatch.setattr(logs_module, "cfg", cfg)
    parser = argparse.ArgumentParser(prog="torvane")
    sub = parser.add_subparsers()
    command = logs_module.LogsCommand(sub, "torvane")
    return parser, command, parser.parse_args(["logs", *argv])


class Cfg(dict):
    def get(self, key, default=None):
        return super().get(key, default)


def test_constants_and_classes(logs_module):
    m = logs_module
    assert (m.CFG_LOGS_SERVER_HOST, m.CFG_LOGS_SERVER_PORT, m.CFG_LOGS_BROWSER) == (
        "logs.server.host", "logs.server.port", "logs.browser")
    assert m.DEFAULT_LOGS_SERVER_HOST == "localhost"
    assert m.DEFAULT_LOGS_SERVER_PORT == 0 and type(m.DEFAULT_LOGS_SERVER_PORT) is int
    assert m.KNOWN_LINUX_BROWSER_OPENER == ["sensible-browser", "xdg-open", "x-www-browser", "gnome-open"]
    assert m.LOCALHOST_NAMES == ["localhost", "127.0.0.1"]
    assert type(m.WSL_BROWSER_DEFAULT) is list and m.WSL_BROWSER_DEFAULT == ["cmd.exe", "/C", "start"]
    assert (m.DISPLAY_ENV_VAR, m.BROWSER_ENV_VAR, m.BROWSER_MACOS_DEFAULT) == ("DISPLAY", "BROWSER", "open")
    assert m.logger.name == "torvane.log.commands.logs"
    assert m.LogsCommand.name == "logs"
    assert m.LogsCommand.help == "command enabling log archive viewing in local browser"
    assert m.LogsCommand.SUBCMDS_ENTRYPOINT == ""
    view, lst = m.ViewSubcommand, m.ListSubcommand
    assert (view.name, view.help, view.usage) == ("view", "open and view log archives in browser", "{prog} [archive] [options]")
    assert view.description == VIEW_DESCRIPTION
    assert (lst.name, lst.help) == ("list", "list all log archives")
    assert lst.description == "\nlist all archives stored in standard known archive locations.\n    "
    assert lst.usage is None and "usage" not in vars(lst)
    assert all(c.__doc__ is None for c in (view, lst, m.LogsCommand))
    assert view._open_browser.__doc__ == "opens default web browser"


def test_view_defaults(logs_module, monkeypatch):
    _, _, args = parse(logs_module, ["view"], Cfg(), monkeypatch)
    got = {k: v for k, v in vars(args).items() if k != "_subcommand"}
    assert got == {
        "archive": None, "latest": False, "host": "localhost", "port": 0, "hostname": None,
        "displayed_url": None, "reuse_port": False, "open_browser": True, "liveview": False,
        "callback_url": None, "callback_token": None, "job_uid": "", "keepalive": False,
    }
    assert isinstance(args._subcommand, logs_module.ViewSubcommand)


def test_view_options_parsed(logs_module, monkeypatch):
    _, _, args = parse(logs_module, [
        "view", "run.zip", "--latest", "--host", "0.0.0.0", "--port", "8081", "--hostname", "h",
        "--displayed-url", "http://x/", "--reuse-port", "--no-browser", "--liveview",
        "--callback-url", "http://cb", "--callback-token", "t", "--job-uid", "j", "--keepalive",
    ], Cfg(), monkeypatch)
    assert (args.archive, args.latest, args.host, args.port, args.hostname) == ("run.zip", True, "0.0.0.0", 8081, "h")
    assert (args.displayed_url, args.reuse_port, args.open_browser, args.liveview) == ("http://x/", True, False, True)
    assert (args.callback_url, args.callback_token, args.job_uid, args.keepalive) == ("http://cb", "t", "j", True)


def test_configured_host_and_port(logs_module, monkeypatch):
    parser, command, args = parse(
        logs_module, ["view"], Cfg({"logs.server.host": "0.0.0.0", "logs.server.port": "8080"}), monkeypatch)
    assert args.host == "0.0.0.0" and args.port == 8080
    help_text = command.subcommands[0].parser.format_help()
    # The help shows the built-in defaults, whatever is configured.
    assert "Host interface to bind to.\n" in help_text and "Default to: localhost" in help_text
    assert " Default to: 0" in help_text


def test_configuration_read_at_each_construction(logs_module, monkeypatch):
    calls = []

    class Recording(Cfg):
        def get(self, key, default=None):
            calls.append((key, default))
            return default

    parse(logs_module, ["view"], Recording(), monkeypatch)
    parse(logs_module, ["view"], Recording(), monkeypatch)
    assert calls == [("logs.server.host", "localhost"), ("logs.server.port", 0)] * 2


@pytest.mark.parametrize("argv", [["view", "--port", "eighty"], ["view", "a.zip", "b.zip"], ["view", "--host"]])
def test_command_line_errors_are_the_parsers(logs_module, monkeypatch, argv, capsys):
    with pytest.raises(SystemExit) as info:
        parse(logs_module, argv, Cfg(), monkeypatch)
    assert info.value.code == 2


def test_list_is_deprecated(logs_module, capture, monkeypatch):
    log = capture("torvane.log.commands.logs")
    monkeypatch.setattr(logs_module, "find_all_archives", lambda **kw: pytest.fail("list searched"))
    _, _, args = parse(logs_module, ["list"], Cfg(), monkeypatch)
    assert args._subcommand.run(args) is None
    assert log.messages(20) == [
        "'torvane logs list' is deprecated. Please use 'torvane logs view' instead to view results"]


def test_console_command_help_and_list(tmp_path):
    env = dict(os.environ, TORVANE_USER_ARCHIVES=str(tmp_path), TORVANE_VENV_PATH=str(tmp_path))
    def tool(*argv):
        return subprocess.run([sys.executable, "-m", "torvane.cli.main", *argv], capture_output=True, text=True, env=env)
    out = tool("logs", "--help")
    assert out.returncode == 0
    assert "command enabling log archive viewing in local browser" in out.stdout
    assert "open and view log archives in browser" in out.stdout and "list all log archives" in out.stdout
    out = tool("logs", "view", "--help")
    assert out.returncode == 0 and "usage: torvane logs view [archive] [options]" in out.stdout
    assert "$ torvane logs view --latest" in out.stdout
    out = tool("logs", "list")
    assert out.returncode == 0 and "'torvane logs list' is deprecated." in out.stderr
    out = tool("logs", "view", "--no-browser")
    assert out.returncode == 1
    # Said with the error: the folders searched, and how to name a run instead.
    user = getpass.getuser()
    assert out.stderr.endswith("\nError: Exception: No result archive file was found.\n")
    assert f"Searched for *.zip files, at any depth, under:\n  {tmp_path}/users/{user}/archive\n  {tmp_path}/archive\n" in out.stderr
    assert "torvane logs view path/to/run.zip" in out.stderr


# Read when the command line is built (the view's host and port), or, with those two set in the
# environment, first when the command runs (the run areas).
SERVER_IN_ENV = {"TORVANE__LOGS__SERVER__HOST": "localhost", "TORVANE__LOGS__SERVER__PORT": "0"}


@pytest.mark.parametrize("content, problem", [
    pytest.param(": : bad yaml [\n", "does not parse: while parsing a block mapping", id="not-yaml"),
    pytest.param("- a\n- b\n", "does not hold a mapping", id="a-list"),
])
@pytest.mark.parametrize("argv, env, shows", [
    pytest.param(["--help"], {}, "usage: torvane [-h] <command> ...", id="help"),
    pytest.param(["logs", "--help"], {}, "usage: torvane logs [-h] <subcommand> ...", id="logs-help"),
    pytest.param(["logs", "view", "--help"], {}, "usage: torvane logs view [archive] [options]",
                 id="view-help"),
    pytest.param(["logs", "view", "--no-browser"], {}, "", id="view"),
    pytest.param(["logs", "list"], {}, "", id="list"),
    pytest.param(["logs", "view", "--no-browser"], SERVER_IN_ENV, "", id="view-read-when-run"),
    pytest.param(["logs", "view", "--liveview", "--no-browser"], SERVER_IN_ENV, "",
                 id="liveview-read-when-run"),
])
def test_a_configuration_file_that_gives_none_is_one_line(tmp_path, content, problem, argv, env, shows):
    config = tmp_path / "torvane.yaml"
    config.write_text(content)
    env = dict(os.environ, TORVANE_CONFIG=str(config), TORVANE_USER_ARCHIVES=str(tmp_path),
               TORVANE_VENV_PATH=str(tmp_path), **env)
    out = subprocess.run([sys.executable, "-m", "torvane.cli.main", *argv], capture_output=True,
                         text=True, env=env, timeout=60)
    assert out.returncode == 2
    assert out.stderr.startswith(f"Error: configuration file {config} {problem}")
    assert out.stderr.count("\n") == 1
    # A help page asked for is shown all the same; nothing else is.
    assert out.stdout.startswith(shows) if shows else out.stdout == ""

IMPORT_PROBE = """
import json, logging, sys, types, importlib, importlib.util
sys.path[:0] = {paths!r}
if importlib.util.find_spec("torvane.log.commands.archive") is None:
    stub = types.ModuleType("torvane.log.commands.archive")
    stub.Archive = object
    sys.modules[stub.__name__] = stub
import torvane
torvane.__path__.append({extra!r})
import torvane.log.commands.settings as settings
{setup}
config_loaded_before = "logging.config" in sys.modules
try:
    import torvane.log.commands.logs as logs
except Exception as exc:
    # An extension module's init error arrives as ImportError raised from the original.
    cause = exc.__cause__ or exc
    print(json.dumps({{"error": type(cause).__name__, "args": [str(a) for a in cause.args]}}))
    raise SystemExit
lg = logs.logger
print(json.dumps({{
    "config_loaded_before": config_loaded_before,
    "internal": logs.INTERNAL,
    "has_upload": hasattr(logs, "UploadSubcommand"),
    "subcommands": [c.__name__ for c in logs.LogsCommand.SUBCOMMANDS],
    "handlers": [[type(h).__name__, h.level, h.formatter is None] for h in lg.handlers],
    "handler_bound": hasattr(logs, "handler"),
    "logger_level": lg.level,
}}))
"""


def probe(tmp_path, setup="", upload=None):
    extra = tmp_path / "extra"
    if upload is not None:
        pkg = extra / "threnn" / "commands"
        pkg.mkdir(parents=True)
        (extra / "threnn" / "__init__.py").write_text("")
        (pkg / "__init__.py").write_text("")
        (pkg / "upload.py").write_text(upload)
    paths = [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    code = IMPORT_PROBE.format(paths=paths, extra=str(extra), setup=setup)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])


def test_import_without_upload_module(tmp_path):
    out = probe(tmp_path)
    assert out["config_loaded_before"] is False  # logging.config is loaded by the module itself
    assert out["internal"] is False and out["has_upload"] is False
    assert out["subcommands"] == ["ViewSubcommand", "ListSubcommand"]


def test_import_with_upload_module(tmp_path):
    out = probe(tmp_path, upload="class UploadSubcommand:\n    name = 'upload'\n")
    assert out["internal"] is True and out["has_upload"] is True
    assert out["subcommands"] == ["ViewSubcommand", "ListSubcommand", "UploadSubcommand"]


def test_failing_upload_module_counts_as_missing(tmp_path):
    out = probe(tmp_path, upload="raise RuntimeError('broken upload plugin')\n")
    assert out["internal"] is False and out["has_upload"] is False
    assert out["subcommands"] == ["ViewSubcommand", "ListSubcommand"]


LOGGING_WITH = "settings.LOGGING = {{'version': 1, 'disable_existing_loggers': False, 'loggers': {{'torvane.log.commands': {entry}}}}}"


@pytest.mark.parametrize("entry, handlers", [
    ("{'propagate': True}", []),
    ("{'propagate': 1}", []),
    ("{'propagate': False}", [["StreamHandler", 20, True]]),
    ("{'propagate': None}", [["StreamHandler", 20, True]]),
    ("{'propagate': 0}", [["StreamHandler", 20, True]]),
    ("{}", [["StreamHandler", 20, True]]),
])
def test_console_handler_follows_propagate(tmp_path, entry, handlers):
    out = probe(tmp_path, setup=LOGGING_WITH.format(entry=entry))
    assert out["handlers"] == handlers
    assert out["handler_bound"] is bool(handlers)
    assert out["logger_level"] == 0


def test_missing_logger_entry_fails_the_import(tmp_path):
    out = probe(tmp_path, setup="settings.LOGGING = {'version': 1, 'disable_existing_loggers': False, 'loggers': {}}")
    assert out == {"error": "KeyError", "args": ["torvane.log.commands"]}


LAZY_PROBE = """
import json, sys
sys.path[:0] = {paths!r}
import torvane.log.commands.logs as logs
from torvane.log.commands import _liveview_core as core, parser
before = sorted(m for m in ("requests", "socketio", "yaml", "importlib.metadata", "aiofiles",
                            "torvane.reporter", "torvane.log.commands.parser.live",
                            "torvane.log.commands.parser._base_reader_core") if m in sys.modules)
readers = "torvane.log.commands.parser.yaml_reader" in sys.modules
import requests
from torvane.reporter import ReportClient
from torvane.log.commands.parser.live import SectionHandler
from torvane.log.commands.parser import BaseResultsParser
print(json.dumps({{"before": before, "readers": readers, "same": logs.requests is requests,
                  "live": [core.ReportClient is ReportClient, core.SectionHandler is SectionHandler],
                  "base": BaseResultsParser.__module__, "table": list(parser.FILE2PARSER)[-1]}}))
"""


def test_packages_for_rare_paths_are_imported_when_first_read(tmp_path):
    paths = [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    proc = subprocess.run([sys.executable, "-c", LAZY_PROBE.format(paths=paths)],
                          capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    out = json.loads(proc.stdout.strip().splitlines()[-1])
    assert out == {"before": [], "readers": False, "same": True, "live": [True, True],
                   "base": "torvane.log.commands.parser._base_reader_core", "table": "TaskLog.Task-1"}
    # A package that is not installed still fails the import of the module.
    missing = probe(tmp_path, setup="sys.modules['requests'] = None")
    assert missing == {"error": "ModuleNotFoundError", "args": ["No module named 'requests'"]}
