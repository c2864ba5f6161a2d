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
// Sections are fetched a task at a time, in pages, and drawn in slices between which the
// browser gets its turn, so that a run of a hundred thousand sections shows its task list at once
// and stays usable while the rest is drawn. A run this small is drawn in one go.
const SECTIONS_PAGE = 5000;
const DRAW_SLICE = 500;
const DRAW_AT_ONCE = 3000;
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

// -- results ----------------------------------------------------------------------------------
// Every reader writes results in its own words ("passed", "fail", "errored", "SKIP", "NOT RUN"...);
// each word belongs to one kind, which gives it its colour. Words of no known kind stay neutral.

const RESULT_KINDS = new Map([
  ["passed", "passed"], ["pass", "passed"], ["success", "passed"],
  ["passx", "passx"],
  ["failed", "failed"], ["fail", "failed"], ["failure", "failed"],
  ["errored", "errored"], ["error", "errored"],
  ["aborted", "aborted"], ["abort", "aborted"],
  ["blocked", "blocked"], ["block", "blocked"],
  ["skipped", "skipped"], ["skip", "skipped"], ["not run", "skipped"],
  ["never_run", "skipped"], ["never_ran", "skipped"],
  ["unknown", "unknown"],
  ["running", "running"],
]);

function resultWord(result) {
  return result === undefined || result === null ? "" : String(result);
}

function resultKind(result) {
  const word = resultWord(result).trim().toLowerCase();
  return word ? RESULT_KINDS.get(word) || "other" : "none";
}

// The name, and the result's word as a badge in the colour of its kind; the node's text reads
// "name (result)" and its `data-result` holds the word.
function resultLabel(node, name, result) {
  const word = resultWord(result);
  node.textContent = name;
  node.classList.add(`result-${resultKind(result)}`);
  node.dataset.result = word;
  if (word) node.append(el("span", { className: "badge", textContent: ` (${word})`, dataset: { word } }));
  return node;
}

function badge(word) {
  return el("span", { className: `badge result-${resultKind(word)}`, textContent: word, dataset: { word } });
}

// A run's verdict from its counters: failed when anything failed, errored, aborted or was
// blocked; passed when something passed; skipped when all was skipped. Counters that count
// nothing leave the run's own result, if it has one.
function verdictOf(summary, result) {
  const count = (...keys) => keys.reduce((sum, key) => sum + (Number(summary[key]) || 0), 0);
  if (count("fail", "error", "abort", "block", "failed", "errored", "aborted", "blocked") > 0) return "failed";
  if (count("pass", "passx", "passed") > 0) return "passed";
  if (count("skip", "skipped") > 0) return "skipped";
  return resultWord(result);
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
  const token = ++runToken;  // the run left, or a list page asked for before, stops filling the page
  listOffset = Math.max(0, offset);
  const tbody = $("runs").querySelector("tbody");
  let page;
  try {
    page = await getJSON(`/results?offset=${listOffset}&limit=${PAGE_SIZE}`);
  } catch (error) {
    if (token !== runToken) return;
    tbody.replaceChildren();
    setStatus(error.message);
    return;
  }
  if (token !== runToken) return;
  setStatus("");
  tbody.replaceChildren(...page.results.map(runRow));
  const last = Math.min(listOffset + PAGE_SIZE, page.count);
  $("page-info").textContent = page.count ? `${listOffset + 1}–${last} of ${page.count}` : "no runs found";
  $("prev").disabled = listOffset === 0;
  $("next").disabled = last >= page.count;
}

// "results.json could not be read: JSONDecodeError: ...", for a run whose report was there but
// could not be read (another reader then made its logs browsable); else the empty text.
function unreadReport(overview) {
  const unread = overview.unread_report;
  return unread ? `${unread.file} could not be read: ${unread.error}` : "";
}

function runRow(entry) {
  const summary = entry.summary || {};
  const verdict = entry.status === "completed" ? verdictOf(summary, entry.result) : "";
  const unread = unreadReport(entry);
  const row = el("tr", { className: entry.status, dataset: { resultId: entry.result_id } },
    el("td", { textContent: entry.result_id }),
    el("td", { textContent: entry.suite_name || "" }),
    el("td", { textContent: entry.status }),
    el("td", { className: "verdict" },
      ...(verdict ? [badge(verdict)] : []),
      ...(unread ? [el("span", { className: "unread-report", textContent: unread })] : [])),
    el("td", { textContent: entry.start_time || "" }),
    el("td", { textContent: summary.pass ?? "" }),
    el("td", { textContent: summary.fail ?? "" }),
    el("td", { textContent: entry.archive_location || "" }));
  if (verdict) row.classList.add(`verdict-${resultKind(verdict)}`);
  row.addEventListener("click", () => openRun(entry.result_id));
  return row;
}

// -- one run --------------------------------------------------------------------------------

