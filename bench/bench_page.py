"""The viewer page on a run of 100,000 sections in headless Chromium: the time from the click on
the run in the run list to its overview and task list drawn, for a run opened before.

A real `torvane logs view` serves the run (its results.json: 10 tasks of 1,111 test cases with 8
steps each). Ours: the page as it is. Peer: what the page did before, measured in the same run:
fetch the run's whole record and draw every section at once (the page's own file, its script
left out, with that drawing code run in it). The limit is 2 s. Also printed: how long our page
takes to draw every section after the task list, and the longest the browser waited for a frame
meanwhile (the page stays responsive while the rest is drawn).
"""

import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile

TASKS = 10
CASES = 1111
STEPS = 8
SECTIONS = TASKS * (1 + CASES * (1 + STEPS))  # 100,000
LIMIT_S = 2.0
REPEATS = 3
TIME = "2026-03-05T14:07:00"
URL_LINE = re.compile(r"View at: \n\s+(\S+)")

# When the task list is drawn: every task's link and the overview, seen at a frame.
TASK_LIST_DRAWN = f"""() => document.querySelectorAll('#section-tree > li > .section-link').length === {TASKS}
    && document.getElementById('run-overview').textContent !== ''"""

# Times the click on the first run of the list until `drawn` holds at a frame; then, if
# `rest` is given, until `rest` holds, with the longest wait between two frames meanwhile.
CLICK_UNTIL = """async ([drawn, rest]) => {
  drawn = eval(drawn); rest = rest && eval(rest);
  const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
  const start = performance.now();
  document.querySelector('#runs tbody tr').click();
  while (!drawn()) await frame();
  const first = performance.now() - start;
  let longest = 0, last = performance.now();
  while (rest && !rest()) {
    await frame();
    const now = performance.now();
    longest = Math.max(longest, now - last);
    last = now;
  }
  return [first, performance.now() - start, longest];
}"""

# The page before: the run's whole record fetched and every section drawn in one go.
PEER = """async (resultId) => {
  const el = (tag, props = {}, ...children) => {
    const node = document.createElement(tag);
    Object.assign(node, props);
    for (const child of children) node.append(child);
    return node;
  };
  const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
  const start = performance.now();
  const run = await (await fetch(`/results/${encodeURIComponent(resultId)}`)).json();
  const overview = run.overview || {};
  document.getElementById('run-overview').replaceChildren(
    ...Object.entries(overview).map(([k, v]) => el('dd', { textContent: `${k} ${JSON.stringify(v)}` })));
  const roots = [];
  for (const script of run.results.scripts) {
    const nodes = new Map();
    for (const section of script.sections || []) {
      const item = el('li', {}, el('a', {
        className: `section-link result-${section.result || 'none'}`,
        textContent: `${section.section_name || section.section_id || section.id}` +
                     (section.result ? ` (${section.result})` : ''),
        onclick: () => {},
      }));
      nodes.set(String(section.id), item);
      const parent = section.parent_id != null ? nodes.get(String(section.parent_id)) : null;
      if (parent) {
        let list = parent.querySelector(':scope > ul');
        if (!list) { list = el('ul'); parent.append(list); }
        list.append(item);
      } else {
        roots.push(item);
      }
    }
  }
  document.getElementById('section-tree').replaceChildren(...roots);
  await frame();
  return performance.now() - start;
}"""


def section(name, result, type, sections=()):
    return {"name": name, "type": type, "starttime": TIME, "stoptime": TIME, "runtime": 1,
            "result": {"value": result}, "logs": {"file": "TaskLog.Task-1", "begin": 0, "size": 6},
            "sections": list(sections)}


