"""The cyclic collector made to run Python code as often as it can: its first threshold at 1, so
that almost every allocation of a container object may start a collection, and a callback that runs
at each one. Native code that reads a container by a size or position taken before an
allocation meets code that changed it."""

import contextlib
import gc


@contextlib.contextmanager
def collecting(callback):
    """Runs the block with the collector's threshold at 1 and `callback(phase, info)` among its
    callbacks; both put back after."""
    threshold = gc.get_threshold()
    enabled = gc.isenabled()
    gc.callbacks.append(callback)
    gc.enable()
    gc.set_threshold(1)
    try:
        yield
    finally:
        gc.set_threshold(*threshold)
        gc.callbacks.remove(callback)
        if not enabled:
            gc.disable()
