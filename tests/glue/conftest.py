"""The test-only module is imported from TORVANE_TEST_MODULES_DIR when that is set (a sanitizer
build keeps its own there), else from this folder."""

import os
import sys

if os.environ.get("TORVANE_TEST_MODULES_DIR"):
    sys.path.insert(0, os.environ["TORVANE_TEST_MODULES_DIR"])
