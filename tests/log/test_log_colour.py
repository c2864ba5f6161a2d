import enum
import logging

import pytest

from torvane.log import colour, threnn
from torvane.log.colour import BgColour, FgColour, Palette, Style

# Each test says in its id which way the lines went: natively, or the plain way only.
pytestmark = pytest.mark.usefixtures("line_path")

ESC = "\x1b"
RESET = ESC + "[0m" + ESC + "[39m"


# --- palette


def test_members_are_plain_objects_with_escape_values():
    assert Style._member_type_ is object
    assert [m.name for m in Style] == ["BOLD", "LIGHT", "RESET"]
    assert Style.RESET.value == RESET and len(Style.RESET.value) == 9
    assert [m.name for m in FgColour][0] == "BLACK" and list(FgColour)[-1].name == "BRIGHT_WHITE"
    assert [m.value for m in FgColour] == [ESC + "[%dm" % c for c in [*range(30, 38), *range(90, 98)]]
    assert [m.value for m in BgColour] == [ESC + "[%dm" % c for c in [*range(40, 48), *range(100, 108)]]
    assert FgColour.RED is not BgColour.RED and FgColour.RED.value != BgColour.RED.value
    assert FgColour.RED != FgColour.RED.value and bool(FgColour.BLACK)
    assert isinstance(FgColour.RED, Palette) and isinstance(FgColour.RED, enum.Enum)
    assert FgColour.__module__ == "torvane.log.colour"


def test_apply_mix_paint():
    assert FgColour.CYAN.apply("x") == FgColour.CYAN.apply(msg="x") == ESC + "[36mx" + RESET
    assert BgColour.WHITE.apply("x") == ESC + "[47mx" + RESET
    assert Palette.mix() == "" and FgColour.mix(None, FgColour.RED, None) == ESC + "[31m"
    assert Style.mix(FgColour.RED, BgColour.BLUE, "") == ESC + "[31m" + ESC + "[44m"
    x = "text"
    assert Palette.paint(x) is x and Palette.paint(x, None, None) is x and FgColour.paint(msg=x) is x
    assert Palette.paint(3) == 3  # returned as is, never converted
    assert Style.paint("", Style.BOLD) == ESC + "[1m" + RESET
    assert Palette.paint("m", Style.BOLD, FgColour.RED) == ESC + "[1m" + ESC + "[31mm" + RESET
    assert Palette.paint("m", None, BgColour.BLUE, None) == ESC + "[44mm" + RESET
    # nothing merged or dropped: two foregrounds both appear, in argument order
    assert Palette.paint("m", FgColour.RED, FgColour.BLUE) == ESC + "[31m" + ESC + "[34mm" + RESET
    assert Palette.mix.__doc__.strip() == "mixes multiple colors together and return one color code"


def test_paint_uses_the_mix_of_the_class_it_is_called_on():
    class Loud(Palette):
        @classmethod
        def mix(cls, *colours):
            return "<mix>"

    assert Loud.paint("m", FgColour.RED) == "<mix>m" + RESET


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda: FgColour.RED.apply(3), TypeError),
        (lambda: Palette.paint(3, FgColour.RED), TypeError),
        (lambda: Palette.mix("red"), AttributeError),
        (lambda: Palette.paint("m", "red"), AttributeError),
        (lambda: Palette.apply(object(), "m"), AttributeError),
        (lambda: Palette.paint("m", msg="n"), TypeError),
        (lambda: Palette.mix(colours=FgColour.RED), TypeError),
    ],
)
def test_palette_errors_reach_the_caller(call, error):
    with pytest.raises(error):
        call()


# --- colouring formatters


def record(level=logging.INFO, msg="m", **hints):
    r = logging.LogRecord("torvane.test", level, "f.py", 1, msg, (), None)
    r.__dict__.update(hints)
    return r


def coloured(r):
    f = colour.ColouredLogLevelFormatter("%(coloured_message)s")
    return f.format(r)


@pytest.mark.parametrize(
    "level, hints, expected",
    [
        (logging.INFO, {}, "m"),
        (25, {}, "m"),
        (0, {}, "m"),
        (logging.DEBUG, {}, ESC + "[36mm" + RESET),
        (logging.WARNING, {}, ESC + "[33mm" + RESET),
        (logging.ERROR, {}, ESC + "[31mm" + RESET),
        (logging.CRITICAL, {}, ESC + "[1m" + ESC + "[31mm" + RESET),
        (logging.ERROR, {"colour": "green"}, ESC + "[32mm" + RESET),
        (logging.ERROR, {"bg_colour": "white"}, ESC + "[47mm" + RESET),
        (logging.INFO, {"style": "bold", "colour": "red"}, ESC + "[31m" + ESC + "[1mm" + RESET),
        (logging.INFO, {"colour": "Red"}, ESC + "[31mm" + RESET),
        (logging.INFO, {"colour": "RED"}, ESC + "[31mm" + RESET),
        (logging.INFO, {"colour": "bright_red"}, ESC + "[91mm" + RESET),
        (logging.INFO, {"bg_colour": "bright_red"}, ESC + "[101mm" + RESET),
        (logging.WARNING, {"colour": "purple"}, ESC + "[33mm" + RESET),
        (logging.WARNING, {"colour": "null"}, ESC + "[33mm" + RESET),
        (logging.WARNING, {"colour": "bold"}, ESC + "[33mm" + RESET),
        (logging.WARNING, {"style": "red"}, ESC + "[33mm" + RESET),
        (logging.INFO, {"colour": "apply"}, "m"),
    ],
)
def test_colour_by_hint_or_level(level, hints, expected):
    r = record(level, **hints)
    assert coloured(r) == expected
    assert r.coloured_message == expected


