"""Opens the log viewer on the example archives: what `./run view` runs.

Builds the example archives into build/examples/archive, points the user archive area there (so
the viewer's run list shows all of them), and runs `torvane logs view <newest example>`. Extra
arguments go to `logs view`, for instance `./run view --no-browser --port 8080`. Stop it with
Ctrl-C.
"""

import os
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from make_examples import build_examples  # noqa: E402


def main(argv):
    target = HERE.parent / "build" / "examples"
    archives = build_examples(target)
    # Before the viewer's modules load: the settings read the run areas from the environment.
    os.environ["TORVANE_USER_ARCHIVES"] = str(target)
    from torvane.cli.main import main as torvane

    return torvane(["logs", "view", str(archives[-1]), *argv])


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
