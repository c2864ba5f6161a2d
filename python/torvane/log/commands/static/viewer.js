// The viewer page: lists the runs, opens one, walks its task and section tree and its files,
// and reads section logs, device command executions and files. Everything that comes from an
// archive is put on the page as text (textContent), never as markup.
"use strict";

const PAGE_SIZE = 20;
// Section logs are read in pages of characters from byte positions; the next page starts at
// the byte after the text received, so multi-byte text is neither cut nor repeated.
const LOG_PAGE_CHARS = 256 * 1024;
const EXECUTION_PAGE_LINES = 1000;
const utf8Length = (text) => new TextEncoder().encode(text).length;
// A Robot Framework run's section log is its list of Robot messages, read in pages of messages.
const ROBOT_PAGE_MESSAGES = 500;
const robotLine = ([time, level, text]) => `${time} ${level.padEnd(5)} ${text ?? ""}\n`;
let listOffset = 0;
let currentRun = null;
let more = null;  // what "Load more" does for the open reader, or null

const $ = (id) => document.getElementById(id);

function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (key === "dataset") Object.assign(node.dataset, value);
    else if (key === "onclick") node.addEventListener("click", value);
    else node[key] = value;
  }
  for (const child of children) node.append(child);
  return node;
}

async function getJSON(url) {
  const response = await fetch(url);
  let body = null;
  try { body = await response.json(); } catch (e) { body = { detail: response.statusText }; }
  if (!response.ok) {
    const error = new Error((body && body.detail) || `${response.status} ${response.statusText}`);
    error.status = response.status;
    throw error;
  }
  return body;
}

function setStatus(text) { $("status").textContent = text || ""; }

function show(view) {
  $("list-view").hidden = view !== "list";
  $("run-view").hidden = view !== "run";
}

// -- run list -------------------------------------------------------------------------------

async function showList(offset) {
  show("list");
  currentRun = null;
  listOffset = Math.max(0, offset);
  const tbody = $("runs").querySelector("tbody");
  let page;
  try {
    page = await getJSON(`/results?offset=${listOffset}&limit=${PAGE_SIZE}`);
  } catch (error) {
    tbody.replaceChildren();
    setStatus(error.message);
    return;
  }
  setStatus("");
  tbody.replaceChildren(...page.results.map(runRow));
  const last = Math.min(listOffset + PAGE_SIZE, page.count);
  $("page-info").textContent = page.count ? `${listOffset + 1}–${last} of ${page.count}` : "no runs found";
  $("prev").disabled = listOffset === 0;
  $("next").disabled = last >= page.count;
}

function runRow(entry) {
  const summary = entry.summary || {};
  const row = el("tr", { className: entry.status, dataset: { resultId: entry.result_id } },
    el("td", { textContent: entry.result_id }),
    el("td", { textContent: entry.suite_name || "" }),
    el("td", { textContent: entry.status }),
    el("td", { textContent: entry.start_time || "" }),
    el("td", { textContent: summary.pass ?? "" }),
    el("td", { textContent: summary.fail ?? "" }),
    el("td", { textContent: entry.archive_location || "" }));
  row.addEventListener("click", () => openRun(entry.result_id));
  return row;
}

// -- one run --------------------------------------------------------------------------------

async function openRun(resultId) {
  show("run");
  currentRun = resultId;  // before the hash changes, so that route() sees this run as open
  location.hash = `run/${encodeURIComponent(resultId)}`;
  $("run-title").textContent = resultId;
  $("run-overview").replaceChildren();
  $("section-tree").replaceChildren();
  $("file-tree").replaceChildren();
  resetReader("Choose a section or a file");
  let run;
  try {
    run = await getJSON(`/results/${encodeURIComponent(resultId)}`);
  } catch (error) {
    setStatus(error.message);
    // No reader could read this run (no report, say): its files are still there to look at.
    $("section-tree").replaceChildren(el("li", { textContent: error.message }));
    switchTab("files-panel");
    loadFiles(resultId);
    return;
  }
  setStatus("");
  renderOverview(run.overview || {});
  renderSectionTree(resultId, (run.results && run.results.scripts) || [],
                    (run.overview || {}).result_format === "robot");
  loadFiles(resultId);
}

function renderOverview(overview) {
  const shown = ["suite_name", "result_format", "submitter", "testbed", "start_time", "stop_time",
                 "run_time", "exec_host", "archive_location"];
  const items = [];
  for (const key of shown) {
    if (overview[key] === undefined || overview[key] === null || overview[key] === "") continue;
    items.push(el("dt", { textContent: key }), el("dd", { textContent: String(overview[key]) }));
  }
  const summary = overview.summary || {};
  const counts = Object.entries(summary).map(([k, v]) => `${k} ${v}`).join(", ");
  items.push(el("dt", { textContent: "summary" }), el("dd", { textContent: counts }));
  $("run-overview").replaceChildren(...items);
}

