// The device command executions of a section (LogSection.child_execute, all_executions,
// get_execution) and LogExecute. The scan reads the section's lines in a worker thread; while
// every step it stands in for is this module's own, it finds the executions there natively.
#include <cstring>
#include <memory>
#include <vector>

#include "base_reader_core.hpp"
#include "glue/cpython.hpp"
#include "glue/fast_paths.hpp"

namespace base_reader {

// ---------------------------------------------------------------------------------------------
// What the scan may do natively. A native form stands in for a step only while the step is this
// module's own, asked where the step is taken: anything that runs Python code (a line test or a
// class of the caller's, a finalizer, a turn of the event loop) may replace any of them.

namespace {

// The section's line tests are this module's own. Asked of the whole scan before it runs
// natively (and again before each execution it makes), not of a step about to be called: the
// native scan then makes no call of either step, so nothing looked up here is called, and
// glue::is_own_method over the generic attribute lookup, which makes no bound method and runs
// no descriptor, answers (a section with a lookup of its own is scanned step by step). The
// scan step by step looks each step up once per line (glue::own_step) and calls what it found.
bool own_line_tests(py::handle self) {
  return glue::fast_paths() && Py_TYPE(self.ptr())->tp_getattro == PyObject_GenericGetAttr &&
         glue::is_own_method(self, TORVANE_NAME(_has_line_prefix), own.has_line_prefix) &&
         glue::is_own_method(self, TORVANE_NAME(_get_time), own.get_time);
}

// The section's host as the native line test takes it: its text, or the empty text for a host
// that is not text (which every line contains).
std::string host_utf8(py::handle host) {
  return PyUnicode_Check(host.ptr()) ? std::string(utf8_of(host)) : std::string();
}

// The section's host is still the one that the native line test took.
bool same_host(py::handle self, py::handle host) {
  return glue::get_attr(self, TORVANE_NAME(host)).ptr() == host.ptr();
}

// Pattern is this module's, holding the three patterns that it compiled: then they are matched
// natively.
bool own_patterns() {
  if (!glue::fast_paths()) return false;
  py::object cls = global(TORVANE_NAME(Pattern));
  return cls.ptr() == own.pattern_class &&
         glue::get_attr(cls, TORVANE_NAME(pattern_command)).ptr() == own.pattern_command &&
         glue::get_attr(cls, TORVANE_NAME(pattern_config_ping)).ptr() == own.pattern_config_ping &&
         glue::get_attr(cls, TORVANE_NAME(pattern_ping_ip)).ptr() == own.pattern_ping_ip;
}

// `cls(archive, **keywords)` is this module's LogExecute made as type.__call__ makes it:
// object.__new__, then this module's __init__.
bool own_construction(py::handle cls) {
  if (!glue::fast_paths() || cls.ptr() != own.execute_class || Py_TYPE(cls.ptr()) != &PyType_Type)
    return false;
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  return type->tp_new == PyBaseObject_Type.tp_new &&
         glue::cpython::type_lookup(type, TORVANE_NAME(__init__)) == own.execute_init;
}

// The attributes that the scan gives an execution, in the order that it gives them.
const std::array<PyObject*, 14>& execution_attributes() {
  static const std::array<PyObject*, 14> names = {TORVANE_NAME(archive),
                                                  TORVANE_NAME(start_line),
                                                  TORVANE_NAME(start_time),
                                                  TORVANE_NAME(logfile),
                                                  TORVANE_NAME(parent_id),
                                                  TORVANE_NAME(execute_id),
                                                  TORVANE_NAME(section_log_start),
                                                  TORVANE_NAME(section_log_size),
                                                  TORVANE_NAME(device),
                                                  TORVANE_NAME(execute_type),
                                                  TORVANE_NAME(title),
                                                  TORVANE_NAME(end_line),
                                                  TORVANE_NAME(stop_time),
                                                  TORVANE_NAME(logs)};
  return names;
}

// Executions of `cls` may be made from the native scan's findings, as plain objects with their
// attributes set directly: its own construction and type table (and, for `records`, its own
// to_json, so that a record is what to_json would give), the ordinary attribute access, and no
// class attribute under a name the scan sets (a descriptor would take the value).
bool native_executions(py::handle cls, bool records) {
  if (!own_construction(cls)) return false;
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  using glue::cpython::type_lookup;
  if (type->tp_getattro != PyObject_GenericGetAttr ||
      type->tp_setattro != PyObject_GenericSetAttr ||
      type_lookup(type, TORVANE_NAME(_format_type)) != own.format_type ||
      (records && type_lookup(type, TORVANE_NAME(to_json)) != own.to_json))
    return false;
  for (PyObject* name : execution_attributes())
    if (type_lookup(type, name)) return false;
  return true;
}

// What a scan is awaited for: the property's dict of executions, the records of all of them
// (all_executions), or the one with a given id (get_execution).
enum class Want { kAll, kRecords, kOne };

// The section's child_execute is this module's property: then all_executions and get_execution
// may run the scan themselves instead of reading the property.
bool own_child_execute(py::handle self) {
  PyTypeObject* type = Py_TYPE(self.ptr());
  return glue::fast_paths() && type->tp_getattro == PyObject_GenericGetAttr &&
         glue::cpython::type_lookup(type, TORVANE_NAME(child_execute)) == own.child_execute;
}

// The UTF-8 form of a text; false for anything else (or a text with lone surrogates).
bool text_utf8(py::handle text, std::string_view& out) {
  if (!PyUnicode_Check(text.ptr())) return false;
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
  if (!p) {
    PyErr_Clear();
    return false;
  }
  out = std::string_view(p, static_cast<size_t>(n));
  return true;
}

// Python text of bytes that the scan took from a decoded line (valid UTF-8).
py::object scanned_text(std::string_view s) {
  if (!torvane::text::is_ascii(s)) return utf8_str(s);
  py::object o = glue::steal(PyUnicode_New(static_cast<Py_ssize_t>(s.size()), 127));
  std::memcpy(PyUnicode_1BYTE_DATA(o.ptr()), s.data(), s.size());
  return o;
}

py::object optional_text(bool present, const std::string& s) {
  return present ? scanned_text(s) : py::none();
}

// Texts that recur across a section's executions (types, device names), each made once per
// scan: a handful of distinct values at most, so a short list is searched.
class RecurringTexts {
 public:
  py::object get(std::string_view s) {
    for (const auto& [text, obj] : seen_)
      if (text == s) return obj;
    py::object made = scanned_text(s);
    if (seen_.size() < 16) seen_.emplace_back(std::string(s), made);
    return made;
  }

