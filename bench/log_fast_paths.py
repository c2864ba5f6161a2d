"""Runs a logging benchmark both ways: with the log line's native fast paths on, then again in a
fresh process with them off (TORVANE_LOG_FAST_PATHS=0 is read when the module is imported), so
that the plain path's honest figures print beside the fast ones."""

import os
import subprocess
import sys

from torvane.log import threnn


def both_ways(main, script):
    print("-- fast paths %s --" % ("on" if threnn.FAST_PATHS else "off"), flush=True)
    main()
    if threnn.FAST_PATHS:
        env = dict(os.environ, TORVANE_LOG_FAST_PATHS="0")
        subprocess.run([sys.executable, os.path.abspath(script)], env=env, check=True)