// Each opening of a run or of the list takes a new one; work for an older one stops.
let runToken = 0;
let sectionTree = null;  // the open run's SectionTree

// Yields to the browser (input, drawing) and comes back at once after; unlike a timer it is not
// slowed down in a tab in the background.
function nextTurn() {
  return new Promise((resolve) => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => resolve();
    channel.port2.postMessage(null);
  });
}

async function openRun(resultId) {
  show("run");
  currentRun = resultId;  // before the hash changes, so that route() sees this run as open
  const token = ++runToken;
  sectionTree = null;
  location.hash = `run/${encodeURIComponent(resultId)}`;
  $("run-title").textContent = resultId;
  $("run-overview").replaceChildren();
  $("section-tree").replaceChildren();
  $("file-tree").replaceChildren();
  resetReader("Choose a section or a file");
  const base = `/results/${encodeURIComponent(resultId)}`;
  let outline;
  try {
    outline = await getJSON(`${base}/outline`);
  } catch (error) {
    if (token !== runToken) return;
    setStatus(error.message);
    // No reader could read this run (no report, say): its files are still there to look at.
    $("section-tree").replaceChildren(el("li", { textContent: error.message }));
    switchTab("files-panel");
    loadFiles(resultId);
    return;
  }
  if (token !== runToken) return;
  setStatus("");
  loadFiles(resultId);
  const overview = outline.overview || {};
  const tree = new SectionTree(resultId, overview.result_format === "robot");
  const scripts = outline.scripts || [];
  const total = scripts.reduce((sum, script) => sum + (script.section_count || 0), 0);
  const page = (offset, limit) => getJSON(`${base}/sections?offset=${offset}&limit=${limit}`);
  const drawOutline = () => {
    sectionTree = tree;
    renderOverview(overview);
    tree.begin(scripts, total);
    if (overview.unread_report) setStatus(unreadReport(overview));
  };
  try {
    if (total <= DRAW_AT_ONCE) {
      const sections = total ? (await page(0, total)).sections : [];
      if (token !== runToken) return;
      drawOutline();
      tree.add(sections);
      return;
    }
    drawOutline();
    let next = page(0, SECTIONS_PAGE);
    for (let offset = 0; offset < total;) {
      const { sections } = await next;
      if (token !== runToken || !sections.length) return;
      offset += sections.length;
      if (offset < total) next = page(offset, SECTIONS_PAGE);  // on its way while this one is drawn
      for (let at = 0; at < sections.length; at += DRAW_SLICE) {
        tree.add(sections.slice(at, at + DRAW_SLICE));
        await nextTurn();
        if (token !== runToken) return;
      }
    }
  } catch (error) {
    if (token !== runToken) return;
    if (!sectionTree) drawOutline();
    setStatus(`Not every section could be shown: ${error.message}`);
  }
}

function renderOverview(overview) {
  const shown = ["suite_name", "result_format", "submitter", "testbed", "start_time", "stop_time",
                 "run_time", "exec_host", "archive_location"];
  const items = [];
  const summary = overview.summary || {};
  const unread = unreadReport(overview);
  // A run that only its task log shows, its report not read, counts nothing: no verdict is made
  // of its counters. One that a later report read is judged by that report's counters.
  const verdict = unread && overview.result_format === "raw" ? "" : verdictOf(summary, overview.result);
  if (unread) items.push(el("dt", { textContent: "report" }), el("dd", { className: "unread-report", textContent: unread }));
  if (verdict) items.push(el("dt", { textContent: "verdict" }), el("dd", {}, badge(verdict)));
  for (const key of shown) {
    if (overview[key] === undefined || overview[key] === null || overview[key] === "") continue;
    items.push(el("dt", { textContent: key }), el("dd", { textContent: String(overview[key]) }));
  }
  const counts = Object.entries(summary).map(([k, v]) => `${k} ${v}`).join(", ");
  items.push(el("dt", { textContent: "summary" }), el("dd", { textContent: counts }));
  $("run-overview").replaceChildren(...items);
}

// The tree of a run's tasks and sections, drawn as its records arrive: first each task's own
// record, then the sections in their pre-order, so that a parent is always drawn before its
// children.
class SectionTree {
  constructor(resultId, robot) {
    this.resultId = resultId;
    this.robot = robot;
    this.records = new Map();  // section id -> its record
    this.items = new Map();    // section id -> its tree item
  }

  begin(scripts, total) {
    const roots = [];
    for (const script of scripts) if (script.task) roots.push(this.item(script.task));
    if (!scripts.length) roots.push(el("li", { textContent: "This run has no tasks." }));
    else if (!total) roots.push(el("li", { textContent: "This run's tasks have no sections." }));
    $("section-tree").replaceChildren(...roots);
  }

