"""`./run view` starts at once on a checkout that is set up, installing only what the viewer
needs when something changed; `./run test` installs the test extras."""

import os
import pathlib
import shutil
import subprocess
import sys
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture
def checkout(tmp_path):
    """A copy of ./run beside a few sources, with a .venv whose python only records its calls."""
    co = tmp_path / "co"
    for name in ("src/a.cpp", "python/b.py", "CMakeLists.txt", "examples/view.py"):
        (co / name).parent.mkdir(parents=True, exist_ok=True)
        (co / name).write_text("")
    shutil.copy(ROOT / "pyproject.toml", co / "pyproject.toml")
    shutil.copy(ROOT / "run", co / "run")
    calls = tmp_path / "calls"
    python = co / ".venv" / "bin" / "python"
    python.parent.mkdir(parents=True)
    # Asked whether something is installed (`-c` code), it says no, but it reads pyproject.toml
    # as Python does; the build tools' install leaves a cmake that fails, as the build of this
    # checkout would.
    python.write_text(f"""#!/bin/sh
echo "$*" >> "{calls}"
case "$*" in
  "-m pip install"*" cmake "*) printf '#!/bin/sh\\nexit 3\\n' > "{python.parent}/cmake"
                                chmod +x "{python.parent}/cmake"; touch "{python.parent}/ninja";
                                chmod +x "{python.parent}/ninja";;
  -c*import*metadata*) exit 1;;
  -c*tomllib*) exec "{sys.executable}" "$@";;
  -c*) exit 1;;
esac
""")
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


def test_test_asan_after_view_installs_what_it_lacks(checkout):
    co, run = checkout
    assert run("view")[0] == 0  # the package and the viewer's needs, and the install stamp
    code, calls = run("test-asan")
    # The build tools and the test requirements, the package's own dependencies among them
    # (and not the package: the sanitized build is what runs); then the build starts.
    installs = [c.split()[3:] for c in calls if c.startswith("-m pip install -q")]
    assert code == 3 and len(installs) == 2, (code, calls)
    assert [name for name in installs[0] if "cmake" in name] == ["cmake"]
    assert {"pytest-xdist", "aiohttp>=3.8,<4", "PyYAML"} <= set(installs[1])
    # In the other order too: the package is installed for the viewer.
    (co / ".venv" / ".torvane-installed").unlink()
    assert run("test-asan")[0] == 3
    assert run("view")[1][0] == "-m pip install -q .[examples]"
