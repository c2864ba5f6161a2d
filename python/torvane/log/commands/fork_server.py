"""Worker processes forked from a small process of the viewer's, not from the viewer itself.

A fork copies the page tables of the process that forks, on the forking thread: about 40 ms for
every gigabyte it holds. The viewer keeps large parsed runs, and forked each parse worker from
its event loop, which then stood still in proportion to what the viewer held. A ``ForkServer``
is forked from the viewer once, while the viewer is still small, and forks each worker on its
request: a worker's start then costs the same whatever the viewer holds.

The fork server inherits the viewer's state of the moment it is made (its modules, settings and
reader table), and each worker inherits the fork server's. The server dies with the viewer and
each worker with the server (the parent-death signal); the server ends when the viewer closes
it, once its workers have ended.
"""

import atexit
import ctypes
import gc
import multiprocessing
import multiprocessing.util  # its exit handler (joining children) must run after ours
import os
import pickle
import select
import signal
import socket
import stat
import sys
import threading
import traceback
import weakref

_FORK = multiprocessing.get_context("fork")
# A request: its pickle, then the descriptors it passes, the last of them the worker's life line.
_MESSAGE_MAX = 1 << 20
_FDS_MAX = 16


def die_with_parent(parent):
    """The calling process is killed when its parent dies, however it dies; it ends at once
    when the parent (pid `parent`) is gone already."""
    try:
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass
    if os.getppid() != parent:
        os._exit(1)


class PassedFd:
    """Stands, in a worker's arguments, for the descriptor of that position in `fds` of
    ``ForkServer.start_worker``; the worker gets the descriptor's number in its own process."""

    __slots__ = ("index",)

    def __init__(self, index):
        self.index = index

    def __reduce__(self):
        return PassedFd, (self.index,)


class ServerPid:
    """Stands, in a worker's arguments, for the process id of the fork server, its parent."""

    def __reduce__(self):
        return ServerPid, ()


def _readable(fd):
    poller = select.poll()
    poller.register(fd, select.POLLIN)
    return bool(poller.poll(0))


class Worker:
    """A worker started by a fork server. `sentinel` becomes readable when it has ended (its
    life line, which only the worker holds, is closed with it)."""

    def __init__(self, server, serial, sentinel):
        self._server, self._serial, self.sentinel = server, serial, sentinel

    def ended(self):
        return self.sentinel is None or _readable(self.sentinel)

    def kill(self):
        """Asks the fork server to kill the worker: it alone knows whether the worker's process
        id is still the worker's."""
        if not self.ended():
            self._server._send(("kill", self._serial))

    def close(self):
        if self.sentinel is not None:
            os.close(self.sentinel)
            self.sentinel = None


# The viewer's ends of the fork servers' channels, closed when the viewer exits.
_channels = weakref.WeakSet()

# One fork of a fork server at a time: each sets the collector's thresholds aside around it.
_FORKING = threading.Lock()


class ForkServer:
    """Forks workers from a process made of the viewer on the first start (or `start()`).
    `preload()`, when given, runs in the server before it forks any worker: what it imports,
    each worker has from its start."""

    def __init__(self, name="torvane-fork-server", preload=None):
        self.name = name
        self.preload = preload
        self._process = None
        self._channel = None
        self._serial = 0
        self._lock = threading.Lock()

    @property
    def pid(self):
        return self._process.pid if self._process is not None else None

    def start(self):
        """Makes the fork server now, from the process as it is (unless it runs already)."""
        with self._lock:
            self._ensure()

    def _ensure(self):
        if self._channel is not None and self._process.is_alive():
            return
        self._close_channel()
        ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        # The collector is kept from running in the new process before it has moved what it
        # inherits out of reach: freeing the viewer's objects there would run their finalizers,
        # such as an archive's, which removes its cache directory. Its first threshold at 0
        # stops every collection that allocations start, however the collector is switched
        # meanwhile: another thread's pause may end (and switch it on) at any point up to the
        # fork, and nothing of this process sets thresholds but this.
        try:
            with _FORKING:
                thresholds = gc.get_threshold()
                process = _FORK.Process(target=_serve, name=self.name,
                                        args=(theirs, os.getpid(), thresholds, self.preload))
                gc.set_threshold(0)
                try:
                    process.start()
                finally:
                    gc.set_threshold(*thresholds)
        finally:
            theirs.close()
        ours.settimeout(10)
        self._process, self._channel = process, ours
        _channels.add(ours)

    def start_worker(self, target, args, fds=()):
        """Starts `target(*args)` in a new worker, `PassedFd(i)` in `args` standing for
        `fds[i]`; returns its ``Worker``. The descriptors stay the caller's."""
        with self._lock:
            self._ensure()
            life_r, life_w = os.pipe()
            try:
                self._serial += 1
                message = pickle.dumps(("start", self._serial, target, args), protocol=5)
                try:
                    socket.send_fds(self._channel, [message], [*fds, life_w])
                except OSError:
                    # The fork server died: a new one (made of the viewer as it now is).
                    self._close_channel()
                    self._ensure()
                    socket.send_fds(self._channel, [message], [*fds, life_w])
            except BaseException:
                os.close(life_r)
                raise
            finally:
                os.close(life_w)
            return Worker(self, self._serial, life_r)

    def _send(self, request):
        with self._lock:
            if self._channel is None:
                return
            try:
                self._channel.send(pickle.dumps(request, protocol=5))
            except OSError:
                pass  # the server is gone, and its workers with it

    def _close_channel(self):
        if self._channel is not None:
            _channels.discard(self._channel)
            self._channel.close()
            self._channel = None

    def close(self):
        """The fork server ends once the workers it runs have ended."""
        with self._lock:
            self._close_channel()