 private:
  std::vector<std::pair<std::string, py::object>> seen_;
};

void set_item(PyObject* dict, py::handle key, py::handle value) {
  glue::check(PyDict_SetItem(dict, key.ptr(), value.ptr()));
}

// ---------------------------------------------------------------------------------------------
// The native scan: the whole section in the worker thread, only the executions found made into
// Python objects.

// The section's log, opened once for the whole scan and held by every read of it (a read in a
// worker thread goes on after its caller was cancelled).
using OpenLog = std::shared_ptr<const torvane::paths::OwnedFd>;

struct NativeScanJob {
  NativeScanJob(std::string host, std::string_view id_prefix) : scan(std::move(host), id_prefix) {}
  OpenLog log;
  int64_t start = 0, hint = 0;
  section_text::ExecutionScan scan;
  section_text::ReadStatus status;
};

std::function<void()> read_native_scan_job(std::shared_ptr<NativeScanJob> job) {
  return [job] {
    job->status = section_text::read_line_runs(job->log->get(), job->start, job->hint, job->scan);
  };
}

// An execution's parent: the section record's section_id, as the section gives it when the
// execution is made.
py::object parent_of(py::handle section) {
  return glue::get_attr(section, TORVANE_NAME(get))(py::handle(TORVANE_NAME(section_id)));
}

// What every execution of one section shares.
struct ExecutionContext {
  py::object host;  // the section's host that the native line test took
  py::object archive, logfile, log_start, log_size;
};

// Every step that the native scan stands in for is this module's own, and the section's log is
// a UTF-8 text file.
bool native_scan_applies(py::handle self, py::handle logfile, Want want) {
  std::string_view utf8;
  return own_line_tests(self) && own_patterns() &&
         native_executions(global(TORVANE_NAME(LogExecute)), want == Want::kRecords) &&
         text_utf8(logfile, utf8) && default_encoding_is_utf8();
}

// The record of an execution, as to_json gives it.
py::dict execution_record(const section_text::ScannedExecution& e, RecurringTexts& recurring) {
  py::dict record;
  set_item(record.ptr(), TORVANE_NAME(execute_id),
           scanned_text(std::string_view(e.id, sizeof e.id)));
  if (e.has_title) set_item(record.ptr(), TORVANE_NAME(title), scanned_text(e.title));
  set_item(record.ptr(), TORVANE_NAME(execute_type), recurring.get(e.execute_type));
  set_item(record.ptr(), TORVANE_NAME(device), recurring.get(e.device));
  set_item(record.ptr(), TORVANE_NAME(start_time), optional_text(e.has_start_time, e.start_time));
  if (e.has_logs) set_item(record.ptr(), TORVANE_NAME(logs), scanned_text(e.logs));
  return record;
}

// A LogExecute of the native scan: its attributes set in the order that its construction and
// the scan give them.
py::object execution_object(py::handle cls, const ExecutionContext& ctx, py::handle parent_id,
                            const section_text::ScannedExecution& e, RecurringTexts& recurring) {
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  py::tuple no_args(0);
  py::object obj = glue::steal(type->tp_new(type, no_args.ptr(), nullptr));
  const std::array<PyObject*, 14>& n = execution_attributes();
  glue::set_attr(obj, n[0], ctx.archive);
  glue::set_attr(obj, n[1], py::int_(e.start_line));
  glue::set_attr(obj, n[2], optional_text(e.has_start_time, e.start_time));
  glue::set_attr(obj, n[3], ctx.logfile);
  glue::set_attr(obj, n[4], parent_id);
  glue::set_attr(obj, n[5], scanned_text(std::string_view(e.id, sizeof e.id)));
  glue::set_attr(obj, n[6], ctx.log_start);
  glue::set_attr(obj, n[7], ctx.log_size);
  glue::set_attr(obj, n[8], recurring.get(e.device));
  glue::set_attr(obj, n[9], recurring.get(e.execute_type));
  // A command's title comes with its header, a ping's with its target line: either way it
  // follows the type.
  if (e.has_title) glue::set_attr(obj, n[10], scanned_text(e.title));
  glue::set_attr(obj, n[11], py::int_(e.end_line));
  glue::set_attr(obj, n[12], optional_text(e.has_stop_time, e.stop_time));
  if (e.has_logs) glue::set_attr(obj, n[13], scanned_text(e.logs));
  return obj;
}

// The native scan's executions in the form the caller awaits; null when a step it stands in for
// is no longer this module's own. That is asked again before each execution is made: making one
// may run a finalizer, which may replace anything. An execution's parent is read (the section's
// `get`, Python code) before that check, as the scan step by step reads it before it looks up
// the class that makes the execution; the records, which to_json makes after every execution
// is made, are checked once more at the end.
py::object native_result(py::handle self, const std::vector<section_text::ScannedExecution>& found,
                         Want want, py::handle wanted, const ExecutionContext& ctx) {
  RecurringTexts recurring;
  const bool records = want == Want::kRecords;
  py::object cls;
  auto still_native = [&] {
    // The reads that may run Python code (the section's host, the patterns on their class)
    // come first; the checks of the steps and the class, which run none, follow them.
    if (!same_host(self, ctx.host) || !own_patterns()) return false;
    cls = global(TORVANE_NAME(LogExecute));
    return own_line_tests(self) && native_executions(cls, records);
  };
  if (!still_native()) return py::object();
  if (want == Want::kOne) {
    // `wanted` is a str: equal to an id exactly when it has the id's characters.
    std::string_view id;
    if (!text_utf8(wanted, id) || id.size() != 36) return py::none();
    for (const section_text::ScannedExecution& e : found) {
      if (std::memcmp(e.id, id.data(), 36) != 0) continue;
      py::object parent = parent_of(self);
      if (!still_native()) return py::object();
      return execution_object(cls, ctx, parent, e, recurring);
    }
    return py::none();
  }
  py::list out_records;
  py::dict out;
  for (const section_text::ScannedExecution& e : found) {
    if (records) {
      if (!still_native()) return py::object();
      out_records.append(execution_record(e, recurring));
    } else {
      py::object parent = parent_of(self);
      if (!still_native()) return py::object();
      py::object obj = execution_object(cls, ctx, parent, e, recurring);
      set_item(out.ptr(), glue::get_attr(obj, TORVANE_NAME(execute_id)), obj);
    }
  }
  if (records) {
    if (!still_native()) return py::object();
    return out_records;
  }
  return out;
}

// Scans the section natively, for a section whose every step is this module's own: `out` is
// left null when the scan must be taken step by step after all (a step replaced meanwhile, or
// a ping target line that only `re` can judge).
Task native_scan(py::object self, py::object archive, py::object logfile, OpenLog log, Want want,
                 py::object wanted, std::shared_ptr<py::object> out) {
  std::string_view logfile_utf8;
  text_utf8(logfile, logfile_utf8);
  py::object host = glue::get_attr(self, TORVANE_NAME(host));
  auto native = std::make_shared<NativeScanJob>(host_utf8(host), logfile_utf8);
  native->log = std::move(log);
  ExecutionContext ctx{host, archive, logfile, self.attr("log_start"), self.attr("log_size")};
  native->start = as_int64(ctx.log_start);
  native->hint = as_int64(ctx.log_size);
  py::object scan_read = glue::run_blocking(read_native_scan_job(native));
  co_await scan_read;
  raise_read_status(native->status, logfile, native->start);
  if (!native->scan.undecided) *out = native_result(self, native->scan.closed, want, wanted, ctx);
  co_return py::none();
}

// ---------------------------------------------------------------------------------------------
// The scan step by step: the section's lines are read (natively in the worker thread for a
// UTF-8 file), then each line goes through the steps of the scan, each step taken natively only
// while it is this module's own at that line.

struct ScanJob {
  OpenLog log;
  int64_t start = 0, hint = 0;
  section_text::ScanSink sink;
  section_text::ReadStatus status;
};

// The blocking step of a scan: one pass over the section's lines.
std::function<void()> read_scan_job(std::shared_ptr<ScanJob> job) {
  return [job] {
    job->status = section_text::read_lines(job->log->get(), job->start, job->hint, job->sink);
  };
}

// Every line of the section, into the sink: the section's Robot messages split at line ends,
// or the lines of its slice of the log file.
Task read_scan_lines(py::object self, py::object logfile, bool robot, py::object member,
                     OpenLog log, std::shared_ptr<ScanJob> job) {
  section_text::ScanSink& sink = job->sink;
  if (robot) {
    py::object page = co_await self.attr("get_robot_log_content")(0, -1);
    for (py::handle entry : page[py::str("file_content")]) {
      py::object text = entry[py::int_(-1)];
      // A message without text is one empty line.
      std::string_view t = text.is_none() ? std::string_view() : utf8_of(text);
      size_t pos = 0;
      for (;;) {
        size_t nl = t.find('\n', pos);
        sink.line(t.substr(pos, nl == std::string_view::npos ? nl : nl - pos));
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
      }
    }
    co_return py::none();
  }
  py::object log_start = self.attr("log_start"), log_size = self.attr("log_size");
  if (!member.is_none()) {  // read from the zip (see log_member)
    py::list lines = co_await zip_members().attr("readlines")(member, log_start, log_size);
    for (py::handle line : lines) sink.line(utf8_of(line));
  } else if (default_encoding_is_utf8()) {
    job->log = log;
    job->start = as_int64(log_start);
    job->hint = as_int64(log_size);
    py::object scan_read = glue::run_blocking(read_scan_job(job));
    co_await scan_read;
    raise_read_status(job->status, logfile, job->start);
  } else {
    py::list lines = co_await python_readlines(logfile, log->get(), log_start, log_size);
    for (py::handle line : lines) sink.line(utf8_of(line));
  }
  co_return py::none();
}

// The excerpt of an execution without a title: its first lines, at most ten.
py::str excerpt(const section_text::ExcerptChunk& chunk, size_t lines) {
  if (lines <= 10)
    return utf8_str(section_text::py_rstrip(
        std::string_view(chunk.text).substr(0, chunk.line_ends[lines - 1])));
  return utf8_str(chunk.text + "(truncate)");
}

// LogExecute(archive=..., <names>=...) through vectorcall, keyword names in their order.
py::object new_execution(py::handle cls, const std::vector<py::object>& values,
                         py::handle kwnames) {
  // The native matches give eleven values; a replaced pattern may give any number of groups.
  std::vector<PyObject*> args(values.size());
  for (size_t i = 0; i < values.size(); ++i) args[i] = values[i].ptr();
  return glue::steal(PyObject_Vectorcall(cls.ptr(), args.data(), 0, kwnames.ptr()));
}

// The scan's steps over the lines in the sink, with the section's values that every execution
// takes. Returns the dict of executions closed, by id.
class ExecutionWalk {
 public:
  ExecutionWalk(py::handle self, py::handle host, py::handle archive, py::handle logfile,
                const section_text::ScanSink& sink)
      : self_(py::reinterpret_borrow<py::object>(self)),
        host_(py::reinterpret_borrow<py::object>(host)),
        archive_(py::reinterpret_borrow<py::object>(archive)),
        logfile_(py::reinterpret_borrow<py::object>(logfile)),
        sink_(sink) {
    log_start_ = self_.attr("log_start");
    log_size_ = self_.attr("log_size");
    logfile_is_text_ = PyUnicode_Check(logfile_.ptr());
    if (logfile_is_text_) id_name_ = std::string(utf8_of(logfile_));
    id_prefix_ = id_name_.size();
  }

