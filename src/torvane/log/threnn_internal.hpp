// What the source files of the extension module torvane.log.threnn share: the module's state,
// the types that cross from one file to another, and the functions one file calls in another.
// Internal to the module; every function here requires the GIL.
#pragma once

#include <Python.h>
#include <pthread.h>
#include <pybind11/eval.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "glue/calls.hpp"
#include "glue/glue.hpp"
#include "torvane/log/colouring.hpp"
#include "torvane/log/fast_paths.hpp"
#include "torvane/log/task_log_core.hpp"
#include "torvane/log/text_writer.hpp"

namespace torvane::log::threnn {

namespace py = pybind11;
namespace tl = torvane::log;
using glue::call_method;
using glue::steal;
using tl::get_attr;
using tl::optional_attr;
using tl::set_attr;
using tl::truthy;

// ---------------------------------------------------------------------------------------------
// Module state (threnn_state.cpp).

bool known_body(const char* what, py::handle fn);

// A standard function as the module found it, stood in for natively while the function in
// place is this one with this code and these defaults (both can be replaced in place). Empty,
// never matching, where its body is not the known one or the fast paths are off. Holds its
// objects, so that their addresses name them for the life of the process.
struct StdFunction {
  PyObject* fn = nullptr;
  PyObject* code = nullptr;
  PyObject* defaults = nullptr;
  PyObject* kwdefaults = nullptr;

  static StdFunction of(py::handle fn, bool known) {
    StdFunction s;
    if (!known || !PyFunction_Check(fn.ptr())) return s;
    s.fn = Py_NewRef(fn.ptr());
    s.code = Py_NewRef(PyFunction_GET_CODE(fn.ptr()));
    s.defaults = Py_XNewRef(PyFunction_GET_DEFAULTS(fn.ptr()));
    s.kwdefaults = Py_XNewRef(PyFunction_GET_KW_DEFAULTS(fn.ptr()));
    return s;
  }
  static StdFunction of(const char* what, py::handle fn) { return of(fn, known_body(what, fn)); }