function renderSectionTree(resultId, scripts, robot) {
  const tree = $("section-tree");
  if (!scripts.length) {
    tree.replaceChildren(el("li", { textContent: "This run has no tasks." }));
    return;
  }
  const roots = [];
  for (const script of scripts) {
    const nodes = new Map();
    for (const section of script.sections || []) {
      const item = el("li", {},
        el("a", {
          className: `section-link result-${section.result || "none"}`,
          textContent: `${section.section_name || section.section_id || section.id}` +
                       (section.result ? ` (${section.result})` : ""),
          dataset: { sectionId: section.id },
          onclick: () => openSection(resultId, section, robot),
        }));
      nodes.set(String(section.id), item);
      const parent = section.parent_id != null ? nodes.get(String(section.parent_id)) : null;
      if (parent) {
        let list = parent.querySelector(":scope > ul");
        if (!list) { list = el("ul"); parent.append(list); }
        list.append(item);
      } else {
        roots.push(item);
      }
    }
  }
  tree.replaceChildren(...roots);
}

function resetReader(title) {
  $("reader-title").textContent = title;
  $("reader-text").textContent = "";
  $("steps").replaceChildren();
  $("executions").replaceChildren();
  $("more").hidden = true;
  more = null;
}

async function openSection(resultId, section, robot) {
  resetReader(`Section ${section.section_name || section.id}`);
  // Steps of a legacy XML report arrive flattened inside their section's record.
  if (Array.isArray(section.steps)) {
    $("steps").replaceChildren(...section.steps.map((step) => el("li", {
      className: `step result-${step.result || "none"}`,
      textContent: `${step.step_id || ""} ${step.step_name || ""}` + (step.result ? ` (${step.result})` : ""),
    })));
  }
  const base = `/results/${encodeURIComponent(resultId)}/sections/${encodeURIComponent(section.id)}`;
  let loaded = 0;  // bytes of the section shown so far (messages, for a Robot Framework run)
  const loadPage = async () => {
    try {
      const limit = robot ? ROBOT_PAGE_MESSAGES : LOG_PAGE_CHARS;
      const page = await getJSON(`${base}/log?offset=${loaded}&limit=${limit}`);
      if (Array.isArray(page.file_content)) {
        // A Robot Framework run: the page is a list of (timestamp, level, text) messages.
        $("reader-text").append(page.file_content.map(robotLine).join(""));
        loaded += page.file_content.length;
        $("more").hidden = !page.file_content.length || loaded >= page.count;
        return;
      }
      $("reader-text").append(page.file_content);
      loaded += utf8Length(page.file_content);
      $("more").hidden = !page.file_content || loaded >= page.count;
    } catch (error) {
      $("reader-text").textContent = error.message;
      $("more").hidden = true;
    }
  };
  more = loadPage;
  await loadPage();
  try {
    const executions = await getJSON(`${base}/executions`);
    $("executions").replaceChildren(...executions.map((ex) => el("li", {},
      el("a", {
        className: "execution-link",
        textContent: `${ex.start_time || ""} ${ex.device} ${ex.execute_type}: ${ex.title || ""}`,
        dataset: { executionId: ex.execute_id },
        onclick: () => openExecution(base, ex),
      }))));
  } catch (error) {
    // A section without a log has no executions either; the log area already says why.
  }
}

async function openExecution(base, execution) {
  const title = `${execution.device} ${execution.execute_type}: ${execution.title || ""}`;
  const url = `${base}/executions/${encodeURIComponent(execution.execute_id)}`;
  let loaded = 0;  // lines of the execution shown so far
  const loadPage = async () => {
    try {
      const detail = await getJSON(`${url}?offset=${loaded}&limit=${EXECUTION_PAGE_LINES}`);
      if (loaded === 0) {
        $("reader-title").textContent = title;
        $("reader-text").textContent = "";
      }
      $("reader-text").append(detail.log.file_content);
      loaded += EXECUTION_PAGE_LINES;
      $("more").hidden = loaded >= detail.lines;
    } catch (error) {
      $("reader-text").textContent = error.message;
      $("more").hidden = true;
    }
  };
  more = loadPage;
  await loadPage();
}

// -- files ----------------------------------------------------------------------------------

