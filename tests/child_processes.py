"""Child processes a test may leave behind, read from /proc."""

import os


def tail_children():
    """Process ids of this process's `tail` children, zombies included."""
    me = os.getpid()
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        comm = stat[stat.index("(") + 1 : stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2 :].split()
        if comm == "tail" and int(fields[1]) == me:
            found.append(int(pid))
    return found
