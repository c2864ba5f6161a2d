import asyncio
import gc
import os
import subprocess

import pytest

from child_processes import tail_children
from torvane.log.commands import archive as A


def lines_file(path, count, width=10, tail=b""):
    path.write_bytes(b"".join(b"%0*d\n" % (width - 1, i) for i in range(count)) + tail)
    return path


def test_handler_knows_its_reporter_socket(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    handler = A.RunInfoFileHandler("rel/run")
    assert handler.socketpath == "rel/run/reporter.sock" and isinstance(handler.socketpath, str)
    assert str(handler.dir) == "rel/run" and not (tmp_path / "rel").exists()


@pytest.mark.parametrize(
    "lines, kwargs, start_line, start_bytes",
    [
        (30, {}, 9, 90),
        (21, {}, 0, 0),
        (22, {}, 1, 10),
        (30, {"line_offset": 0}, 29, 290),
        (30, {"start_bytes": 95}, 0, 95),  # the rest of line 9 is line 0
        (30, {"start_bytes": 5, "line_offset": 2}, 27, 270),
        (30, {"line_offset": 2**63 - 1}, 0, 0),  # offsets past any machine word
        (30, {"line_offset": 2**64}, 0, 0),
    ],
)
def test_tail_start(tmp_path, run, lines, kwargs, start_line, start_bytes):
    lines_file(tmp_path / "task.log", lines)
    got = run(A.RunInfoFileHandler(tmp_path).get_tail_start("task.log", **kwargs))
    assert got == {
        "start_line": start_line,
        "start_bytes": start_bytes,
        "section_start_bytes": kwargs.get("start_bytes", 0),
    }
    assert list(got) == ["start_line", "start_bytes", "section_start_bytes"]


def test_partial_last_line_counts(tmp_path, run):
    lines_file(tmp_path / "t.log", 3, tail=b"unfinished")
    got = run(A.RunInfoFileHandler(tmp_path).get_tail_start("t.log", line_offset=0))
    assert got["start_line"] == 3 and got["start_bytes"] == 30


@pytest.mark.parametrize(
    "content, kwargs, key",
    [(b"", {}, 0), (b"a\nb\n", {"start_bytes": 4}, 0), (b"a\nb\n", {"start_bytes": 99}, 0),
     (b"a\nb\nc\n", {"line_offset": -2}, 4), (b"", {"line_offset": -3}, 2),
     (b"a\nb\nc\n", {"line_offset": -2**63}, 2 + 2**63)],
)
def test_tail_start_without_the_wanted_line_raises_key_error(tmp_path, run, content, kwargs, key):
    (tmp_path / "t.log").write_bytes(content)
    with pytest.raises(KeyError) as caught:
        run(A.RunInfoFileHandler(tmp_path).get_tail_start("t.log", **kwargs))
    assert caught.value.args == (key,)


def test_tail_start_errors(tmp_path, run):
    (tmp_path / "bad.log").write_bytes(b"ok\n\xff\n")
    handler = A.RunInfoFileHandler(tmp_path)
    with pytest.raises(FileNotFoundError):
        run(handler.get_tail_start("missing.log"))
    with pytest.raises(UnicodeDecodeError):
        run(handler.get_tail_start("bad.log"))
    for outside in ("../x.log", "/etc/hostname"):
        with pytest.raises(ValueError):
            run(handler.get_tail_start(outside))
    # An absolute name inside the run directory is fine.
    lines_file(tmp_path / "in.log", 2)
    assert run(handler.get_tail_start(str(tmp_path / "in.log")))["start_line"] == 0


@pytest.mark.parametrize(
    "data",
    [b"a\r\nb\rc\n", b"\xc3\xa4" * 40000 + b"\n" * 3 + b"x", b"\xe2\x80\xa8\n\n", b"one"],
)
def test_tail_start_native_and_python_agree(tmp_path, run, monkeypatch, data):
    (tmp_path / "t.log").write_bytes(data)
    handler = A.RunInfoFileHandler(tmp_path)
    scans = [run(handler.get_tail_start("t.log", line_offset=n)) for n in (0, 1, 5)]
    monkeypatch.setattr(A, "_NATIVE_TEXT", False)
    assert [run(handler.get_tail_start("t.log", line_offset=n)) for n in (0, 1, 5)] == scans


async def collect(agen, until, timeout=10):
    """Joins batches until `until(text)` holds; returns (text, batches)."""
    text, batches = "", []
    async def loop():
        nonlocal text
        async for batch in agen:
            batches.append(batch)
            text += batch
            if until(text):
                return
    await asyncio.wait_for(loop(), timeout)
    return text, batches


def test_tail_follows_a_growing_file_from_the_tail_start(tmp_path, run, no_tail_left):
    log = lines_file(tmp_path / "TaskLog.Task-1", 30)
    handler = A.RunInfoFileHandler(tmp_path)

    async def scenario():
        start = await handler.get_tail_start("TaskLog.Task-1")
        agen = handler.tailing_file("TaskLog.Task-1", start_bytes=start["start_bytes"])
        first, _ = await collect(agen, lambda t: t.endswith("000000029\n"))
        with open(log, "ab") as f:  # the job goes on writing, with CR LF line ends
            f.write(b"growing 1\r\ngrowing 2\r\n" + b"L" * 3000 + b"\n")
        more, batches = await collect(agen, lambda t: t.endswith("L\n"))
        await agen.aclose()
        return start, first, more, batches

    start, first, more, batches = run(scenario())
    assert first.splitlines()[0] == "%09d" % start["start_line"]
    assert first.splitlines() == ["%09d" % i for i in range(9, 30)]
    assert more == "growing 1\ngrowing 2\n" + "L" * 3000 + "\n"
    assert any(b.endswith("L" * 3000 + "\n") for b in batches)  # the long line came whole


@pytest.mark.parametrize("lines", [300, 20000])  # 30 KB, and 2 MB: more than a pipe holds
def test_batches_take_all_the_output_available(tmp_path, run, no_tail_left, lines):
    lines_file(tmp_path / "big.log", lines, width=100)

    async def scenario():
        agen = A.RunInfoFileHandler(tmp_path).tailing_file("big.log")
        text, batches = await collect(agen, lambda t: t.count("\n") == lines)
        await agen.aclose()
        return text, batches

    text, batches = run(scenario())
    assert text == (tmp_path / "big.log").read_text()
    # The backlog arrives in a few ticks, not in 1 KB batches one tick apart.
    assert len(batches) <= 4 and max(map(len, batches)) > 20000


def test_a_tail_follows_the_file_it_checked_not_what_its_name_leads_to_later(tmp_path, run, monkeypatch,
                                                                            no_tail_left):
    run_dir = tmp_path / "run"
    run_dir.mkdir()
    lines_file(run_dir / "t.log", 3)
    (tmp_path / "secret.txt").write_text("SECRET\n")
    handler = A.RunInfoFileHandler(run_dir)
    real_popen = subprocess.Popen

    def swapped_first(*args, **kwargs):  # the name now leads outside, checked or not
        (run_dir / "t.log").unlink()
        (run_dir / "t.log").symlink_to(tmp_path / "secret.txt")
        return real_popen(*args, **kwargs)

    monkeypatch.setattr(subprocess, "Popen", swapped_first)

    async def scenario():
        agen = handler.tailing_file("t.log")
        text, _ = await collect(agen, lambda t: t.count("\n") >= 3)
        await agen.aclose()
        return text

    assert run(scenario()) == "000000000\n000000001\n000000002\n"


def test_tail_of_a_missing_file_ends_without_a_batch(tmp_path, run, no_tail_left):
    async def scenario():
        return [b async for b in A.RunInfoFileHandler(tmp_path).tailing_file("missing.log")]

    assert run(scenario()) == []


def test_only_regular_files_are_tailed(named_pipe, tmp_path, run, monkeypatch, capsys, no_tail_left):
    named_pipe(tmp_path / "pipe")
    started = []
    monkeypatch.setattr(subprocess, "Popen", lambda *a, **k: started.append(a))

    async def scenario():
        return [b async for b in A.RunInfoFileHandler(tmp_path).tailing_file("pipe")]

    assert run(scenario()) == [] and started == []
    assert "Not a regular file" in capsys.readouterr().out


@pytest.mark.parametrize("how", ["aclose", "drop", "cancel"])
def test_stopping_early_leaves_no_tail_behind(tmp_path, run, no_tail_left, how):
    lines_file(tmp_path / "t.log", 5)

    async def scenario():
        agen = A.RunInfoFileHandler(tmp_path).tailing_file("t.log")
        if how == "cancel":
            async def consume():
                async for _ in agen:
                    pass
            task = asyncio.ensure_future(consume())
            await asyncio.sleep(0.6)
            assert tail_children()
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
            return
        assert (await agen.__anext__()).startswith("000000000")
        assert tail_children()
        if how == "aclose":
            await agen.aclose()
        else:
            del agen
            gc.collect()

    run(scenario())


def test_calling_runs_nothing_and_outside_names_start_nothing(tmp_path, run, no_tail_left):
    handler = A.RunInfoFileHandler(tmp_path)
    before = tail_children()
    agen = handler.tailing_file("../../etc/passwd")
    assert tail_children() == before

    async def scenario():
        with pytest.raises(ValueError):
            await agen.__anext__()
        assert tail_children() == before
        with pytest.raises(StopAsyncIteration):
            await agen.__anext__()

    run(scenario())


def test_missing_tail_program_fails_at_the_first_request(tmp_path, run, monkeypatch):
    lines_file(tmp_path / "t.log", 1)
    monkeypatch.setenv("PATH", str(tmp_path / "empty"))

    async def scenario():
        await A.RunInfoFileHandler(tmp_path).tailing_file("t.log").__anext__()

    with pytest.raises(FileNotFoundError):
        run(scenario())


def test_undecodable_output_ends_the_tail_with_a_message(tmp_path, run, capsys, no_tail_left):
    (tmp_path / "t.log").write_bytes(b"fine\n\xff\xfe broken\n")

    async def scenario():
        return [b async for b in A.RunInfoFileHandler(tmp_path).tailing_file("t.log")]

    assert run(scenario()) == []
    # The exception's text and a line end: the live view's reply names the file.
    out = capsys.readouterr().out
    assert out.startswith("'utf-8' codec can't decode byte 0xff") and out.count("\n") == 1
    assert out.endswith("invalid start byte\n")


def test_batches_pass_through_the_escape_step(tmp_path, run, monkeypatch, no_tail_left):
    lines_file(tmp_path / "t.log", 2)
    assert A.RunInfoFileHandler(tmp_path)._escape("a\nb") == "a\nb"
    monkeypatch.setattr(A, "ESCAPE_STD", (("0", "o"), ("o", "0!")))

    async def scenario():
        agen = A.RunInfoFileHandler(tmp_path).tailing_file("t.log")
        batch = await agen.__anext__()
        await agen.aclose()
        return batch

    assert run(scenario()) == "0!" * 9 + "\n" + "0!" * 8 + "1\n"


def test_interpreter_exit_stops_tails_still_being_iterated(tmp_path):
    import subprocess
    import sys
    import time

    log = lines_file(tmp_path / "exit-check.log", 3)
    script = f"""
import asyncio
from torvane.log.commands import archive as A
KEEP = []
async def main():
    agen = A.RunInfoFileHandler({str(tmp_path)!r}).tailing_file("exit-check.log")
    KEEP.append(agen)
    print(repr(await agen.__anext__()), flush=True)
asyncio.run(main())
"""
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=30)
    assert "000000000" in done.stdout, done.stderr

    def tails_of_log():
        """The `tail` processes that follow the log: it is their standard input."""
        found = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    argv = f.read().split(b"\0")
                following = os.readlink(f"/proc/{pid}/fd/0")
            except OSError:
                continue
            if argv[:1] == [b"tail"] and following == str(log):
                found.append(pid)
        return found

    deadline = time.monotonic() + 3
    while tails_of_log() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert tails_of_log() == []
