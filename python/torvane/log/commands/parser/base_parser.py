"""The base of every results reader, for the reader modules.

The classes live in the compiled module ``_base_reader_core``; readers import them from here.
"""

from torvane.log.commands.parser._base_reader_core import (
    BaseResultsParser,
    LogExecute,
    LogSection,
    Pattern,
)

__all__ = ["BaseResultsParser", "LogExecute", "LogSection", "Pattern"]