def build(area):
    tasks = []
    for t in range(TASKS):
        cases = [section(f"test_case_{t}_{c}", "failed" if c % 50 == 0 else "passed", "TestCase",
                         [section(f"step {s}", "passed", "Step") for s in range(STEPS)]) for c in range(CASES)]
        tasks.append({"id": f"Task-{t}", "name": f"suite_{t}.py", "type": "Task", "starttime": TIME,
                      "stoptime": TIME, "runtime": 1, "logfile": "TaskLog.Task-1",
                      "summary": {"passed": CASES - 23, "failed": 23}, "sections": cases})
    report = {"report": {"name": "big", "id": "big-1", "submitter": "bench", "runtime": 1, "starttime": TIME,
                         "stoptime": TIME, "summary": {"passed": TASKS * (CASES - 23), "failed": TASKS * 23},
                         "tasks": tasks}}
    path = area / "archive" / "big.zip"
    path.parent.mkdir(parents=True)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as zf:
        zf.writestr("results.json", json.dumps(report))
        zf.writestr("TaskLog.Task-1", "hello\n")
    return path


def start_viewer(area, archive):
    script = pathlib.Path(sys.executable).parent / "torvane"
    command = [str(script)] if script.exists() else [sys.executable, "-m", "torvane.cli.main"]
    env = dict(os.environ, TORVANE_USER_ARCHIVES=str(area), TORVANE_VENV_PATH=str(area / "venv"),
               TORVANE_CONFIG=str(area / "none.yaml"))
    env.pop("BROWSER", None)
    proc = subprocess.Popen(command + ["logs", "view", str(archive), "--no-browser", "--port", "0"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, env=env)
    seen = ""
    while not (match := URL_LINE.search(seen)):
        line = proc.stderr.readline()
        if not line:
            raise SystemExit("the viewer did not start:\n" + seen)
        seen += line
    return proc, match.group(1)


def main():
    try:
        from playwright.sync_api import sync_playwright
    except ImportError:
        print("page first task list: skipped, playwright is not installed")
        return
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    if not chromium:
        print("page first task list: skipped, chromium is not installed")
        return
    with tempfile.TemporaryDirectory() as tmp, sync_playwright() as p:
        area = pathlib.Path(tmp)
        proc, url = start_viewer(area, build(area))
        browser = p.chromium.launch(executable_path=chromium, args=["--no-sandbox", "--disable-gpu"])
        try:
            page = browser.new_page(viewport={"width": 1280, "height": 900})
            page.set_default_timeout(600_000)
            all_drawn = f"() => document.querySelectorAll('.section-link').length === {SECTIONS}"
            # The run opens at once (the viewer shows it): opened before, all of it drawn.
            page.goto(url)
            page.wait_for_function(all_drawn)
            rid = page.text_content("#run-title")
            ours, rest, longest = [], [], []
            for _ in range(REPEATS):
                page.click("#home")
                page.wait_for_selector("#runs tbody tr")
                first, total, gap = page.evaluate(CLICK_UNTIL, [TASK_LIST_DRAWN, all_drawn])
                ours.append(first / 1000)
                rest.append(total / 1000)
                longest.append(gap)

            peer_page = browser.new_page(viewport={"width": 1280, "height": 900})
            peer_page.route("**/static/viewer.js", lambda route: route.fulfill(body="", content_type="text/javascript"))
            peer_page.goto(url)
            # The page's style as it was: every entry of the tree laid out.
            peer_page.add_style_tag(content=".tree li { content-visibility: visible !important; }")
            peer = [peer_page.evaluate(PEER, rid) / 1000 for _ in range(REPEATS)]
        finally:
            browser.close()
            proc.terminate()
            proc.wait(30)
    ours_s, peer_s = sorted(ours)[REPEATS // 2], sorted(peer)[REPEATS // 2]
    print(f"page first task list, {SECTIONS:,} sections (run opened before): ours {ours_s:.2f} s, "
          f"peer {peer_s:.2f} s, limit {LIMIT_S:.1f} s, ratio ours/peer {ours_s / peer_s:.2f}, "
          f"ours/limit {ours_s / LIMIT_S:.2f}")
    print(f"page every section drawn after the click: ours {sorted(rest)[REPEATS // 2]:.2f} s, "
          f"longest wait for a frame meanwhile {max(longest):.0f} ms")


if __name__ == "__main__":
    main()
