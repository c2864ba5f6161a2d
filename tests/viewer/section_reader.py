"""A results reader for the end-to-end tests, loaded into a real `logs view` process.

It reads the example's results report from "viewer_test_results.json" and fills a results
record with tasks and sections whose logs are slices of the example task log, so that section
logs and device command executions can be checked through the real archive, results model and
server while no reader of the framework's own report is built. Importing this module puts the
reader first in the reader table.
"""

import json
import pathlib

from torvane.log.commands.parser import FILE2PARSER, BaseResultsParser

REPORT = "viewer_test_results.json"


class SectionReader(BaseResultsParser):
    async def parse(self):
        report = json.loads((pathlib.Path(self.archive.dir) / REPORT).read_text())["report"]
        scripts = []
        for task in report["tasks"]:
            sections = []
            self._walk(task, None, sections)
            scripts.append({
                "meta": {"task_id": task["id"], "name": task["name"] + ".py", "path": ""},
                "sections": sections,
                "summary": {"pass": task["summary"]["passed"], "fail": task["summary"]["failed"],
                            "total_tasks": task["summary"]["total"], "applicable_tasks": task["summary"]["total"]},
            })
        self.results["meta"] = {
            "suite_name": report["name"], "result_id": report["id"], "result_format": "viewertest",
            "submitter": report["submitter"], "testbed": "", "run_time": report["runtime"],
            "start_time": report["starttime"], "stop_time": report["stoptime"], "kelm_tree": "",
            "exec_host": report["host"], "archive_location": str(self.archive.file), "job": report["name"],
            "related_id": self.related_id, "component": self.component, "branch": self.branch,
            "created_by": self.created_by, "meta_info": self.meta_info,
        }
        self.results["scripts"] = scripts
        self.results["summary"] = {"pass": report["summary"]["passed"], "fail": report["summary"]["failed"],
                                   "total_tasks": report["summary"]["total"], "applicable_tasks": report["summary"]["total"]}
        return super().parse()

    def _walk(self, element, parent, out):
        self._sequence_number += 1
        record = {
            "id": str(self._sequence_number),
            "sequence_number": self._sequence_number,
            "parent_id": parent["id"] if parent else None,
            "parents": parent["parents"] + [parent["sequence_number"]] if parent else [],
            "section_id": element["id"],
            "section_name": element["name"],
            "section_type": element.get("type", "testscript").lower() if parent else "testscript",
            "result": element["result"]["value"],
            "log_file": element["logs"]["file"],
            "log_start": element["logs"]["begin"],
            "log_size": element["logs"]["size"],
        }
        out.append(record)
        for child in element.get("sections", []):
            self._walk(child, record, out)


_rest = list(FILE2PARSER.items())
FILE2PARSER.clear()
FILE2PARSER[REPORT] = SectionReader
FILE2PARSER.update(_rest)