def test_a_replaced_paint_is_called_also_without_hints(monkeypatch):
    monkeypatch.setattr(Palette, "paint", classmethod(lambda cls, msg, *colours: "<%s>" % msg))
    assert coloured(record()) == "<m>"
    assert coloured(record(logging.ERROR)) == ESC + "[31mm" + RESET


def test_hint_that_is_not_text_fails():
    with pytest.raises(AttributeError):
        coloured(record(colour=None))


def test_apply_colour_results_and_overrides():
    r = record(logging.ERROR, colour="green")
    r.message = "m"
    assert colour.ColourizingFormatter()._apply_colour(record=r) is True
    assert colour.ColouredLogLevelFormatter("%(coloured_message)s").formatMessage(record=r) == (
        ESC + "[32mm" + RESET)
    r = record(logging.ERROR)
    r.message = "m"
    assert colour.ColourizingFormatter()._apply_colour(r) is False
    assert r.coloured_message == "m"

    class Own(colour.ColouredLogLevelFormatter):
        LEVEL_MAP = {logging.INFO: lambda m: "<%s>" % m}

    assert Own("%(coloured_message)s").format(record()) == "<m>"

    class Hook(colour.ColourizingFormatter):
        def _apply_colour(self, r):
            r.coloured_message = "hooked"

    assert Hook("%(coloured_message)s").format(record()) == "hooked"


def test_format_message_needs_a_prepared_record():
    with pytest.raises(AttributeError):
        colour.ColourizingFormatter().formatMessage(record())


def test_coloured_line_formatters_shape():
    names = lambda c: [k.__name__ for k in c.__mro__]
    assert names(threnn.ColouredScreenFormatter) == [
        "ColouredScreenFormatter", "ColouredLogLevelFormatter", "ColourizingFormatter",
        "ScreenFormatter", "ThrennLogFormatter", "Formatter", "object"]
    assert names(threnn.ColouredTaskLogFormatter) == [
        "ColouredTaskLogFormatter", "ColouredLogLevelFormatter", "ColourizingFormatter",
        "TaskLogFormatter", "ScreenFormatter", "ThrennLogFormatter", "Formatter", "object"]
    for cls in (colour.ColourizingFormatter, colour.ColouredLogLevelFormatter,
                threnn.ColouredScreenFormatter, threnn.ColouredTaskLogFormatter):
        assert "__init__" not in vars(cls)
    assert threnn.ColouredLogLevelFormatter is colour.ColouredLogLevelFormatter


def test_coloured_lines_match_plain_lines_and_colour_each_line():
    log = logging.getLogger("torvane.test")
    plain, col = threnn.TaskLogFormatter(), threnn.ColouredTaskLogFormatter()
    r = log.makeRecord("torvane.test", logging.INFO, "f.py", 1, "starting", (), None)
    assert col.format(r) == plain.format(r)
    r = log.makeRecord("torvane.test", logging.CRITICAL, "f.py", 1, "a\nb\nc", (), None)
    lines = col.format(r).split("\n")
    plain_lines = plain.format(r).split("\n")
    assert len(lines) == 3
    for line, bare, text in zip(lines, plain_lines, "abc"):
        head = bare[: -len(text)]
        assert line == head + ESC + "[1m" + ESC + "[31m" + text + RESET
    screen = threnn.ColouredScreenFormatter().format(r).split("\n")
    assert all(l.endswith(RESET) and ": %TEST-CRITICAL: " + ESC in l for l in screen)


def test_coloured_line_formatters_use_overrides():
    log = logging.getLogger("torvane.test")
    r = log.makeRecord("torvane.test", logging.INFO, "f.py", 1, "a\nb", (), None)

    class Own(threnn.ColouredTaskLogFormatter):
        LEVEL_MAP = {logging.INFO: lambda m: "<%s>" % m}

    assert [l.split(": ")[-1] for l in Own().format(r).split("\n")] == ["<a>", "<b>"]

    class Hook(threnn.ColouredScreenFormatter):
        def _apply_colour(self, part):
            part.coloured_message = "hooked " + part.message

    assert [l.split(": ")[-1] for l in Hook().format(r).split("\n")] == ["hooked a", "hooked b"]
    hinted = log.makeRecord("torvane.test", logging.ERROR, "f.py", 1, "x\ny", (), None,
                            extra={"colour": "green"})
    lines = threnn.ColouredScreenFormatter().format(hinted).split("\n")
    assert [l.split(": ")[-1] for l in lines] == [ESC + "[32m" + t + RESET for t in "xy"]


def test_many_formats_in_one_process():
    r = logging.getLogger("torvane.test").makeRecord("torvane.test", 20, "f", 1, "m", (), None)
    for i in range(100):
        fmt = "%%(message)s-%d" % i
        assert threnn.ThrennLogFormatter(fmt).format(r) == "m-%d" % i