  bool is(PyObject* f) const {
    return fn && f == fn && PyFunction_GET_CODE(f) == code &&
           PyFunction_GET_DEFAULTS(f) == defaults && PyFunction_GET_KW_DEFAULTS(f) == kwdefaults;
  }
  explicit operator bool() const { return fn != nullptr; }
};

struct Originals {
  PyObject* log_record;        // logging.LogRecord
  PyObject* get_message;       // logging.LogRecord.getMessage
  PyObject* format_time;       // logging.Formatter.formatTime
  PyObject* uses_time;         // logging.Formatter.usesTime
  PyObject* record_iter;       // ThrennLogRecord.__iter__
  PyObject* part_class;        // ThrennLogRecordPart
  PyObject* part_init;         // ThrennLogRecordPart.__init__
  PyObject* tags_class;        // ThrennLogTags
  PyObject* tags_copy;         // ThrennLogTags.copy
  PyObject* tags_str;          // ThrennLogTags.__str__
  PyObject* converter;         // ThrennLogFormatter.converter
  PyObject* appname_cache;     // logger name -> (application name, message name or None)
  PyObject* gethostname;       // socket.gethostname; null when the fast paths are off
  StdFunction active_count;    // threading.active_count
  PyObject* count_type;        // itertools.count
  PyObject* defaultdict_type;  // collections.defaultdict
  PyObject* part_dict;         // ThrennLogRecordPart's __dict__ descriptor
};

// An object kept for the life of the process.
inline PyObject* keep(py::object o) { return o.release().ptr(); }

extern PyObject* g_globals;
extern Originals g;
extern tl::ColourClasses g_colour;
py::object global(PyObject* name);
py::object logger();

// ---------------------------------------------------------------------------------------------
// Records and their tags (records.cpp).

// The objects that logging.LogRecord.__init__ reaches, for the native constructor: its own
// function (the native path stands in only while it is in place) and the helpers that it calls
// through module globals, each done natively only while it is the standard one.
// The built-in functions (get_ident, getpid) are null when the fast paths are off, as are the
// properties whose getters are not the known ones.
struct RecordInitOriginals {
  StdFunction init;                        // logging.LogRecord.__init__
  PyObject* logging_dict = nullptr;        // logging.__dict__ (its globals, read at each call)
  StdFunction get_level_name;              // logging.getLevelName
  StdFunction basename;                    // posixpath.basename
  StdFunction splitext;                    // posixpath.splitext
  StdFunction get_sep;                     // posixpath._get_sep, which basename calls
  StdFunction splitext_helper;             // genericpath._splitext, which splitext calls
  PyObject* posixpath_dict = nullptr;      // the globals of those functions, and the objects
  PyObject* genericpath_dict = nullptr;    // they reach through them (null when the fast
  PyObject* genericpath_module = nullptr;  // paths are off)
  PyObject* os_module = nullptr;
  PyObject* os_dict = nullptr;
  PyObject* fspath = nullptr;  // os.fspath
  PyObject* builtins_dict = nullptr;
  PyObject* builtins[3] = {};             // isinstance, bytes, max
  StdFunction current_thread;             // threading.current_thread
  PyObject* thread_name = nullptr;        // threading.Thread.name (the property)
  StdFunction current_process;            // multiprocessing.process.current_process
  PyObject* process_module = nullptr;     // multiprocessing.process (its globals)
  PyObject* process_name = nullptr;       // multiprocessing.process.BaseProcess.name (the property)
  PyObject* time_module = nullptr;        // time
  PyObject* get_ident = nullptr;          // _thread.get_ident
  PyObject* getpid = nullptr;             // os.getpid
  StdFunction instancecheck;              // abc.ABCMeta.__instancecheck__
  PyObject* abc_instancecheck = nullptr;  // _abc._abc_instancecheck, which it calls
};

py::object next_seqnum(py::handle process);
extern RecordInitOriginals g_init;
py::object copy_tags(py::handle tags);
void build_tags_class(py::module_& m);
void build_record_class(py::module_& m);

// ---------------------------------------------------------------------------------------------
// The parts of a record, one per line of its message (line_parts.cpp).

// What the tag sets of one text's lines have in common, kept while that text is written (its
// writer carries it, so it belongs to one call): the lines of one record hold tag sets with the
// same keys in the same order and, but for each part's own `part` tag, the same values. Keys and
// values are held, so that an address never names another object.
struct TagMemo {
  static constexpr Py_ssize_t kMax = 16;
  Py_ssize_t n = -1;
  std::array<py::object, kMax> keys, values;  // in the set's order
  std::array<unsigned char, kMax> order{};    // the set's places, sorted by key
  std::array<std::string, kMax> text;         // "[key=value]" at each place; empty: made anew
};

bool write_field(tl::TextWriter& w, PyObject* value);
bool has_line_break(PyObject* text);
py::object record_lines(py::handle self);
void build_record_part_class(py::module_& m);

// ---------------------------------------------------------------------------------------------
// Line formatters (formatters.cpp).

py::object formatter_format_to(py::object self, py::object record, PyObject* tail, bool* appended);
void build_formatters(py::module_& m);

// ---------------------------------------------------------------------------------------------
// What every handler of the module shares: its lock, its plan, the stream emit (handlers.cpp).

// Runs `release` (which throws py::error_already_set when it fails) with the pending error `e` set
// aside, so that a lock never stays held, then throws `e` again; a failing release replaces it, as
// in a Python `finally`.
template <class Release>
[[noreturn]] void release_keeping_error(py::error_already_set& e, Release&& release) {
  e.restore();
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  try {
    release();
  } catch (...) {
    Py_XDECREF(t);
    Py_XDECREF(v);
    Py_XDECREF(tb);
    throw;
  }
  PyErr_Restore(t, v, tb);
  throw py::error_already_set();
}

// The handler lock around `body`, released on every path.
template <class F>
auto locked(py::handle self, F&& body) {
  call_method(self, TORVANE_NAME(acquire));
  try {
    auto r = body();
    call_method(self, TORVANE_NAME(release));
    return r;
  } catch (py::error_already_set& e) {
    release_keeping_error(e, [&] { call_method(self, TORVANE_NAME(release)); });
  } catch (...) {
    PyObject* r = PyObject_CallMethodNoArgs(self.ptr(), TORVANE_NAME(release));
    Py_XDECREF(r);
    throw;
  }
}

// The logging framework's handler steps that the native handler paths stand in for while they
// are in place (not replaced on the class, a subclass or the instance).
struct HandlerOriginals {
  PyObject* handle;         // logging.Handler.handle
  PyObject* filter;         // logging.Filterer.filter
  PyObject* acquire;        // logging.Handler.acquire
  PyObject* release;        // logging.Handler.release
  PyObject* format;         // logging.Handler.format
  PyObject* stream_flush;   // logging.StreamHandler.flush
  PyObject* rlock;          // _thread.RLock, the lock that createLock makes
  PyObject* rlock_acquire;  // its acquire and release
  PyObject* rlock_release;
  PyObject* formatter_format = nullptr;  // ThrennLogFormatter.format
  PyObject* screen_class = nullptr;      // ScreenHandler
  PyObject* screen_emit = nullptr;       // ScreenHandler.emit
  PyObject* screen_stream = nullptr;     // ScreenHandler.stream
  PyObject* task_log_emit = nullptr;     // TaskLogHandler.emit
};

// What the steps from Handler.handle to the stream's write and flush find on one handler: which
// of its methods are the framework's (or ours), and its plain attributes. Worked out for one
// state of the handler's type and dictionary (glue::AttrState) and reused while that lasts. Every
// step asks for the plan anew, because a filter, a formatter or a stream may run Python code that
// changes the handler, and the very next step must see the change. The values are borrowed from
// the handler's dictionary or type, alive while the state lasts.
struct HandlerPlan {
  glue::AttrState state;
  PyObject* cls = nullptr;   // the class whose handle or emit runs
  bool handle_next = false;  // the handle after `cls` in the MRO is the framework's
  bool emit_next = false;    // the emit after `cls` is the stream handler's
  bool emit_own = false;     // self.emit is the one `cls` was built with
  bool filter = false, acquire = false, release = false, format = false, flush = false;
  glue::PlainAttr filters, lock, formatter, terminator, consolidating;
  // self.stream: a plain attribute, or (screen_stream) our property over `_stream`, which is
  // sys.stdout when None.
  bool screen_stream = false;
  glue::PlainAttr stream;
  // For `formatter`: its state, and whether its format is ours.
  glue::AttrState formatter_state;
  bool formatter_ours = false;
  // For a plain `stream`: its state, and the functions that its write and flush find on its type
  // (null where anything else is found).
  glue::AttrState stream_state;
  py::object stream_write, stream_flush;
};

void replan(HandlerPlan& p, py::handle self);

// Brings `p` up to date with `self` (a no-op while nothing changed).
inline void refresh(HandlerPlan& p, py::handle self) {
  if (!p.state.current(self.ptr())) [[unlikely]]
    replan(p, self);
}

using EmitStep = void (*)(HandlerPlan&, py::handle, py::handle, py::handle);

py::object handler_init_base(py::handle self);
py::object os_path();
py::object open_file(py::handle name, py::handle mode, py::handle encoding);
py::object has(py::handle obj, PyObject* name);
extern bool g_merging_workers;
extern thread_local bool t_record_locked;
extern PyObject* g_stream_emit;
int stream_fd(py::handle stream);
void handle_error(py::handle self, py::handle record, py::error_already_set& e);
extern HandlerOriginals g_handler;
HandlerPlan handler_plan(PyObject* cls, PyObject* self);
py::object handler_format(HandlerPlan& p, py::handle self, py::handle record,
                          PyObject* tail = nullptr, bool* appended = nullptr);
py::object handler_stream(HandlerPlan& p, py::handle self, bool& pure);
py::object handler_stream(HandlerPlan& p, py::handle self);
py::object stream_call(const HandlerPlan& p, py::handle stream, PyObject* name, PyObject* found,
                       PyObject* arg = nullptr);
void handler_flush(HandlerPlan& p, py::handle self, py::handle held);
py::object with_terminator(py::object text, HandlerPlan& p, py::handle self);
void stream_emit(HandlerPlan& p, py::handle self, py::handle record, py::handle held);
py::object handler_handle(py::handle cls, EmitStep emit, py::object self, py::object record);
py::object coloured_get(py::object self);
void set_coloured(py::handle self, py::handle value, PyObject* coloured_class, PyObject* plain);

// ---------------------------------------------------------------------------------------------
// The screen handler (screen_handler.cpp).

void build_screen_handler(py::module_& m);

// ---------------------------------------------------------------------------------------------
// The task-log handler (task_log_handler.cpp).

void build_task_log_handler(py::module_& m);

// ---------------------------------------------------------------------------------------------
// The task logs of forked processes (forked_logs.cpp).

bool fork_registered(py::handle self);
void enable_forked(py::object self, py::object consolidate);
void disable_forked(py::object self);
void forked(py::object instance);
void forked_finalizer(py::object self, py::object parent_logfile, py::object del);
py::object next_fork_logfile_function(py::module_& m);
py::object consolidate_next_forked_logfile(py::object self);

// ---------------------------------------------------------------------------------------------
// Module set-up (threnn.cpp).

PyObject* own(py::handle cls, const char* name);

}  // namespace torvane::log::threnn
