"""Helpers shared by the task-log tests (kept out of conftest.py, which every test area has)."""

import logging
import multiprocessing

FORK = multiprocessing.get_context("fork")


def run_child(target, *args):
    """Runs `target` in a child forked by multiprocessing and fails on a non-zero exit."""
    p = FORK.Process(target=target, args=args)
    p.start()
    p.join(60)
    assert p.exitcode == 0, p.exitcode
    return p.pid


def plain_handle(h, record):
    """Handler.handle and StreamHandler.emit as the framework runs them, step by step in Python."""
    h.emit = lambda r: logging.StreamHandler.emit(h, r)
    try:
        return logging.Handler.handle(h, record)
    finally:
        del h.emit
