"""An error raised while a compiled module initialises reaches the importer as itself."""

import subprocess
import sys

import pytest

LOGGING_WITHOUT_ENTRY = """
import torvane.log.commands.settings as settings
settings.LOGGING = {"version": 1, "disable_existing_loggers": False, "loggers": {}}
"""
BLOCKED_DEPENDENCY = """
import sys
sys.modules["torvane.utils.utils"] = None
"""


@pytest.mark.parametrize(
    "setup, module, error, text",
    [
        (LOGGING_WITHOUT_ENTRY, "torvane.log.commands.logs", "KeyError", "'torvane.log.commands'"),
        (BLOCKED_DEPENDENCY, "torvane.log.threnn", "ModuleNotFoundError",
         "import of torvane.utils.utils halted; None in sys.modules"),
    ],
)
def test_the_importer_gets_the_error_itself(tmp_path, setup, module, error, text):
    script = setup + f"""
try:
    import {module}
except BaseException as e:
    print(type(e).__name__, e, sep="|")
    print(module := sys.modules.get({module!r}))
"""
    out = subprocess.run([sys.executable, "-c", "import sys\n" + script], capture_output=True,
                         text=True, cwd=tmp_path, timeout=60)
    assert out.returncode == 0, out.stderr
    raised, left = out.stdout.splitlines()[-2:]
    assert raised == f"{error}|{text}"
    assert left == "None"  # a failed import leaves no half-made module behind
