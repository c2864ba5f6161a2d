"""Results readers and the reader table ``FILE2PARSER``.

``FILE2PARSER`` maps a report file name to the reader class that reads it; the archive tries
the readers in this order and keeps the first whose ``parse()`` succeeds. A reader whose
module is not built into this installation is simply absent from the table.
"""

import importlib
import importlib.util

# (report file name, reader module, reader class), in the order the archive tries them.
_READERS = (
    ("results.json", "yaml_reader", "YamlResultParser"),
    ("results.yaml", "yaml_reader", "YamlResultParser"),
    ("CleanResultsDetails.yaml", "scourel_reader", "ScourelReader"),
    ("xunit.xml", "xunit_reader", "XunitReader"),
    ("ResultsDetails.xml", "xml_reader", "LedraXMLResultParser"),
    ("output.xml", "robot_reader", "RobotReader"),
    # The raw reader comes last, under the first task log, which every run of the framework
    # writes and so every run archive carries at its top level.
    ("TaskLog.Task-1", "raw_reader", "RawReader"),
)


def _reader_table():
    table = {}
    for file_name, module, cls in _READERS:
        name = f"{__name__}.{module}"
        # Only an absent module is skipped: a reader that fails to import is an error.
        if importlib.util.find_spec(name) is None:
            continue
        table[file_name] = getattr(importlib.import_module(name), cls)
    return table


def __getattr__(name):
    # Both are made when first read (the table by the archive, at its first parse): importing
    # the results model and every reader costs the viewer's start-up more than the rest of the
    # package, and the live view's section records, which live in this package, need neither.
    global BaseResultsParser, FILE2PARSER
    if name == "BaseResultsParser":
        from torvane.log.commands.parser.base_parser import BaseResultsParser

        return BaseResultsParser
    if name == "FILE2PARSER":
        FILE2PARSER = _reader_table()
        return FILE2PARSER
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


__all__ = ["BaseResultsParser", "FILE2PARSER"]