  item(section) {
    const id = String(section.id);
    const link = el("a", { className: "section-link", dataset: { sectionId: id } });
    resultLabel(link, `${section.section_name || section.section_id || section.id}`, section.result);
    const item = el("li", {}, link);
    this.records.set(id, section);
    this.items.set(id, item);
    return item;
  }

  add(sections) {
    const tree = $("section-tree");
    for (const section of sections) {
      if (this.items.has(String(section.id))) continue;  // a task's own record, drawn already
      const item = this.item(section);
      const parent = section.parent_id != null ? this.items.get(String(section.parent_id)) : null;
      if (parent) {
        if (!parent.sublist) { parent.sublist = el("ul"); parent.append(parent.sublist); }
        parent.sublist.append(item);
      } else {
        tree.append(item);
      }
    }
  }

  open(id) {
    const section = this.records.get(id);
    if (section) openSection(this.resultId, section, this.robot);
  }
}

// Each section, step, execution or file opened in the reader takes a new token. Answers come in
// any order (a click on B soon after one on A may get B's log first): one that comes for what the
// reader no longer shows is dropped, else A's log would be put under B's title.
let readerToken = 0;

// The reader is about to show something new: returns whether it still shows that.
function claimReader() {
  const token = ++readerToken;
  more = null;
  $("more").hidden = true;
  $("more").disabled = false;
  return () => token === readerToken;
}

function resetReader(title) {
  const shown = claimReader();
  $("reader").scrollTop = 0;
  $("reader-title").textContent = title;
  $("reader-text").textContent = "";
  readerNote("");
  $("steps").replaceChildren();
  $("executions").replaceChildren();
  return shown;
}

// What the reader says in words in place of a log: that it is empty, or why it cannot be read.
function readerNote(text) {
  $("reader-note").textContent = text;
  $("reader-note").hidden = !text;
}

// What a section is, in words: a test case, a step, or a section of another kind.
function sectionKind(section) {
  const type = String(section.section_type || "").replace(/[\s_-]/g, "").toLowerCase();
  return type === "testcase" ? "test case" : type === "step" ? "step" : "section";
}

