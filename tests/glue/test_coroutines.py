"""C++ coroutines driven by asyncio, and the coroutine protocol they present."""

import asyncio
import collections.abc
import inspect
import warnings

import pytest

import glue_testmod as t


def test_run_task_and_gather():
    async def main():
        first = await t.co_identity(5)
        task = asyncio.create_task(t.co_identity("task"))
        many = await asyncio.gather(*[t.co_identity(i) for i in range(1000)])
        return first, await task, many

    first, task, many = asyncio.run(main())
    assert (first, task) == (5, "task")
    assert many == list(range(1000))


def test_tuple_result_is_not_unpacked():
    assert asyncio.run(t.co_identity((1, 2))) == (1, 2)
    assert asyncio.run(t.co_identity(None)) is None


def test_wait_for_timeout_cancels_the_cpp_side_and_runs_its_cleanup():
    events = []

    async def main():
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(t.sleep_then(1, 10, events), 0.05)

    asyncio.run(main())
    assert events == ["cancelled", "cleanup"]


def test_sleep_then_returns_after_awaiting_python():
    events = []
    assert asyncio.run(t.sleep_then("v", 0, events)) == "v"
    assert events == ["cleanup"]


def test_python_exception_is_caught_in_cpp():
    async def bad():
        await asyncio.sleep(0)
        raise KeyError("k")

    assert asyncio.run(t.catch_python(bad())) == ("caught", "KeyError:'k'")
    assert asyncio.run(t.catch_python(asyncio.sleep(0, "v"))) == ("ok", "v")


def test_non_awaitable_is_a_python_type_error_inside_cpp():
    assert asyncio.run(t.catch_python(42)) == (
        "caught",
        "TypeError:object int can't be used in 'await' expression",
    )


def test_cpp_exception_reaches_python_with_class_and_message():
    async def main():
        await t.raise_lookup("nope")

    with pytest.raises(LookupError, match="^nope$"):
        asyncio.run(main())


@pytest.mark.parametrize(
    "fn",
    [t.co_identity, t.Runner().echo, t.Runner.echo, t.Runner.__dict__["echo"]],
    ids=["function", "bound method", "class attribute", "raw"],
)
def test_recognised_as_coroutine_functions(fn):
    assert asyncio.iscoroutinefunction(fn)
    assert inspect.iscoroutinefunction(fn)
    assert not inspect.iscoroutinefunction(t.identity)


def test_coroutine_protocol():
    coro = t.co_identity(3)
    assert isinstance(coro, collections.abc.Coroutine)
    assert inspect.isawaitable(coro)
    with pytest.raises(StopIteration) as stop:
        coro.send(None)
    assert stop.value.value == 3
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        coro.send(None)


def test_throw_into_unstarted_coroutine_never_runs_the_body():
    events = []
    coro = t.sleep_then(1, 0, events)
    with pytest.raises(ValueError, match="boom"):
        coro.throw(ValueError("boom"))
    # The body never started: its guard was never created.
    assert events == []


def test_close_of_a_suspended_coroutine_runs_cleanup():
    events = []

    async def main():
        coro = t.sleep_then(1, 10, events)
        fut = coro.send(None)  # suspended inside asyncio.sleep: its future comes out unchanged
        assert isinstance(fut, asyncio.Future)
        coro.close()
        assert events == ["cleanup"]
        coro.close()  # closing twice is harmless

    asyncio.run(main())


def test_abandoned_suspended_coroutine_is_closed_at_finalisation():
    events = []

    async def main():
        coro = t.sleep_then(1, 10, events)
        coro.send(None)
        del coro

    asyncio.run(main())
    assert events == ["cleanup"]


def _traceback():
    try:
        raise KeyError("here")
    except KeyError as e:
        return e.__traceback__


@pytest.mark.parametrize(
    "args",
    [(ValueError("x"),), (ValueError, "x"), (ValueError, ValueError("x")), (ValueError, "x", "tb")],
    ids=["instance", "class and value", "class and instance", "with traceback"],
)
def test_throw_reaches_the_awaited_object_as_one_exception(args):
    received = []
    tb = _traceback()
    args = tuple(tb if a == "tb" else a for a in args)

    class Awaited:
        def __await__(self):
            return self

        def __iter__(self):
            return self

        def __next__(self):
            return "pending"

        def throw(self, *given):
            received.append((given, getattr(given[0], "__traceback__", None)))
            raise given[0]

    coro = t.catch_python(Awaited())
    assert coro.send(None) == "pending"
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        coro.throw(*args)  # caught in C++, which then waits at a sleep(0)
    with pytest.raises(StopIteration) as stop:
        coro.send(None)
    assert stop.value.value == ("caught", "ValueError:x")
    [((exc,), exc_tb)] = received
    assert type(exc) is ValueError and exc.args == ("x",)
    if len(args) == 3:
        assert exc_tb is tb


@pytest.mark.parametrize("how", ["send", "throw", "close"])
def test_the_awaited_object_cannot_drive_the_coroutine_that_awaits_it(how):
    # As a generator delegating with `yield from` refuses: its delegate's code meets "already
    # executing" instead of resuming the coroutine from inside the step that drives it.
    met = []

    class Awaited:
        coro = None
        calls = 0

        def __await__(self):
            return self

        def __iter__(self):
            return self

        def reenter(self):
            try:
                if how == "send":
                    self.coro.send(None)
                elif how == "throw":
                    self.coro.throw(KeyError("inner"))
                else:
                    self.coro.close()
            except Exception as e:  # noqa: BLE001 - what the coroutine says is the answer
                met.append(f"{type(e).__name__}: {e}")

        def __next__(self):
            self.calls += 1
            if self.calls == 1:
                return "pending"
            self.reenter()
            raise StopIteration("done")

        def throw(self, exc):
            self.reenter()
            raise StopIteration("done")

    awaited = Awaited()
    coro = awaited.coro = t.catch_python(awaited)
    assert coro.send(None) == "pending"
    with pytest.raises(StopIteration) as stop:
        if how == "throw":
            coro.throw(ValueError("outer"))
        else:
            coro.send(None)
    assert stop.value.value == ("ok", "done")
    assert met == ["ValueError: coroutine already executing"]
