"""`./run view` starts at once on a checkout that is set up, installing only what the viewer
needs when something changed; `./run test` installs the test extras."""

import os
import pathlib
import shutil
import subprocess
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture
def checkout(tmp_path):
    """A copy of ./run beside a few sources, with a .venv whose python only records its calls."""
    co = tmp_path / "co"
    for name in ("src/a.cpp", "python/b.py", "CMakeLists.txt", "pyproject.toml", "examples/view.py"):
        (co / name).parent.mkdir(parents=True, exist_ok=True)
        (co / name).write_text("")
    shutil.copy(ROOT / "run", co / "run")
    calls = tmp_path / "calls"
    python = co / ".venv" / "bin" / "python"
    python.parent.mkdir(parents=True)
    python.write_text(f'#!/bin/sh\necho "$*" >> "{calls}"\n')
    python.chmod(0o755)
    # The script installs the system tools it finds missing through apt (with sudo when not
    # root): stand-ins take those calls, so that a machine without some tool (a fresh test root
    # without a browser, say) is not changed by the tests, nor are they held by the download.
    tools = tmp_path / "tools"
    tools.mkdir()
    for name, body in (("apt-get", f'echo "apt-get $*" >> "{tmp_path / "apt"}"'), ("sudo", 'exec "$@"')):
        (tools / name).write_text(f"#!/bin/sh\n{body}\n")
        (tools / name).chmod(0o755)
    env = dict(os.environ, PATH=f"{tools}{os.pathsep}{os.environ.get('PATH', os.defpath)}")

    def run(*args):
        calls.write_text("")
        done = subprocess.run(["bash", str(co / "run"), *args], capture_output=True, text=True, timeout=60,
                              env=env)
        made = calls.read_text().splitlines()
        return done.returncode, [line.replace(str(co), "") for line in made]

    return co, run


def test_view_installs_the_viewer_once_and_then_starts_at_once(checkout):
    co, run = checkout
    assert run("view", "--port", "8080") == (0, ["-m pip install -q .[examples]", "/examples/view.py --port 8080"])
    assert run("view") == (0, ["/examples/view.py"])
    # A source changed since the package was installed: installed again.
    earlier = time.time() - 10
    os.utime(co / ".venv" / ".torvane-installed", (earlier, earlier))
    assert run("view") == (0, ["-m pip install -q .[examples]", "/examples/view.py"])
    # Files that builds and runs leave in the tree do not count.
    (co / "python" / "__pycache__").mkdir()
    for name in ("python/__pycache__/b.cpython-311.pyc", "python/m.cpython-311-x86_64-linux-gnu.so"):
        (co / name).write_text("")
        os.utime(co / name, (earlier + 20, earlier + 20))
    assert run("view") == (0, ["/examples/view.py"])


def test_test_installs_the_test_extras(checkout):
    co, run = checkout
    code, calls = run("test")  # stops at the build, which this checkout cannot do
    assert [c for c in calls if c.startswith("-m pip install") and c.endswith(" .[test]")] and code != 0