async function openSection(resultId, section, robot) {
  const shown = resetReader(`Section ${section.section_name || section.id}`);
  // Steps of a legacy XML report arrive flattened inside their section's record.
  if (Array.isArray(section.steps)) {
    $("steps").replaceChildren(...section.steps.map((step) => resultLabel(
      el("li", { className: "step" }), `${step.step_id || ""} ${step.step_name || ""}`, step.result)));
  }
  // A section whose record names no log file (a pytest test case, say, whose report names no
  // log) has no log and no device command executions to read. A Robot Framework run's sections
  // never name one: their messages are read from its output.
  if (!robot && !section.log_file) {
    readerNote(`This ${sectionKind(section)} has no log of its own in this run.`);
    return;
  }
  const base = `/results/${encodeURIComponent(resultId)}/sections/${encodeURIComponent(section.id)}`;
  let loaded = 0;  // bytes of the section shown so far (messages, for a Robot Framework run)
  const loadPage = async () => {
    // Its answer is applied while the reader still shows this section and no other page came
    // meanwhile (the same page asked for twice is shown once).
    const at = loaded, still = () => shown() && loaded === at;
    try {
      const limit = robot ? ROBOT_PAGE_MESSAGES : LOG_PAGE_CHARS;
      const page = await getJSON(`${base}/log?offset=${loaded}&limit=${limit}`);
      if (!still()) return;
      if (Array.isArray(page.file_content)) {
        // A Robot Framework run: the page is a list of (timestamp, level, text) messages.
        $("reader-text").append(page.file_content.map(robotLine).join(""));
        loaded += page.file_content.length;
        $("more").hidden = !page.file_content.length || loaded >= page.count;
      } else {
        $("reader-text").append(page.file_content);
        loaded += utf8Length(page.file_content);
        $("more").hidden = !page.file_content || loaded >= page.count;
      }
      if (!loaded) {
        // A Robot Framework section's messages are those that a test's own keywords write: a
        // test whose keywords only call others shows none, and neither do those keywords.
        readerNote(!robot ? "This section's log is empty."
          : "No messages are shown for this section: only those that a test's own keywords write "
            + "are read, not those of the keywords they call.");
      }
    } catch (error) {
      if (!still()) return;
      $("reader-text").textContent = "";
      readerNote(error.message);
      $("more").hidden = true;
    }
  };
  more = loadPage;
  await loadPage();
  if (!shown()) return;
  try {
    const executions = await getJSON(`${base}/executions`);
    if (!shown()) return;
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

// An execution takes the reader's title and text when its first page comes; the section's list of
// executions stays, to open another.
async function openExecution(base, execution) {
  const shown = claimReader();
  const title = `${execution.device} ${execution.execute_type}: ${execution.title || ""}`;
  const url = `${base}/executions/${encodeURIComponent(execution.execute_id)}`;
  let loaded = 0;  // lines of the execution shown so far
  const loadPage = async () => {
    const at = loaded, still = () => shown() && loaded === at;
    try {
      const detail = await getJSON(`${url}?offset=${loaded}&limit=${EXECUTION_PAGE_LINES}`);
      if (!still()) return;
      if (loaded === 0) {
        $("reader-title").textContent = title;
        $("reader-text").textContent = "";
      }
      $("reader-text").append(detail.log.file_content);
      loaded += EXECUTION_PAGE_LINES;
      $("more").hidden = loaded >= detail.lines;
      if (!detail.lines) readerNote("This execution has no lines.");
    } catch (error) {
      if (!still()) return;
      // A first page that fails says so under the execution's title, not the section's.
      if (loaded === 0) $("reader-title").textContent = title;
      $("reader-text").textContent = "";
      readerNote(error.message);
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
    if (currentRun === resultId) $("file-tree").replaceChildren(el("li", { textContent: error.message }));
    return;
  }
  if (currentRun !== resultId) return;
  // Each entry names itself only, not its whole path (which made the listing of a chain of
  // folders grow with the square of its depth). Entries come in pre-order, and the folder that
  // holds one is the last folder before it whose id is its parent_id (ids repeat across
  // folders); a file's path is the names of the folders above it and its own.
  const folders = new Map();  // id -> {name, above, list}
  const roots = [];
  for (const entry of entries) {
    const above = entry.parent_id === 0 ? null : folders.get(entry.parent_id) || null;
    const label = entry.is_dir ? `${entry.file_name}/` : `${entry.file_name} (${entry.file_size} B)`;
    let item;
    if (entry.is_dir) {
      const list = el("ul");
      item = el("li", { textContent: label });
      item.append(list);
      folders.set(entry.id, { name: entry.file_name, above, list });
    } else {
      const names = [entry.file_name];
      for (let folder = above; folder; folder = folder.above) names.push(folder.name);
      const path = names.reverse().join("/");
      item = el("li", {}, el("a", {
        className: "file-link", textContent: label, dataset: { path },
        onclick: () => openFile(resultId, path),
      }));
    }
    if (above) above.list.append(item); else roots.push(item);
  }
  $("file-tree").replaceChildren(...roots);
}

async function openFile(resultId, path) {
  const shown = resetReader(path);
  const base = `/results/${encodeURIComponent(resultId)}`;
  const query = `path=${encodeURIComponent(path)}`;
  // Any file can be saved as it is, also one that is not text or too large to read here.
  $("reader-title").append(" ", el("a", {
    className: "download-link", href: `${base}/download?${query}`, download: "", textContent: "(download)",
  }));
  let loaded = 0;  // bytes of the file shown so far
  const loadPage = async () => {
    const at = loaded, still = () => shown() && loaded === at;
    try {
      const view = await getJSON(`${base}/file?${query}&offset=${loaded}&limit=${LOG_PAGE_CHARS}`);
      if (!still()) return;
      // The refusal view has no size, and its text ("Could not read file.") is said in words
      // here instead: nothing of it is shown as the file's content.
      if (view.count === undefined) {
        readerNote("This file is not text that can be shown here; it can be downloaded.");
        $("more").hidden = true;
        return;
      }
      $("reader-text").append(view.file_content);
      loaded += utf8Length(view.file_content);
      $("more").hidden = !view.file_content || loaded >= view.count;
      if (!view.count) readerNote("This file is empty.");
    } catch (error) {
      if (!still()) return;
      $("reader-text").textContent = "";
      readerNote(error.message);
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
    const load = more, token = readerToken;
    $("more").disabled = true;
    // Another opened meanwhile has its own button: the page of this one does not free it.
    try { await load(); } finally { if (token === readerToken) $("more").disabled = false; }
  });
  for (const button of document.querySelectorAll(".tabs button"))
    button.addEventListener("click", () => switchTab(button.dataset.tab));
  // One listener for every section of an archived run (the live view's links have their own).
  $("section-tree").addEventListener("click", (event) => {
    const link = event.target.closest(".section-link");
    if (link && sectionTree) sectionTree.open(link.dataset.sectionId);
  });
  const match = location.hash.match(/^#run\/(.+)$/);
  if (match) return openRun(decodeURIComponent(match[1]));
  let info = {};
  const token = runToken;
  try { info = await getJSON("/api/info"); } catch (e) { /* the list says what is wrong */ }
  if (token !== runToken) return;  // the user opened the list meanwhile: it stays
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
  sectionTree = null;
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
          readerNote(message.data ? "" : "This section's log is empty.");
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
  link.className = "section-link";
  resultLabel(link, `${section.section_name || section.id}`, section.result);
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
    readerNote("This section has no log.");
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