@atexit.register
def _close_all():
    # Registered after multiprocessing's exit handler, so run before it: that handler waits for
    # the fork servers, which end when their channels are closed.
    for channel in list(_channels):
        channel.close()


# -- the fork server ------------------------------------------------------------------------------


def _close_inherited(keep):
    """The viewer's sockets and pipes (its listening socket, its clients' connections, other
    fork servers' channels, the pipes of its workers and children) are closed: held here, a
    connection that the viewer closes would stay open, a fork server would never see the viewer
    close its channel, and a pipe never show its reader that the writer has ended. Files and
    the standard streams stay open, as a worker forked from the viewer had them."""
    for name in os.listdir("/proc/self/fd"):
        fd = int(name)
        try:
            if fd > 2 and fd != keep and stat.S_IFMT(os.fstat(fd).st_mode) in (stat.S_IFSOCK, stat.S_IFIFO):
                os.close(fd)
        except OSError:
            pass


def _serve(channel, viewer, thresholds, preload=None):
    # What the server holds of the viewer's is out of the collector's reach (see `_ensure`);
    # what it makes of its own is collected as usual.
    gc.freeze()
    gc.set_threshold(*thresholds)
    gc.enable()
    die_with_parent(viewer)
    # The viewer's signal handling is not the server's: a signal would be written to the viewer
    # loop's wake-up pipe. A Ctrl-C in the terminal is the viewer's to handle.
    signal.set_wakeup_fd(-1)
    signal.signal(signal.SIGCHLD, lambda *_: None)
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    _close_inherited(channel.fileno())
    if preload is not None:
        try:
            preload()
        except Exception:
            traceback.print_exc()  # each worker then does without
    wake_r, wake_w = os.pipe()
    os.set_blocking(wake_w, False)
    signal.set_wakeup_fd(wake_w)
    channel.settimeout(None)
    me = os.getpid()
    running = {}  # serial -> pid
    listening = True
    poller = select.poll()
    poller.register(channel.fileno(), select.POLLIN)
    poller.register(wake_r, select.POLLIN)
    while listening or running:
        ready = {fd for fd, _ in poller.poll()}
        if wake_r in ready:
            os.read(wake_r, 4096)
        _reap(running)
        if channel.fileno() not in ready:
            continue
        try:
            message, fds, _, _ = socket.recv_fds(channel, _MESSAGE_MAX, _FDS_MAX)
        except InterruptedError:
            continue
        if not message:
            listening = False  # the viewer is done: its last workers finish, then the server
            poller.unregister(channel.fileno())
            continue
        try:
            request = pickle.loads(message)
            if request[0] == "start":
                _, serial, target, args = request
                pid = os.fork()
                if pid == 0:
                    _run_worker(target, args, fds, me, (channel.fileno(), wake_r, wake_w))
                running[serial] = pid
            elif request[0] == "kill" and request[1] in running:
                os.kill(running[request[1]], signal.SIGKILL)
        except Exception:
            traceback.print_exc()
        finally:
            for fd in fds:
                os.close(fd)
    os._exit(0)


def _reap(running):
    while running:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            running.clear()
            return
        if pid == 0:
            return
        for serial, known in list(running.items()):
            if known == pid:
                del running[serial]


def _run_worker(target, args, fds, server, own):
    code = 1
    try:
        for fd in own:
            os.close(fd)
        signal.set_wakeup_fd(-1)
        for number in (signal.SIGCHLD, signal.SIGINT):
            signal.signal(number, signal.SIG_DFL)
        die_with_parent(server)
        gc.enable()
        for fd in fds:
            os.set_inheritable(fd, False)  # the worker's alone, as a pipe of its own would be
        args = [fds[arg.index] if isinstance(arg, PassedFd) else server if isinstance(arg, ServerPid) else arg
                for arg in args]
        target(*args)
        code = 0
    except SystemExit as exc:
        code = exc.code if isinstance(exc.code, int) else 1
    except BaseException:
        traceback.print_exc()
    finally:
        for stream in (sys.stdout, sys.stderr):
            try:
                stream.flush()
            except Exception:
                pass
        os._exit(code)