  py::dict run() {
    for (const section_text::ScanEvent& ev : sink_.events) line(ev);
    // An execution still open at the end has no closing line: it is dropped.
    return result_;
  }

 private:
  // One line: the steps of the scan in their order.
  void line(const section_text::ScanEvent& ev) {
    ev_ = &ev;
    stripped_ = py::object();
    headed_ = -1;
    if (current_ && headed()) close();
    if (current_ && untitled_ping()) {
      ping_target();
      return;
    }
    if (ev.plus3 && ev.chunk >= 0 && headed()) open();
  }

  // The stripped line as text, made when a Python step needs it.
  py::handle stripped() {
    if (!stripped_) stripped_ = utf8_str(ev_->stripped);
    return stripped_;
  }

  bool headed() {
    if (headed_ < 0) {
      glue::Step step = glue::own_step(self_, TORVANE_NAME(_has_line_prefix), own.has_line_prefix);
      if (!step.own())  // a replaced line test may answer with any object: its truth counts
        headed_ = glue::truthy(glue::call(step.found, stripped()));
      else if (same_host(self_, host_))
        headed_ = ev_->headed;
      else  // the host changed since the line was tested natively: our test, asked now
        headed_ = section_has_line_prefix(self_, py::reinterpret_borrow<py::object>(stripped()));
    }
    return headed_ == 1;
  }

