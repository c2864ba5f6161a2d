"""Run logs (``threnn``, ``colour``) and the result-archive viewer (``commands``)."""
