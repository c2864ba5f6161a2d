"""The collector pause around large builds: what it built goes to the oldest generation at its
end, without freezing anything, and garbage made meanwhile is still freed."""

import gc
import weakref

import pytest

glue_testmod = pytest.importorskip("glue_testmod")


class Node:
    pass


def build(count, garbage):
    kept = [[i] for i in range(count)]
    for _ in range(garbage):  # cycles dropped inside the pause
        a, b = Node(), Node()
        a.other, b.other = b, a
    probe = Node()
    probe.me = probe
    return kept, weakref.ref(probe)


@pytest.mark.parametrize("count", [10, 300_000], ids=["few", "many"])
def test_pause_leaves_nothing_frozen_and_garbage_collectable(count):
    was = gc.isenabled()
    gc.enable()
    gc.collect()
    try:
        kept, probe = glue_testmod.paused(lambda: build(count, 1000))
        assert gc.isenabled()
        assert gc.get_freeze_count() == 0
        oldest = {id(obj) for obj in gc.get_objects(generation=2)}
        # Many objects go straight to the oldest generation, which young collections never
        # walk; a few stay young.
        assert (id(kept[1]) in oldest) is (count > 100_000)
        gc.collect()
        assert probe() is None
        assert len(kept) == count and kept[-1] == [count - 1]
    finally:
        (gc.enable if was else gc.disable)()


def test_objects_frozen_by_the_caller_stay_frozen():
    was = gc.isenabled()
    gc.enable()
    gc.freeze()
    try:
        frozen = gc.get_freeze_count()
        kept, _ = glue_testmod.paused(lambda: build(300_000, 0))
        # A frozen object that another thread of the process (a test runner's own) frees
        # meanwhile leaves the frozen set: the count may fall by a few, but a pause that thawed
        # them (none left) or froze what it built (300,000 more) is seen.
        assert frozen - 1000 <= gc.get_freeze_count() <= frozen
    finally:
        gc.unfreeze()
        (gc.enable if was else gc.disable)()


@pytest.mark.parametrize("first_ends", ["first", "second"])
@pytest.mark.parametrize("enabled", [True, False], ids=["collector-on", "collector-off"])
def test_pauses_overlapping_on_two_threads_end_with_the_collector_as_it_was(enabled, first_ends):
    import threading

    began = [threading.Event(), threading.Event()]
    release = [threading.Event(), threading.Event()]
    errors = []

    def hold(i):
        def inside():
            assert not gc.isenabled()  # each pause finds the collector off once it has begun
            began[i].set()
            assert release[i].wait(10)

        try:
            glue_testmod.paused(inside)
        except BaseException as e:  # reported by the test thread
            errors.append(e)

    was = gc.isenabled()
    (gc.enable if enabled else gc.disable)()
    try:
        threads = [threading.Thread(target=hold, args=(i,)) for i in (0, 1)]
        threads[0].start()
        assert began[0].wait(10)
        threads[1].start()
        assert began[1].wait(10)
        order = (0, 1) if first_ends == "first" else (1, 0)
        for i in order:
            release[i].set()
            threads[i].join(10)
        assert not errors
        assert gc.isenabled() is enabled
    finally:
        (gc.enable if was else gc.disable)()
