"""A straightforward pure-Python execution scan, line by line with ``re``.

It is the peer of the native scan: the parity tests hold the two equal on tricky input, and the
benchmark times them side by side.
"""

import re
import uuid

PATTERN_COMMAND = re.compile(
    r"^\+\+\+ (?P<device>\S+).*\: (?P<execute_type>(executing|execute|configure)) command "
    r"\'(?P<title>[\s\S]+?)\' \+\+\+$"
)
PATTERN_CONFIG_PING = re.compile(r"^\+\+\+ (?P<device>\S+).*?\: (?P<execute_type>(config|ping)) \+\+\+$")
PATTERN_PING_IP = re.compile(r"^Target IP address: (?P<ip>[\d\.]+)$")
TYPES = {"executing": "execute", "configure": "config"}


def read_section_lines(path, log_start=0, log_size=-1):
    with open(path, "r", newline="\n") as f:
        f.seek(log_start)
        return f.readlines(log_size)


def has_line_prefix(host, line):
    return host in line and len(line.split(": ")) > 4


def get_time(line):
    try:
        return line.split(": ")[2].split("T")[1]
    except Exception:
        return None


def scan(lines, host, logfile):
    """Returns the executions as dicts: the record keys plus start_line, end_line, stop_time."""
    host = host if isinstance(host, str) else ""
    result = []
    current = None
    for line_no, raw in enumerate(lines):
        line = raw.strip()
        if current is not None and has_line_prefix(host, line):
            current["end_line"] = line_no
            current["stop_time"] = get_time(line)
            if "title" not in current:
                n = line_no - current["start_line"]
                if n <= 10:
                    current["logs"] = "".join(lines[current["start_line"] : line_no]).rstrip()
                else:
                    start = current["start_line"]
                    current["logs"] = "".join(lines[start : start + 10]) + "(truncate)"
            result.append(current)
            current = None
        if current is not None and current["execute_type"] == "ping" and "title" not in current:
            m = PATTERN_PING_IP.match(line)
            if m:
                current["title"] = m.group("ip")
            continue
        if "+++" in line and has_line_prefix(host, line):
            message = line[line.find("]: ") + 3 :]
            m = PATTERN_CONFIG_PING.match(message) or PATTERN_COMMAND.match(message)
            if m:
                groups = m.groupdict()
                current = {
                    "execute_id": str(uuid.uuid3(uuid.NAMESPACE_X500, logfile + str(line_no))),
                    "start_line": line_no,
                    "start_time": get_time(line),
                    **groups,
                }
                current["execute_type"] = TYPES.get(current["execute_type"], current["execute_type"])
    return result


def to_json(execution):
    keys = ("execute_id", "title", "execute_type", "device", "start_time", "logs")
    return {k: execution[k] for k in keys if k in execution}


def all_executions(path, host, log_start=0, log_size=-1):
    return [to_json(e) for e in scan(read_section_lines(path, log_start, log_size), host, path)]
