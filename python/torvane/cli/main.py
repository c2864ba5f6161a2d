"""Stand-in for the framework's command-line tool: the ``torvane`` console command.

It knows the commands of this distribution (today only ``logs``), builds one argparse parser
with a sub-parser per command, and calls ``run(args)`` on the subcommand that the command line
names. An error raised by ``run`` is reported on standard error as one line and gives exit
status 1; Ctrl-C gives 130. A configuration file that gives no configuration is reported so as
well, with exit status 2, whatever the command line asks (a help page is still printed).
"""

import argparse
import importlib
import sys

from torvane.cli.base import _HelpFormatter
from torvane.configuration import ConfigurationError, configuration

# (module, class) of each command, in the order ``torvane --help`` lists them.
COMMANDS = [
    ("torvane.log.commands.logs", "LogsCommand"),
]


def build_parser(prog="torvane"):
    parser = argparse.ArgumentParser(
        prog=prog,
        description="torvane test framework command-line tool",
        formatter_class=_HelpFormatter,
    )
    subparsers = parser.add_subparsers(title="commands", metavar="<command>")
    commands = []
    for module, cls in COMMANDS:
        command = getattr(importlib.import_module(module), cls)
        commands.append(command(subparsers, prog))
    return parser, commands


def main(argv=None):
    try:
        parser, _ = build_parser()
    except ConfigurationError as exc:
        return _bad_configuration(exc, argv)
    args = parser.parse_args(argv)
    subcommand = getattr(args, "_subcommand", None)
    if subcommand is None:
        parser.print_help()
        return 2
    try:
        subcommand.run(args)
    except KeyboardInterrupt:
        return 130
    except ConfigurationError as exc:
        print(f"Error: {exc}", file=sys.stderr)
        return 2
    except Exception as exc:  # one line for the user, not a traceback
        print(f"Error: {type(exc).__name__}: {exc}", file=sys.stderr)
        return 1
    return 0


def _bad_configuration(error, argv):
    """Exit status 2 with the configuration's error in one line. The command line is parsed
    still, by parsers made without the file's values, so that a help page asked for is shown
    (and a wrong command line said so)."""
    print(f"Error: {error}", file=sys.stderr)
    with configuration.without_file():
        parser, _ = build_parser()
    try:
        parser.parse_args(argv)
    except SystemExit:
        pass
    return 2


if __name__ == "__main__":
    sys.exit(main())
