"""The viewer page shows what happened: every result word in its colour with its badge, the
verdict of each run, logs with nothing to show said in words, and a large run's task list first
with the rest of its sections drawn after (headless Chromium)."""

import json
import os
import zipfile

import pytest
from .viewer_process import needs_browser, needs_real_archive, view_archive

pytest.importorskip("playwright.sync_api")
pytestmark = [needs_real_archive, needs_browser]

TIME = "2026-03-05T14:07:00"


def section(name, result=None, logs=None, sections=(), type="TestCase"):
    element = {"name": name, "type": type, "starttime": TIME, "stoptime": TIME, "runtime": 1}
    if result is not None:
        element["result"] = {"value": result}
    if logs is not None:
        element["logs"] = logs
    element["sections"] = list(sections)
    return element


def report(name, tasks, summary, result=None):
    body = {"name": name, "id": f"{name}-1", "submitter": "tester", "runtime": 1,
            "starttime": TIME, "stoptime": TIME, "summary": summary, "tasks": tasks}
    if result is not None:
        body["result"] = {"value": result}
    return {"report": body}


def task(name, sections, summary=None):
    return {"id": name, "name": name, "type": "Task", "starttime": TIME, "stoptime": TIME,
            "runtime": 1, "summary": summary or {}, "sections": sections}


def write_run(area, name, document, mtime, **members):
    path = area / "archive" / f"{name}.zip"
    path.parent.mkdir(parents=True, exist_ok=True)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as zf:
        zf.writestr("results.json", json.dumps(document))
        for member, text in members.items():
            zf.writestr(member, text)
    os.utime(path, (mtime, mtime))
    return path


# A result word as a reader writes it, and the kind whose colour it gets.
WORDS = [
    ("passed", "passed"), ("pass", "passed"), ("PASS", "passed"), ("passx", "passx"),
    ("failed", "failed"), ("fail", "failed"), ("FAIL", "failed"), ("errored", "errored"),
    ("error", "errored"), ("aborted", "aborted"), ("blocked", "blocked"), ("skipped", "skipped"),
    ("skip", "skipped"), ("SKIP", "skipped"), ("NOT RUN", "skipped"), ("unknown", "unknown"),
    ("flaky", "other"),
]


def test_results_have_colours_and_badges_and_runs_their_verdicts(tmp_path, page):
    words = write_run(tmp_path, "words", report(
        "words", [task("Task-1", [section(f"s{i}", word) for i, (word, _) in enumerate(WORDS)])],
        {"passed": 3, "failed": 2, "skipped": 1}), 2000)
    write_run(tmp_path, "green", report("green", [task("Task-1", [section("ok", "passed")])], {"passed": 1}), 1000)
    write_run(tmp_path, "nothing", report("nothing", [], {}, result="aborted"), 500)
    with view_archive(tmp_path, words) as viewer:
        errors = []
        page.on("pageerror", lambda exc: errors.append(str(exc)))
        page.goto(viewer.url)
        page.wait_for_selector(".section-link[data-result='flaky']")
        shown = page.eval_on_selector_all(".section-link[data-result]:not([data-result=''])", """links => links.map(
            link => [link.textContent, link.className, link.querySelector('.badge').dataset.word,
                     getComputedStyle(link).color, getComputedStyle(link.querySelector('.badge'), '::after').content])""")
        shown = {text: rest for text, *rest in shown}
        colours = {}
        for i, (word, kind) in enumerate(WORDS):
            classes, badge_word, colour, badge = shown[f"s{i} ({word})"]
            assert f"result-{kind}" in classes.split() and badge_word == word and badge == json.dumps(word)
            colours.setdefault(kind, set()).add(colour)
        # One colour per kind, and no two kinds alike but the neutral ones.
        assert all(len(c) == 1 for c in colours.values())
        assert len({c.pop() for k, c in colours.items() if k not in ("unknown", "other")}) == len(colours) - 2
        assert "failed" in page.text_content("#run-overview .badge")

        page.click("#home")
        page.wait_for_selector("#runs tbody tr")
        rows = page.eval_on_selector_all("#runs tbody tr", """rows => rows.map(row => [
            row.cells[1].textContent, row.cells[2].textContent, row.cells[3].textContent, row.className])""")
        # The verdict from the counters; a run whose counters count nothing keeps its own result.
        assert [row[:3] for row in rows] == [
            ["words", "completed", "failed"], ["green", "completed", "passed"], ["nothing", "completed", "aborted"]]
        assert "verdict-failed" in rows[0][3].split() and "verdict-failed" not in rows[1][3].split()
        assert errors == []


