"""Stand-in for the framework's command-line base classes (``torvane.cli.base``).

The framework's command-line tool is made of commands; a command with subcommands declares them
as classes in ``SUBCOMMANDS``. Each subcommand owns an argparse parser (``self.parser``) on which
its constructor declares its options, and the tool calls ``run(args)`` on the subcommand that the
command line names, with the namespace that its parser produced.

Class attributes read here: ``name`` (the word on the command line), ``help`` (one-line summary),
``usage`` (optional; ``{prog}`` stands for the program and command words) and ``description``
(optional help-page text whose line breaks and indentation are kept as written).
"""

import argparse


class _HelpFormatter(argparse.RawTextHelpFormatter):
    """Keeps the line breaks that descriptions and option help texts are written with."""


class Subcommand:
    """One subcommand: a parser of its own and a ``run(args)`` body."""

    name = None
    help = None
    usage = None
    description = None

    def __init__(self, subparsers, prog=None):
        """``subparsers`` is the command's argparse sub-parser action; ``prog`` the words that
        lead to this subcommand ("torvane logs view"), used to fill ``{prog}`` in ``usage``."""
        prog = prog or f"{subparsers._prog_prefix} {self.name}"
        usage = self.usage.format(prog=prog) if self.usage else None
        self.parser = subparsers.add_parser(
            self.name,
            help=self.help,
            description=self.description,
            usage=usage,
            prog=prog,
            formatter_class=_HelpFormatter,
        )
        self.parser.set_defaults(_subcommand=self)

    def run(self, args):
        raise NotImplementedError(f"subcommand {self.name!r} has no run()")


class CommandWithSubcommands:
    """A command whose work is done by the subcommands listed in ``SUBCOMMANDS``.

    ``SUBCMDS_ENTRYPOINT``, when non-empty, names an entry-point group whose entries are further
    subcommand classes, loaded after the listed ones.
    """

    name = None
    help = None
    usage = None
    description = None
    SUBCOMMANDS = []
    SUBCMDS_ENTRYPOINT = None

    def __init__(self, subparsers, prog="torvane"):
        self.prog = f"{prog} {self.name}"
        self.parser = subparsers.add_parser(
            self.name,
            help=self.help,
            description=self.description or self.help,
            usage=self.usage.format(prog=self.prog) if self.usage else None,
            prog=self.prog,
            formatter_class=_HelpFormatter,
        )
        self.parser.set_defaults(_subcommand=self)
        sub = self.parser.add_subparsers(title="subcommands", metavar="<subcommand>")
        self.subcommands = [cls(sub, f"{self.prog} {cls.name}") for cls in self._subcommand_classes()]

    def _subcommand_classes(self):
        classes = list(self.SUBCOMMANDS)
        if self.SUBCMDS_ENTRYPOINT:
            # Imported here: it costs more start-up time than the rest of this module.
            import importlib.metadata

            for ep in importlib.metadata.entry_points(group=self.SUBCMDS_ENTRYPOINT):
                classes.append(ep.load())
        return classes

    def run(self, args):
        # The command alone, without a subcommand: show what it offers.
        self.parser.print_help()
