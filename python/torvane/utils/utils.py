"""Stand-in for the framework's ``torvane.utils.utils``.

``get_time(seconds)`` turns seconds since the epoch into the date-time that log time stamps
show. The framework lets a run choose its time zone; this stand-in uses local time, which is
what a run without that setting shows.
"""

import datetime


def get_time(seconds):
    """Seconds since the epoch (float) to a local ``datetime`` (offers ``timetuple()``)."""
    return datetime.datetime.fromtimestamp(seconds)
