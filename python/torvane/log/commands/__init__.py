"""The ``logs`` command, the archive access and the viewer server."""