async function loadFiles(resultId) {
  let entries;
  try {
    entries = await getJSON(`/results/${encodeURIComponent(resultId)}/files`);
  } catch (error) {
    $("file-tree").replaceChildren(el("li", { textContent: error.message }));
    return;
  }
  if (currentRun !== resultId) return;
  // Entry ids repeat across folders; the relative path is what is unique.
  const folders = new Map();
  const roots = [];
  for (const entry of entries) {
    const path = entry.item_path;
    const cut = path.lastIndexOf("/");
    const parent = cut >= 0 ? folders.get(path.slice(0, cut)) : null;
    const label = entry.is_dir ? `${entry.file_name}/` : `${entry.file_name} (${entry.file_size} B)`;
    const item = entry.is_dir
      ? el("li", { textContent: label })
      : el("li", {}, el("a", {
          className: "file-link", textContent: label, dataset: { path },
          onclick: () => openFile(resultId, path),
        }));
    if (entry.is_dir) { const list = el("ul"); item.append(list); folders.set(path, list); }
    if (parent) parent.append(item); else roots.push(item);
  }
  $("file-tree").replaceChildren(...roots);
}

async function openFile(resultId, path) {
  resetReader(path);
  const base = `/results/${encodeURIComponent(resultId)}`;
  const query = `path=${encodeURIComponent(path)}`;
  // Any file can be saved as it is, also one that is not text or too large to read here.
  $("reader-title").append(" ", el("a", {
    className: "download-link", href: `${base}/download?${query}`, download: "", textContent: "(download)",
  }));
  let loaded = 0;  // bytes of the file shown so far
  const loadPage = async () => {
    try {
      const view = await getJSON(`${base}/file?${query}&offset=${loaded}&limit=${LOG_PAGE_CHARS}`);
      $("reader-text").append(view.file_content);
      loaded += utf8Length(view.file_content);
      // The refusal view ("Could not read file.") has no size: nothing more to read.
      $("more").hidden = view.count === undefined || !view.file_content || loaded >= view.count;
    } catch (error) {
      $("reader-text").textContent = error.message;
      $("more").hidden = true;
    }
  };
  more = loadPage;
  await loadPage();
}

// -- wiring ---------------------------------------------------------------------------------

function switchTab(id) {
  for (const button of document.querySelectorAll(".tabs button"))
    button.classList.toggle("active", button.dataset.tab === id);
  $("tree-panel").hidden = id !== "tree-panel";
  $("files-panel").hidden = id !== "files-panel";
}

