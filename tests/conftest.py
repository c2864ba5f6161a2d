"""Fixtures shared by every test folder."""

import time

import pytest

from child_processes import tail_children


@pytest.fixture
def no_tail_left():
    """Asserts that the test leaves no `tail` child behind, running or zombie."""
    before = set(tail_children())
    yield
    deadline = time.monotonic() + 3
    while set(tail_children()) - before and time.monotonic() < deadline:
        time.sleep(0.05)
    assert set(tail_children()) - before == set()
