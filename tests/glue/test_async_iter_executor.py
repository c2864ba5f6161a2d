"""Async iterators with exactly-once clean-up, and work sent to the loop's executor."""

import asyncio
import gc
import threading

import pytest

import glue_testmod as t


def collect(limit, delay, events, stop_after=None):
    async def main():
        got = []
        it = t.counter(limit, delay, events)
        async for item in it:
            got.append(item)
            if stop_after is not None and len(got) == stop_after:
                await it.aclose()
                with pytest.raises(StopAsyncIteration):
                    await it.__anext__()
                break
        return got

    return asyncio.run(main())


def test_async_for_to_the_end_cleans_up_once():
    events = []
    assert collect(3, 0, events) == [0, 1, 2]
    assert events == ["cleanup"]


def test_aclose_midway_cleans_up_once():
    events = []
    assert collect(10, 0, events, stop_after=2) == [0, 1]
    assert events == ["cleanup"]


def test_athrow_cleans_up_and_raises():
    events = []

    async def main():
        it = t.counter(5, 0, events)
        await it.__anext__()
        with pytest.raises(ValueError):
            await it.athrow(ValueError)

    asyncio.run(main())
    assert events == ["cleanup"]


def test_cancellation_while_suspended_cleans_up_once():
    events = []

    async def main():
        it = t.counter(5, 10, events)
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(it.__anext__(), 0.05)
        await it.aclose()

    asyncio.run(main())
    assert events == ["cleanup"]


def test_finalisation_without_close_cleans_up_once():
    events = []

    async def main():
        it = t.counter(5, 0, events)
        assert await it.__anext__() == 0
        del it
        gc.collect()

    asyncio.run(main())
    assert events == ["cleanup"]


def test_cpp_work_runs_without_the_gil():
    async def main():
        return await asyncio.gather(t.blocking_sleep(0.2), t.blocking_sleep(0.2))

    (s1, e1), (s2, e2) = asyncio.run(main())
    # Both sleeps were in progress at once: each started before the other ended.
    assert s1 < e2 and s2 < e1


def test_python_work_runs_in_a_worker_thread():
    main_thread = threading.get_ident()

    def work(x):
        return x * 2, threading.get_ident()

    async def main():
        return await t.python_in_executor(work, 21)

    value, thread = asyncio.run(main())
    assert value == 42 and thread != main_thread
