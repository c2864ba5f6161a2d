"""The configuration stand-in: dotted keys from a YAML file and the environment."""

import pytest

from torvane.configuration import Configuration, ConfigurationError


@pytest.fixture
def config_file(tmp_path):
    path = tmp_path / "torvane.yaml"
    path.write_text(
        "logs:\n  server:\n    host: 0.0.0.0\n  server.port: 8080\n  browser: firefox --new-window\n"
        "oberan:\n  runinfo.archive: /runs/archive\n  runinfo:\n    directory: /runs/runinfo\n"
    )
    return path


def test_dotted_keys_nested_or_flat(config_file):
    cfg = Configuration(path=config_file, environ={})
    assert cfg.get("logs.server.host", "localhost") == "0.0.0.0"
    assert cfg.get("logs.server.port", 0) == 8080
    assert cfg.get("logs.browser") == "firefox --new-window"
    assert cfg.get("logs.missing") is None and cfg.get("logs.missing", 3) == 3
    section = cfg.get("oberan", {})
    assert section.get("runinfo.archive") == "/runs/archive"
    assert section.get("runinfo.directory") == "/runs/runinfo"
    assert section.get("runinfo.nothing") is None


def test_environment_wins_and_fills_sections(config_file):
    env = {"TORVANE__LOGS__SERVER__PORT": "9000", "torvane__oberan__runinfo__directory": "/elsewhere",
           "TORVANE__NEW__SECTION__KEY": "v"}
    cfg = Configuration(path=config_file, environ=env)
    assert cfg.get("logs.server.port", 0) == "9000"
    assert cfg.get("oberan", {}).get("runinfo.directory") == "/elsewhere"
    assert cfg.get("oberan", {}).get("runinfo.archive") == "/runs/archive"
    assert cfg.get("new.section", {}).get("key") == "v"


def test_file_named_by_environment_and_reloaded(tmp_path):
    path = tmp_path / "c.yaml"
    cfg = Configuration(environ={"TORVANE_CONFIG": str(path)})
    assert cfg.get("logs.browser") is None  # no file: nothing configured
    path.write_text("logs: {browser: a}\n")
    assert cfg.get("logs.browser") == "a"
    path.write_text("logs: {browser: bb}\n")
    import os

    os.utime(path, ns=(1, 2_000_000_000_000_000_000))
    assert cfg.get("logs.browser") == "bb"


BAD_FILES = [
    (b": : bad yaml [\n", "does not parse: while parsing a block mapping, expected <block end>, "
                         "but found ':' (line 1, column 1)"),
    (b"logs:\n  port: 1\n bad: [\n", "does not parse: "),
    (b"- a\n- b\n", "does not hold a mapping"),
    (b"just text\n", "does not hold a mapping"),
    # Values that read as false are no mapping either: only an empty file is an empty one.
    (b"false\n", "does not hold a mapping"),
    (b"[]\n", "does not hold a mapping"),
    (b"logs: caf\xe9\n", "cannot be read: 'utf-8' codec can't decode byte 0xe9"),
]


@pytest.mark.parametrize("content, problem", BAD_FILES)
def test_a_file_that_gives_no_configuration_is_one_line_naming_it(tmp_path, content, problem):
    path = tmp_path / "c.yaml"
    path.write_bytes(content)
    cfg = Configuration(path=path, environ={})
    with pytest.raises(ConfigurationError) as caught:
        cfg.get("x")
    message = str(caught.value)
    assert isinstance(caught.value, ValueError) and "\n" not in message
    assert message.startswith(f"configuration file {path} {problem}")
    # The environment alone, while the file is set aside.
    with cfg.without_file():
        assert cfg.get("x", 1) == 1
    with pytest.raises(ConfigurationError):
        cfg.get("x")