  py::object time_of_line() {
    glue::Step step = glue::own_step(self_, TORVANE_NAME(_get_time), own.get_time);
    if (!step.own()) return glue::call(step.found, stripped());
    std::string_view t;
    if (!section_text::line_time(ev_->stripped, t)) return py::none();
    return utf8_str(t);
  }

  void close() {
    glue::set_attr(current_, TORVANE_NAME(end_line), py::int_(ev_->line_no));
    glue::set_attr(current_, TORVANE_NAME(stop_time), time_of_line());
    if (!glue::optional_attr(current_, TORVANE_NAME(title)))
      glue::set_attr(current_, TORVANE_NAME(logs),
                     excerpt(sink_.chunks[current_chunk_], ev_->line_no - current_start_));
    set_item(result_.ptr(), current_id_, current_);
    current_ = py::object();
  }

  // The open execution is a ping without a title yet, as it stands at this line.
  bool untitled_ping() {
    py::object type = glue::optional_attr(current_, TORVANE_NAME(execute_type));
    return type && equals(type, TORVANE_NAME(ping)) &&
           !glue::optional_attr(current_, TORVANE_NAME(title));
  }

  void ping_target() {
    if (own_patterns()) {
      // Only a line that starts like a target line can match.
      if (!ev_->target) return;
      std::string_view ip;
      const int native = section_text::match_ping_target(ev_->stripped, ip);
      if (native == 1) glue::set_attr(current_, TORVANE_NAME(title), utf8_str(ip));
      if (native >= 0) return;
    }
    py::object pattern =
        glue::get_attr(global(TORVANE_NAME(Pattern)), TORVANE_NAME(pattern_ping_ip));
    py::object m = pattern.attr("match")(stripped());
    if (!m.is_none()) glue::set_attr(current_, TORVANE_NAME(title), m.attr("group")("ip"));
  }

