"""Workers forked by a fork server made of this process: they get their arguments and
descriptors, end when killed, with the server, or when done; the server holds none of the
process's sockets and ends after its workers once closed."""

import os
import select
import signal
import socket

import pytest

from torvane.log.commands.fork_server import ForkServer, PassedFd, ServerPid


def answer(out, words, parent):
    with os.fdopen(out, "w") as f:
        f.write(f"{words} {parent} {os.getppid()}")


def wait_for(fd, timeout=30):
    poller = select.poll()
    poller.register(fd, select.POLLIN)
    return bool(poller.poll(timeout * 1000))


def read_all(fd):
    with os.fdopen(fd, "rb") as f:
        return f.read().decode()


@pytest.fixture
def forks():
    server = ForkServer("test-forks")
    yield server
    server.close()
    if server._process is not None:
        server._process.kill()
        server._process.join(30)


def test_a_worker_gets_its_arguments_and_descriptors_and_ends(forks):
    read_end, write_end = os.pipe()
    worker = forks.start_worker(answer, (PassedFd(0), "two words", ServerPid()), fds=(write_end,))
    os.close(write_end)  # the worker has its own
    try:
        words, parent, own_parent = read_all(read_end).rsplit(" ", 2)
        assert words == "two words" and int(parent) == int(own_parent) == forks.pid != os.getpid()
        assert wait_for(worker.sentinel) and worker.ended()
    finally:
        worker.close()


@pytest.mark.parametrize("end", ["killed", "server killed", "server closed"])
def test_a_waiting_worker_ends(forks, end):
    hold_r, hold_w = os.pipe()
    worker = forks.start_worker(os.read, (PassedFd(0), 1), fds=(hold_r,))
    os.close(hold_r)
    try:
        assert not wait_for(worker.sentinel, timeout=0.2)
        if end == "killed":
            worker.kill()
        elif end == "server killed":
            forks._process.kill()  # the worker dies with it
        else:
            forks.close()
            # The server waits for its last worker, which ends as usual.
            assert forks._process.is_alive() and not worker.ended()
            os.write(hold_w, b"x")
        assert wait_for(worker.sentinel)
        if end != "killed":
            forks._process.join(30)
            assert forks._process.exitcode is not None
    finally:
        worker.close()
        os.close(hold_w)


def test_the_server_holds_none_of_the_sockets_and_is_made_anew_when_gone(forks):
    ours, peer = socket.socketpair()
    forks.start()
    first = forks.pid
    ours.close()  # the server, made while it was open, let go of it
    peer.settimeout(30)
    assert peer.recv(1) == b""
    peer.close()

    os.kill(first, signal.SIGKILL)
    forks._process.join(30)
    read_end, write_end = os.pipe()
    worker = forks.start_worker(answer, (PassedFd(0), "again", ServerPid()), fds=(write_end,))
    os.close(write_end)
    try:
        assert read_all(read_end).split()[0] == "again" and forks.pid != first
    finally:
        assert wait_for(worker.sentinel)
        worker.close()


def test_a_fork_server_is_made_with_no_collection_when_another_threads_pause_ends_meanwhile(tmp_path):
    """Garbage of this process is never collected in the new server (its finalizers would run
    there), also when the collector, paused by another thread, is switched on just before the
    fork."""
    import gc

    notes, parent = tmp_path / "collected", os.getpid()

    class Noted:
        def __init__(self):
            self.me = self

        def __del__(self):
            with open(notes, "a") as f:
                f.write(f"{os.getpid()}\n")

    ending = []

    def pause_ends():
        if ending and os.getpid() == parent:
            gc.enable()

    os.register_at_fork(before=pause_ends)
    thresholds = gc.get_threshold()
    server = ForkServer("test-forks")
    try:
        gc.disable()  # another thread's pause
        gc.set_threshold(1)  # any allocation starts a collection once the collector is on
        Noted()
        ending.append(True)
        server.start()
        ending.clear()
        gc.set_threshold(*thresholds)
        gc.enable()
        read_end, write_end = os.pipe()  # the server has started, and forked a worker
        worker = server.start_worker(answer, (PassedFd(0), "up", ServerPid()), fds=(write_end,))
        os.close(write_end)
        assert read_all(read_end).split()[0] == "up"
        assert wait_for(worker.sentinel)
        worker.close()
        gc.collect()
        assert notes.read_text().split() == [str(parent)]
    finally:
        ending.clear()
        gc.set_threshold(*thresholds)
        gc.enable()
        server.close()
        if server._process is not None:
            server._process.kill()
            server._process.join(30)
