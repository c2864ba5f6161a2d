"""The example runs name their scripts where a lab keeps its suites, not in a developer's tree."""

import json
import zipfile

from .viewer_process import make_examples


def test_example_reports_name_their_scripts_under_srv_suites(tmp_path):
    archives = make_examples.build_examples(tmp_path)
    for path in archives:
        with zipfile.ZipFile(path) as zf:
            for name in zf.namelist():
                assert b"/work/" not in zf.read(name), (path.name, name)
    with zipfile.ZipFile(tmp_path / "archive" / "connectivity.zip") as zf:
        report = json.loads(zf.read("results.json"))["report"]
    assert [task["testscript"] for task in report["tasks"]] == ["/srv/suites/connectivity.py"]
    with zipfile.ZipFile(tmp_path / "archive" / "smoke-xunit.zip") as zf:
        assert b"/srv/suites/test_smoke.py" in zf.read("xunit.xml")