  // Keyword names of LogExecute for the native matches: the values every execution takes, then
  // the pattern's groups.
  static py::tuple keyword_names(std::initializer_list<PyObject*> groups) {
    py::tuple names(8 + groups.size());
    size_t i = 0;
    for (PyObject* name : fixed_keywords()) names[i++] = py::handle(name);
    for (PyObject* name : groups) names[i++] = py::handle(name);
    return names;
  }

  static const std::array<PyObject*, 8>& fixed_keywords() {
    static const std::array<PyObject*, 8> names = {
        TORVANE_NAME(archive),           TORVANE_NAME(start_line),      TORVANE_NAME(start_time),
        TORVANE_NAME(logfile),           TORVANE_NAME(parent_id),       TORVANE_NAME(execute_id),
        TORVANE_NAME(section_log_start), TORVANE_NAME(section_log_size)};
    return names;
  }

  // The header's match: the keyword names and (after the eight values every execution takes)
  // the values of the pattern's groups; false when neither pattern matches.
  bool match(std::vector<py::object>& values, py::tuple& names) {
    std::string_view message = section_text::header_message(ev_->stripped);
    values.assign(8, py::object());
    if (own_patterns()) {
      section_text::HeaderMatch hm;
      if (!section_text::match_header(message, hm)) return false;
      values.push_back(utf8_str(hm.device));
      values.push_back(utf8_str(hm.execute_type));
      if (hm.has_title) values.push_back(utf8_str(hm.title));
      static const py::tuple* const command = new py::tuple(
          keyword_names({TORVANE_NAME(device), TORVANE_NAME(execute_type), TORVANE_NAME(title)}));
      static const py::tuple* const config_ping =
          new py::tuple(keyword_names({TORVANE_NAME(device), TORVANE_NAME(execute_type)}));
      names = hm.has_title ? *command : *config_ping;
      return true;
    }
    py::str message_obj = utf8_str(message);
    py::object patterns = global(TORVANE_NAME(Pattern));
    py::object m =
        glue::get_attr(patterns, TORVANE_NAME(pattern_config_ping)).attr("match")(message_obj);
    if (m.is_none())
      m = glue::get_attr(patterns, TORVANE_NAME(pattern_command)).attr("match")(message_obj);
    if (m.is_none()) return false;
    py::dict groups = m.attr("groupdict")();
    names = py::tuple(8 + py::len(groups));
    size_t i = 0;
    for (PyObject* name : fixed_keywords()) names[i++] = py::handle(name);
    for (auto item : groups) {
      names[i++] = item.first;
      values.push_back(py::reinterpret_borrow<py::object>(item.second));
    }
    return true;
  }