// The browser's Back and Forward buttons move between the list ("#") and runs ("#run/<id>").
function route() {
  const match = location.hash.match(/^#run\/(.+)$/);
  if (match) {
    const resultId = decodeURIComponent(match[1]);
    if (resultId !== currentRun) openRun(resultId);
  } else if (currentRun !== null || $("list-view").hidden) {
    showList(listOffset);
  }
}

async function start() {
  window.addEventListener("hashchange", route);
  $("home").addEventListener("click", (e) => { e.preventDefault(); location.hash = ""; showList(0); });
  $("prev").addEventListener("click", () => showList(listOffset - PAGE_SIZE));
  $("next").addEventListener("click", () => showList(listOffset + PAGE_SIZE));
  $("more").addEventListener("click", async () => {
    // One page at a time: a second click while a page loads would read the same page again.
    if (!more || $("more").disabled) return;
    $("more").disabled = true;
    try { await more(); } finally { $("more").disabled = false; }
  });
  for (const button of document.querySelectorAll(".tabs button"))
    button.addEventListener("click", () => switchTab(button.dataset.tab));
  const match = location.hash.match(/^#run\/(.+)$/);
  if (match) return openRun(decodeURIComponent(match[1]));
  let info = {};
  try { info = await getJSON("/api/info"); } catch (e) { /* the list says what is wrong */ }
  if (info.mode === "live" && !info.result_id) return startLive();
  if (info.latest && info.result_id) return openRun(info.result_id);
  return showList(0);
}

// -- live view --------------------------------------------------------------------------------
// While the job runs the page follows it over socket.io ("/liveview"): sections appear as they
// start and stop, a section's log, a task log or any run file streams into the reader, and the
// run directory's files are listed again as they change.

const live = {
  socket: null,
  nodes: new Map(),   // section id -> its tree item
  reader: null,       // what the reader follows: {kind: "section" | "file", key, tail}
};

function loadScript(src) {
  return new Promise((resolve, reject) => {
    const script = el("script", { src });
    script.onload = resolve;
    script.onerror = () => reject(new Error(`Cannot load ${src}`));
    document.head.append(script);
  });
}

async function startLive() {
  show("run");
  currentRun = null;
  $("run-title").textContent = "Live run";
  $("section-tree").replaceChildren();
  $("file-tree").replaceChildren();
  resetReader("Choose a section or a file");
  setStatus("Live view: the run is still going");
  try {
    await loadScript("/static/vendor/socket.io.min.js");
  } catch (error) {
    setStatus(error.message);
    return;
  }
  const socket = io("/liveview");
  live.socket = socket;
  socket.on("connect", () => {
    send({ cmd: "get_testsuite" });
    send({ cmd: "files" });
  });
  socket.on("liveview", onLiveMessage);
  socket.on("terminate", onTerminate);
}

function send(message) { live.socket.emit("liveview", message); }

function onLiveMessage(message) {
  switch (message.cmd) {
    case "section":
      if (!message.data.error) placeSection(message.data);
      break;
    case "get_testsuite":
      for (const section of message.data.sections) placeSection(section);
      break;
    case "files":
      renderLiveFiles(message.data);
      break;
    case "tail_start":
      break;
    case "section_log":
      if (live.reader && live.reader.kind === "section" && live.reader.key === message.section_id) {
        if (message.status === "running") appendFollowed(message.data);
        else {
          // The whole log of a finished section replaces what streamed in.
          $("reader-text").textContent = message.data;
          live.reader.tail = null;
        }
      }
      break;
    case "tasklog":
    case "readfile": {
      const name = message.cmd === "tasklog" ? message.task_name : message.filename;
      if (live.reader && live.reader.kind === "file" && live.reader.key === name)
        appendFollowed(message.data);
      break;
    }
    case "error":
      setStatus(message.data);
      break;
  }
}

// New text of a followed log; the reader keeps to the end while the user has not scrolled up.
function appendFollowed(text) {
  const reader = $("reader-text");
  const atEnd = reader.scrollHeight - reader.scrollTop - reader.clientHeight < 20;
  reader.append(text);
  if (atEnd) reader.scrollTop = reader.scrollHeight;
}

function sectionLabel(section) {
  const name = section.section_name || section.id;
  return section.result ? `${name} (${section.result})` : name;
}

// Puts a section in the tree, or brings its entry up to date (a stop after its start).
function placeSection(section) {
  const id = String(section.id);
  let item = live.nodes.get(id);
  if (!item) {
    item = el("li", {}, el("a", { className: "section-link", dataset: { sectionId: id } }));
    live.nodes.set(id, item);
    const parent = section.parent_id != null ? live.nodes.get(String(section.parent_id)) : null;
    if (parent) {
      let list = parent.querySelector(":scope > ul");
      if (!list) { list = el("ul"); parent.append(list); }
      list.append(item);
    } else {
      $("section-tree").append(item);
    }
  }
  // A snapshot taken before a section stopped may arrive after its stop event.
  const known = item.section;
  if (known && known.result && known.result !== "running" && section.result === "running") return;
  const link = item.querySelector(":scope > a");
  link.textContent = sectionLabel(section);
  link.className = `section-link result-${section.result || "none"}`;
  link.onclick = () => openLiveSection(section);
  item.section = section;
  if (section.parent_id == null && section.section_name)
    $("run-title").textContent = `Live run ${section.section_name}`;
}

function stopFollowing() {
  const tail = live.reader && live.reader.tail;
  if (tail) send({ cmd: "stop_tailing", data: tail });
  live.reader = null;
}

function openLiveSection(section) {
  stopFollowing();
  resetReader(`Section ${section.section_name || section.id}`);
  const id = String(section.id);
  const running = section.result === "running" || section.stop_time == null;
  live.reader = { kind: "section", key: id, tail: running ? { event_name: "section_log", name: id } : null };
  if (!section.log_file) {
    $("reader-text").textContent = "This section has no log.";
    return;
  }
  send({ cmd: "section_log", data: section });
}

function openLiveFile(path) {
  stopFollowing();
  resetReader(path);
  live.reader = { kind: "file", key: path, tail: { event_name: "readfile", name: path } };
  send({ cmd: "readfile", data: path });
}

function renderLiveFiles(entries) {
  const folders = new Map();
  const roots = [];
  for (const entry of entries) {
    const path = entry.item_path;
    const cut = path.lastIndexOf("/");
    const parent = cut >= 0 ? folders.get(path.slice(0, cut)) : null;
    const label = entry.is_dir ? `${entry.file_name}/` : `${entry.file_name} (${entry.file_size} B)`;
    const item = entry.is_dir
      ? el("li", { textContent: label })
      : el("li", {}, el("a", {
          className: "file-link", textContent: label, dataset: { path },
          onclick: () => openLiveFile(path),
        }));
    if (entry.is_dir) { const list = el("ul"); item.append(list); folders.set(path, list); }
    if (parent) parent.append(item); else roots.push(item);
  }
  $("file-tree").replaceChildren(...roots);
}

function onTerminate(payload) {
  stopFollowing();
  const status = $("status");
  status.replaceChildren("The run has ended.");
  if (payload && payload.result_id) {
    status.append(" ", el("a", {
      id: "open-archive", href: "#", textContent: `Open its archive ${payload.result_id}`,
      onclick: (e) => { e.preventDefault(); live.socket.disconnect(); openRun(payload.result_id); },
    }));
  }
}

start();