def test_logs_with_nothing_to_show_say_so(tmp_path, page):
    run = write_run(tmp_path, "quiet", report("quiet", [task("Task-1", [
        section("empty_log", "passed", logs={"file": "empty.log", "begin": 0, "size": 0}),
        section("no_log", "passed"),
        section("no_log_step", "passed", type="Step"),
        section("talks", "passed", logs={"file": "talk.log", "begin": 0, "size": 0}),
    ])], {"passed": 4}), 1000, **{"empty.log": "", "talk.log": "hello\n"})
    with view_archive(tmp_path, run) as viewer:
        page.goto(viewer.url)

        def opened(selector):
            page.click(selector)
            page.wait_for_function("!document.getElementById('reader-note').hidden || "
                                   "document.getElementById('reader-text').textContent !== ''")
            return page.text_content("#reader-note"), page.is_visible("#reader-text")

        assert opened(".section-link:text-is('empty_log')") == ("This section's log is empty.", False)
        # Said in words, not as the reader's own error, which names the section by its id.
        assert opened(".section-link:text-is('no_log')") == ("This test case has no log of its own in this run.", False)
        assert opened(".section-link:text-is('no_log_step')") == ("This step has no log of its own in this run.", False)
        assert opened(".section-link:text-is('talks')") == ("", True)
        assert page.text_content("#reader-text") == "hello\n"
        page.click(".tabs button[data-tab='files-panel']")
        assert opened(".file-link[data-path='empty.log']") == ("This file is empty.", False)


def test_a_large_run_shows_its_task_list_first_and_draws_every_section(tmp_path, page):
    # Two tasks of 4,000 sections each (a test case, its 3 steps, ...): more than one page of
    # sections, drawn in slices after the task list.
    tasks = [task(f"Task-{t}", [section(f"case {t}.{i}", "passed" if i % 7 else "failed", sections=[
        section(f"step {t}.{i}.{j}", "passed", type="Step", logs={"file": "task.log", "begin": 0, "size": 6})
        for j in range(3)]) for i in range(1000)]) for t in (1, 2)]
    run = write_run(tmp_path, "large", report("large", tasks, {"passed": 1714, "failed": 286}), 1000,
                    **{"task.log": "hello\n"})
    with view_archive(tmp_path, run) as viewer:
        status, whole = viewer.get("results/LOG0000001")  # opened before
        # The page reads the record as an outline and pages of sections; together they are the
        # whole record, pages running across tasks.
        status, outline = viewer.get("results/LOG0000001/outline")
        assert status == 200 and outline["overview"] == whole["overview"] and outline["tasks"] == whole["tasks"]
        scripts = whole["results"]["scripts"]
        assert outline["scripts"] == [
            {"meta": s["meta"], "summary": s["summary"], "section_count": 4001, "task": s["sections"][0]}
            for s in scripts]
        pages = [viewer.get("results/LOG0000001/sections", offset=at, limit=3000)[1] for at in range(0, 9000, 3000)]
        assert {p["count"] for p in pages} == {8002}
        assert [s for p in pages for s in p["sections"]] == scripts[0]["sections"] + scripts[1]["sections"]
        for limit in (0, 10001):
            assert viewer.get("results/LOG0000001/sections", limit=limit)[0] == 400
        errors = []
        page.on("pageerror", lambda exc: errors.append(str(exc)))
        page.goto(viewer.url)
        page.wait_for_selector(".section-link:text-is('Task-2')")
        page.wait_for_function("document.querySelectorAll('.section-link').length === 8002", timeout=60000)
        # Each in its place, the last ones too, and they open.
        step = ".section-link:text-is('Task-2') + ul .section-link:text-is('case 2.999') + ul .section-link:text-is('step 2.999.2')"
        assert page.locator(step).count() == 1
        assert page.locator(".section-link:text-is('Task-1') + ul > li > .section-link").count() == 1000
        assert page.locator(".section-link.result-failed").count() == 286
        page.click(step)
        page.wait_for_function("document.getElementById('reader-text').textContent === 'hello\\n'")
        assert errors == []