  py::object execution_id() {
    if (logfile_is_text_) {
      id_name_.resize(id_prefix_);
      id_name_ += std::to_string(ev_->line_no);
      return py::str(section_text::uuid3_x500(id_name_));
    }
    py::object uuid = glue::mod("uuid");
    return py::str(uuid.attr("uuid3")(uuid.attr("NAMESPACE_X500"),
                                      logfile_ + py::str(py::int_(ev_->line_no))));
  }

  void open() {
    std::vector<py::object> values;
    py::tuple names;
    if (!match(values, names)) return;
    values[0] = archive_;
    values[1] = py::int_(ev_->line_no);
    values[2] = time_of_line();
    values[3] = logfile_;
    values[4] = parent_of(self_);
    values[5] = execution_id();
    values[6] = log_start_;
    values[7] = log_size_;
    current_id_ = values[5];
    current_ = new_execution(global(TORVANE_NAME(LogExecute)), values, names);
    current_start_ = ev_->line_no;
    current_chunk_ = ev_->chunk;
  }

  py::object self_, host_, archive_, logfile_, log_start_, log_size_;
  const section_text::ScanSink& sink_;
  bool logfile_is_text_ = false;
  std::string id_name_;
  size_t id_prefix_ = 0;

  py::dict result_;
  const section_text::ScanEvent* ev_ = nullptr;
  py::object stripped_;
  int headed_ = -1;
  py::object current_, current_id_;  // the open execution
  size_t current_start_ = 0;
  int64_t current_chunk_ = -1;
};

// The dict of executions (the scan's own result) in the form the caller awaits.
py::object scan_result(py::object result, Want want, py::handle wanted) {
  if (want == Want::kAll) return result;
  if (want == Want::kOne) return result.attr("get")(wanted);
  py::list out;
  for (py::handle execution : result.attr("values")())
    out.append(glue::call_method(execution, TORVANE_NAME(to_json)));
  return out;
}

Task scan_executions_as(py::object self, Want want, py::object wanted) {
  py::object archive = self.attr("archive");
  co_await archive.attr("extract_archive")();
  const bool robot = equals(result_format(self), "robot");
  py::object logfile = self.attr("logfile");
  py::object member = py::none();
  OpenLog log;
  if (!robot) {
    check_inside_archive(archive, logfile);
    member = co_await log_member(archive, logfile);
    // Every read of the scan reads what was opened here, once unpacked.
    if (member.is_none())
      log = std::make_shared<const torvane::paths::OwnedFd>(open_log(archive, logfile));
  }
  if (!robot && member.is_none() && native_scan_applies(self, logfile, want)) {
    auto found = std::make_shared<py::object>();
    co_await native_scan(self, archive, logfile, log, want, wanted, found);
    if (*found) co_return *found;
  }
  auto job = std::make_shared<ScanJob>();
  py::object host = glue::get_attr(self, TORVANE_NAME(host));
  job->sink.host = host_utf8(host);
  // Every line is kept, with the native answers of the line tests beside it: each step decides
  // at its line whether the native answer stands.
  co_await read_scan_lines(self, logfile, robot, member, log, job);
  co_return scan_result(ExecutionWalk(self, host, archive, logfile, job->sink).run(), want, wanted);
}

}  // namespace

Task scan_executions(py::object self) {
  co_return co_await scan_executions_as(self, Want::kAll, py::none());
}

Task section_all_executions(py::object self) {
  // With the module's own property, the scan gives the records without the objects between.
  if (own_child_execute(self))
    co_return co_await scan_executions_as(self, Want::kRecords, py::none());
  py::object found = co_await self.attr("child_execute");
  co_return scan_result(found, Want::kRecords, py::none());
}

Task section_get_execution(py::object self, py::object execution_uuid) {
  // An exact str is found by its characters, so only that one execution need be made.
  if (own_child_execute(self) && PyUnicode_CheckExact(execution_uuid.ptr()))
    co_return co_await scan_executions_as(self, Want::kOne, execution_uuid);
  py::object found = co_await self.attr("child_execute");
  co_return found.attr("get")(execution_uuid);
}

// ---------------------------------------------------------------------------------------------
// LogExecute

// LogExecute(archive, **kwargs): vectorcall-shaped, since the scan builds thousands of them.
py::object execute_init(PyObject* const* args, size_t nargs, PyObject* kwnames) {
  if (nargs < 1) glue::raise(PyExc_TypeError, "__init__() missing required argument: 'self'");
  if (nargs > 2)
    glue::raise(PyExc_TypeError, "__init__() takes 2 positional arguments but " +
                                     std::to_string(nargs) + " were given");
  py::handle self = args[0];
  PyObject* archive = nargs == 2 ? args[1] : nullptr;
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  Py_ssize_t archive_kw = -1;
  for (Py_ssize_t i = 0; i < nkw; ++i) {
    PyObject* kw = PyTuple_GET_ITEM(kwnames, i);
    if (kw != TORVANE_NAME(archive) && PyUnicode_CompareWithASCIIString(kw, "archive") != 0)
      continue;
    if (archive)
      glue::raise(PyExc_TypeError, "__init__() got multiple values for argument 'archive'");
    archive = args[nargs + i];
    archive_kw = i;
  }
  if (!archive)
    glue::raise(PyExc_TypeError, "__init__() missing 1 required positional argument: 'archive'");
  glue::check(PyObject_SetAttr(self.ptr(), TORVANE_NAME(archive), archive));
  for (Py_ssize_t i = 0; i < nkw; ++i) {
    if (i == archive_kw) continue;
    glue::check(PyObject_SetAttr(self.ptr(), PyTuple_GET_ITEM(kwnames, i), args[nargs + i]));
  }
  glue::call_method(self, TORVANE_NAME(_format_type));
  return py::none();
}

py::object execute_format_type(py::object self) {
  py::handle name = TORVANE_NAME(execute_type);
  if (!py::hasattr(self, name)) return py::none();
  py::object t = py::getattr(self, name);
  if (!PyUnicode_Check(t.ptr())) return py::none();
  if (equals(t, TORVANE_NAME(executing)))
    py::setattr(self, name, py::str("execute"));
  else if (equals(t, TORVANE_NAME(configure)))
    py::setattr(self, name, py::str("config"));
  return py::none();
}

// `keys`: the record's keys as Python strings, made once when the class is built.
py::dict execute_to_json(py::handle self, py::handle keys) {
  py::dict record;
  for (py::handle name : keys)
    if (py::object value = glue::optional_attr(self, name.ptr())) record[name] = value;
  return record;
}

Task execute_read_logs(py::object self) {
  py::object start = self.attr("start_line");
  co_return co_await archive_line_page(
      self.attr("archive"), self.attr("logfile"), self.attr("section_log_start"),
      self.attr("section_log_size"), start, py::object(self.attr("end_line")) - start);
}

}  // namespace base_reader
