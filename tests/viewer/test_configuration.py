"""The configuration stand-in: dotted keys from a YAML file and the environment."""

import pytest

from torvane.configuration import Configuration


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


def test_file_that_is_not_a_mapping(tmp_path):
    path = tmp_path / "c.yaml"
    path.write_text("- a\n- b\n")
    with pytest.raises(ValueError, match="does not hold a mapping"):
        Configuration(path=path, environ={}).get("x")
