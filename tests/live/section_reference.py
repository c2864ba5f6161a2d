"""A plain-Python SectionHandler: live section records from reporter events and the test-suite
tree, written straight from what the records must hold.

It is the peer of the compiled handler: the parity tests hold the two equal on a table of events
and trees, and the live benchmark times them side by side.
"""

import logging
import traceback

logger = logging.getLogger("section_reference")


class SectionHandler:
    def __init__(self):
        self.tasks = {}

    def parse_section(self, section):
        try:
            parsed = {}
            parsed["event"] = section["event"]
            parsed["id"] = str(section["seq_num"])
            parent = section.get("parent_seq_num")
            parsed["parent_id"] = str(parent) if isinstance(parent, int) else parent
            parsed["section_type"] = section["type"].lower()
            parsed["section_name"] = section["name"]
            parsed["fullid"] = section.get("fullid")
            if parsed["section_type"] == "step":
                parsed["section_name"] = "{} {}".format(section["id"], section["name"])
            if section.get("starttime"):
                parsed["start_time"] = self._process_datetime(section["starttime"])
            parsed["result"] = ""
            if section.get("result") is not None:
                parsed["result"] = str(section["result"].value)
                parsed["result_reason"] = section["result"].reason
                parsed["result_data"] = section["result"].data
            if section.get("stoptime"):
                parsed["stop_time"] = self._process_datetime(section["stoptime"])
                parsed["run_time"] = section["runtime"]
            else:
                parsed["result"] = "running"
            if section.get("xref"):
                parsed["source_file"] = section["xref"].get("file", "")
                parsed["source_line"] = section["xref"].get("line", 0)
            if section.get("logfile"):
                parsed["logfile"] = section["logfile"]
            if parsed["event"] in ("start_task", "stop_task"):
                self.tasks[section["logfile"]] = parsed["id"]
                parsed["log_file"] = section["logfile"]
                parsed["log_start"] = 0
                parsed["log_size"] = -1
            if section.get("logs"):
                parsed["log_file"] = section["logs"]["file"]
                parsed["log_start"] = section["logs"].get("begin", 0)
                parsed["log_size"] = section["logs"].get("size", -1)
                try:
                    parsed["task_id"] = self.tasks[section["logs"]["file"]]
                except Exception:
                    pass
            return parsed
        except Exception as e:
            logger.debug(traceback.format_exc())
            return {"error": str(e), "section": str(section)}

    def parse_testsuite_section(self, section, parent):
        sections = []
        parsed = {}
        parsed["id"] = str(section.seq_num)
        if section.fullid:
            parsed["fullid"] = section.fullid
        parsed["parent_id"] = parent["id"]
        parsed["section_type"] = section.type.lower()
        parsed["section_name"] = section.name
        if parsed["section_type"] == "step":
            parsed["section_name"] = "{} {}".format(section.id, section.name)
        if section.starttime is not None:
            parsed["start_time"] = self._process_datetime(section.starttime)
        parsed["result"] = ""
        if getattr(section, "result", None) is not None:
            parsed["result"] = str(section.result.value)
            parsed["result_reason"] = section.result.reason
            parsed["result_data"] = section.result.data
        if section.stoptime is not None:
            parsed["stop_time"] = self._process_datetime(section.stoptime)
            parsed["run_time"] = section.runtime
        else:
            parsed["result"] = "running"
        if getattr(section, "xref", None) is not None:
            parsed["source_file"] = section.xref.get("file", "")
            parsed["source_line"] = section.xref.get("line", 0)
        if getattr(section, "logfile", None) is not None:
            parsed["logfile"] = section.logfile
        if getattr(section, "logs", None) is not None:
            parsed["log_file"] = section.logs["file"]
            parsed["log_start"] = section.logs.get("begin", 0)
            parsed["log_size"] = section.logs.get("size", -1)
            try:
                parsed["task_id"] = self.tasks[section.logs["file"]]
            except Exception:
                pass
        sections.append(parsed)
        if getattr(section, "processors", None) is not None:
            for key in section.processors:
                for processor in section.processors[key]:
                    sections.extend(self.parse_testsuite_section(processor, parsed))
        if getattr(section, "plugins", None) is not None:
            for key in section.plugins:
                for plugin in section.plugins[key]:
                    plugin.logs = {"file": plugin.logfile, "begin": 0, "size": -1}
                    sections.extend(self.parse_testsuite_section(plugin, parsed))
        for child in getattr(section, "sections", []):
            sections.extend(self.parse_testsuite_section(child, parsed))
        return sections

    def parse_testsuite(self, testsuite):
        sections = []
        if not testsuite:
            return sections
        root = {"id": str(testsuite.seq_num)}
        if testsuite.fullid:
            root["fullid"] = testsuite.fullid
        root["section_name"] = testsuite.name
        root["parent_id"] = None
        root["section_type"] = testsuite.type.lower()
        root["result"] = ""
        if getattr(testsuite, "result", None) is not None:
            root["result"] = str(testsuite.result.value)
            root["result_reason"] = testsuite.result.reason
            root["result_data"] = testsuite.result.data
        if testsuite.starttime is not None:
            root["start_time"] = self._process_datetime(testsuite.starttime)
        if testsuite.stoptime is not None:
            root["stop_time"] = self._process_datetime(testsuite.stoptime)
            root["run_time"] = testsuite.runtime
        else:
            root["result"] = "running"
        sections.append(root)
        for task in testsuite.tasks:
            self.tasks[task.logfile] = task.seq_num
            task.logs = {"file": task.logfile, "begin": 0, "size": -1}
            sections.extend(self.parse_testsuite_section(task, root))
        return sections

    @staticmethod
    def _process_datetime(dt):
        if not dt:
            return None
        return dt.strftime("%Y-%m-%dT%H:%M:%S")
