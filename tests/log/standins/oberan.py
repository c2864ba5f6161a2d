"""Test stand-in for the job runner's package ``torvane.oberan``.

The task-log finalizer only touches ``runtime.reporter.client.update_logfile_data`` when the
runner is loaded. The finalizer runs in a forked child at its exit, so the calls are written, as
JSON lines, to the file named by ``TORVANE_TEST_OBERAN_CALLS``, where the parent test reads them.
With ``TORVANE_TEST_OBERAN_FAIL`` set the call raises, as a reporter that lost its job would.
"""

import json
import os


class _Client:
    def update_logfile_data(self, **kwargs):
        if os.environ.get("TORVANE_TEST_OBERAN_FAIL"):
            raise ConnectionError("reporter went away")
        with open(os.environ["TORVANE_TEST_OBERAN_CALLS"], "a") as calls:
            calls.write(json.dumps({"keys": list(kwargs), "values": kwargs}) + "\n")


class _Reporter:
    client = _Client()


class runtime:
    reporter = _Reporter()
