// torvane.log.commands.archive, the tails: `RunInfoFileHandler`, the run directory of a running
// job, where the line a tail starts from is found by a scan of the file and growing files are
// followed through `tail`, whose children are stopped however their consumers end.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "archive_parts.hpp"
#include "glue/calls.hpp"
#include "torvane/paths/inside.hpp"

namespace torvane::archive_parts {

// ---------------------------------------------------------------------------------------------
// RunInfoFileHandler

// The file `dir` / `filename` opened once, for a tail or its start scan to read that file and
// no other, whatever its name leads to afterwards; and that path as text, for messages.
// ValueError for a name that resolves outside `dir`, OSError when it cannot be opened.
struct RunFile {
  paths::OwnedFd fd;
  py::object path;
};

RunFile open_run_file(py::object self, py::object filename) {
  py::object root = self.attr("dir");
  RunFile out;
  out.path = py::str(root.attr("__truediv__")(filename));
  out.fd = paths::open_inside(root, filename, paths::Names::kPath);
  if (!out.fd)
    glue::raise(PyExc_ValueError,
                glue::format("{!r} lies outside the run directory {}", filename, root));
  return out;
}

// The line count after `pos` and the starts of the last `keep` lines, through the
// interpreter's own text layer (for default encodings other than UTF-8). Worker thread; `fd`
// is a copy of the caller's descriptor, which the text file takes over.
py::object tail_start_python(py::object fd, py::object pos, int64_t keep) {
  py::object f = open_text(fd);
  std::deque<int64_t> ring;
  int64_t n = 0;
  try {
    f.attr("seek")(pos);
    int64_t at = pos.cast<int64_t>();
    for (;;) {
      py::str line = f.attr("readline")();
      if (PyUnicode_GET_LENGTH(line.ptr()) == 0) break;
      ++n;
      if (keep > 0) {
        ring.push_back(at);
        if (int64_t(ring.size()) > keep) ring.pop_front();
      }
      at = f.attr("tell")().cast<int64_t>();
    }
  } catch (...) {
    f.attr("close")();
    throw;
  }
  f.attr("close")();
  return py::make_tuple(n, std::vector<int64_t>(ring.begin(), ring.end()));
}

// Awaitable (line count, starts of the last `keep` lines) of the opened `file` from byte `pos`.
py::object scan_tail_start(const RunFile& file, py::object pos, int64_t keep) {
  py::int_ fd(file.fd.get());
  if (!native_text())
    return glue::run_in_executor(py::cpp_function(&tail_start_python), held_for_worker(fd), pos,
                                 keep);
  SharedSource p = source_of(fd);
  const int64_t at = to_int64(pos, true);
  py::object path = file.path;
  return glue::run_blocking([p, at, keep] { return text::tail_start(p->source, at, keep); },
                            [path](text::TailStartResult r) -> py::object {
                              raise_failure(r.failure, path);
                              return py::make_tuple(r.lines, r.starts);
                            });
}

Task get_tail_start(py::object self, py::object filename, py::object start_bytes,
                    py::object line_offset) {
  RunFile logfile = open_run_file(self, filename);
  // Line arithmetic in Python integers: no line_offset, however large or negative, may
  // overflow it, and a missing line is reported under the index the arithmetic gives.
  py::object offset = py::reinterpret_steal<py::object>(PyNumber_Index(line_offset.ptr()));
  if (!offset) throw py::error_already_set();
  const py::int_ zero(0), one(1);
  // Only the last line_offset + 1 starts can be asked for, so only they are kept.
  py::object wanted = offset + one;
  const int64_t keep = wanted <= zero ? 0
                       : wanted > py::int_(std::numeric_limits<int64_t>::max())
                           ? std::numeric_limits<int64_t>::max()
                           : wanted.cast<int64_t>();
  py::object scanned = co_await scan_tail_start(logfile, start_bytes, keep);
  const int64_t lines = scanned[py::int_(0)].cast<int64_t>();
  py::list starts = scanned[py::int_(1)];
  py::object start_line = py::int_(lines) - one - offset;
  if (start_line < zero) start_line = zero;
  // The kept starts are those of lines [lines - len(starts), lines).
  const int64_t first_kept = lines - int64_t(starts.size());
  if (start_line >= py::int_(lines) || start_line < py::int_(first_kept)) {
    PyErr_SetObject(PyExc_KeyError, start_line.ptr());
    throw py::error_already_set();
  }
  py::dict out;
  out["start_line"] = start_line;
  out["start_bytes"] = starts[size_t(start_line.cast<int64_t>() - first_kept)];
  out["section_start_bytes"] = start_bytes;
  co_return out;
}

// One tail's own state: its child, the pipe and the text read but not yet handed out.
struct Tail {
  enum Phase { kNew, kPoll, kRead, kAfterYield, kDone };
  py::object handler, filename, start_bytes;
  py::object proc;     // subprocess.Popen, None before the start and after the stop
  py::object decoder;  // incremental decoder with universal-newline translation
  py::object path;     // the followed file, for messages
  py::object failure;  // what ended the tail, when a step failed
  int fd = -1;
  Phase phase = kNew;
};

// Stops the child: terminate, close the pipe, kill if it still runs, and have it reaped off
// the loop thread so that no zombie stays behind. Never raises.
void stop_child(Tail& t) {
  if (!t.proc || t.proc.is_none()) return;
  py::object proc = t.proc;
  t.proc = py::none();
  t.fd = -1;
  try {
    if (proc.attr("poll")().is_none()) proc.attr("terminate")();
    proc.attr("stdout").attr("close")();
    if (proc.attr("poll")().is_none()) {
      proc.attr("kill")();
      if (proc.attr("poll")().is_none())
        glue::mod("threading")
            .attr("Thread")(py::arg("target") = proc.attr("wait"), py::arg("daemon") = true)
            .attr("start")();
    }
  } catch (py::error_already_set& e) {
    if (!is_exception(e)) throw;
    glue::builtin("print")(py::str(e.value()));
  }
}

// Tails whose child runs. A consumer that is still iterating when the interpreter exits never
// closes its tail, and `tail -f` would run on for good: the exit hook stops them all.
std::vector<std::weak_ptr<Tail>>& live_tails() {
  static auto* tails = new std::vector<std::weak_ptr<Tail>>();  // outlives interpreter exit
  return *tails;
}

void register_tail(const std::shared_ptr<Tail>& t) {
  auto& tails = live_tails();
  std::erase_if(tails, [](const std::weak_ptr<Tail>& w) { return w.expired(); });
  tails.push_back(t);
}

void stop_all_tails() {
  auto tails = std::move(live_tails());
  live_tails().clear();
  for (auto& w : tails)
    if (auto t = w.lock()) stop_child(*t);
}

// A batch is bounded only so that one read of a huge backlog cannot take the viewer's memory;
// a job would have to log this much within one 0.25 s tick to reach it.
constexpr size_t kMaxBatchBytes = size_t(8) << 20;

// Reads all that the pipe holds now and returns it as the next batch, so that a tail keeps up
// with a job that logs faster than one small batch per tick; the last line may be unfinished
// and goes on in the next batch. Empty when nothing is available.
py::str next_batch(Tail& t) {
  std::string raw;
  char buf[65536];
  while (raw.size() < kMaxBatchBytes) {
    ssize_t got = ::read(t.fd, buf, sizeof buf);
    if (got > 0) {
      raw.append(buf, size_t(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      PyErr_SetFromErrno(PyExc_OSError);
      throw py::error_already_set();
    }
    break;  // nothing more now, or the end of the pipe
  }
  if (raw.empty()) return py::str("");
  // The decoder keeps back only an unfinished character or a CR that may start a CR LF.
  return t.decoder.attr("decode")(py::bytes(raw), false);
}

bool pipe_readable(int fd) {
  struct pollfd p{fd, POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, 0);
  } while (r < 0 && errno == EINTR);
  return r > 0;
}

[[noreturn]] void end_iteration() {
  PyErr_SetNone(PyExc_StopAsyncIteration);
  throw py::error_already_set();
}

// The end of a tail that a failing step ended: a consumer that iterates sees it end as any
// other, one that asks (the live view) finds the failure as the end's argument.
[[noreturn]] void end_iteration(py::handle failure) {
  py::object end = py::reinterpret_borrow<py::object>(PyExc_StopAsyncIteration)(failure);
  PyErr_SetObject(PyExc_StopAsyncIteration, end.ptr());
  throw py::error_already_set();
}

Task tail_next(std::shared_ptr<Tail> t) {
  if (t->phase == Tail::kDone) end_iteration();
  if (t->phase == Tail::kNew) {
    t->phase = Tail::kDone;  // until started: a failed start ends the tail
    // The file is opened here, once, and `tail` follows that descriptor (its standard input):
    // a name swapped for a link meanwhile can lead it nowhere else.
    std::optional<RunFile> file;
    try {
      file.emplace(open_run_file(t->handler, t->filename));
    } catch (py::error_already_set& e) {
      // A file that cannot be opened (missing, unreadable) ends the tail without a batch, as
      // `tail` itself ended on it.
      if (!e.matches(PyExc_OSError)) throw;
    }
    if (!file) end_iteration();
    t->path = file->path;
    py::object st = glue::mod("os").attr("fstat")(file->fd.get());
    if (!glue::mod("stat").attr("S_ISREG")(st.attr("st_mode")).cast<bool>()) {
      glue::builtin("print")(glue::format("Not a regular file: {!r}", t->path));
      end_iteration();
    }
    py::module_ sp = glue::mod("subprocess");
    py::list argv;
    argv.append("tail");
    argv.append("-c");
    argv.append(py::str("+{}").format(t->start_bytes + py::int_(1)));
    argv.append("-f");
    // `tail` looks for growth of its standard input by polling (no file name to watch): at
    // this pace a line reaches the next tick of the loop below.
    argv.append("-s");
    argv.append("0.1");
    argv.append("-");
    // The child's standard error is never read: it goes to the null device, so a chatty
    // `tail` can never block on a full pipe.
    t->proc = sp.attr("Popen")(argv, py::arg("stdin") = file->fd.get(),
                               py::arg("stdout") = sp.attr("PIPE"),
                               py::arg("stderr") = sp.attr("DEVNULL"));
    file.reset();  // the child holds the file now
    register_tail(t);
    t->phase = Tail::kPoll;
    co_await asyncio_sleep(0.1);
    try {
      t->fd = t->proc.attr("stdout").attr("fileno")().cast<int>();
      int flags = ::fcntl(t->fd, F_GETFL);
      if (flags < 0 || ::fcntl(t->fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        PyErr_SetFromErrno(PyExc_OSError);
        throw py::error_already_set();
      }
#ifdef F_SETPIPE_SZ
      // A pipe of the default 64 KiB caps a tail at 64 KiB per tick (256 KiB/s), whatever each
      // batch takes; 1 MiB (the usual unprivileged maximum) keeps up with a few MB/s. Where
      // the system refuses, the tail is only slower.
      (void)::fcntl(t->fd, F_SETPIPE_SZ, 1 << 20);
#endif
      py::object enc = glue::mod("locale").attr("getpreferredencoding")(false);
      py::object inner = glue::mod("codecs").attr("getincrementaldecoder")(enc)();
      t->decoder = glue::mod("io").attr("IncrementalNewlineDecoder")(inner, true);
    } catch (py::error_already_set& e) {
      if (!is_exception(e)) throw;
      glue::builtin("print")(py::str(e.value()));
      stop_child(*t);
      t->phase = Tail::kDone;
    }
    if (t->phase == Tail::kDone) end_iteration();
  }
  for (;;) {
    std::optional<py::str> batch;
    bool finished = false;
    try {
      switch (t->phase) {
        case Tail::kAfterYield:
          co_await asyncio_sleep(0.25);
          t->phase = Tail::kRead;
          break;
        case Tail::kPoll:
          if (!t->proc.attr("poll")().is_none()) {
            finished = true;
          } else if (pipe_readable(t->fd)) {
            t->phase = Tail::kRead;
          } else {
            co_await asyncio_sleep(0.25);
          }
          break;
        case Tail::kRead: {
          py::str got = next_batch(*t);
          if (PyUnicode_GET_LENGTH(got.ptr()) == 0) {
            t->phase = Tail::kPoll;
            co_await asyncio_sleep(0.25);
          } else {
            t->phase = Tail::kAfterYield;
            batch = py::str(t->handler.attr("_escape")(got));
          }
          break;
        }
        default:
          finished = true;
      }
    } catch (py::error_already_set& e) {
      if (!is_exception(e)) throw;
      t->failure = e.value();
      glue::builtin("print")(py::str(e.value()));
      stop_child(*t);
      finished = true;
    }
    if (finished) {
      t->phase = Tail::kDone;
      if (t->failure) {
        py::object failure = std::move(t->failure);
        t->failure = py::object();
        end_iteration(failure);
      }
      end_iteration();
    }
    if (batch) co_return *batch;
  }
}

py::object tailing_file(py::object self, py::object filename, py::object start_bytes) {
  auto t = std::make_shared<Tail>();
  t->handler = self;
  t->filename = filename;
  t->start_bytes = start_bytes;
  return glue::make_async_iterator([t]() { return tail_next(t); }, [t]() { stop_child(*t); });
}

py::object escape(py::object, py::object stdinput) {
  py::object out = stdinput;
  for (py::handle pair : self_module().attr("ESCAPE_STD")) {
    py::tuple p = py::reinterpret_borrow<py::tuple>(pair);
    out = out.attr("replace")(p[0], p[1]);
  }
  return out;
}

void define_run_info_file_handler(py::module_& m, py::object file_handler) {
  glue::mod("atexit").attr("register")(py::cpp_function(&stop_all_tails));
  {
    glue::ClassBuilder b(m, "RunInfoFileHandler", py::make_tuple(file_handler));
    auto cls = b.ref();
    b.doc("The run directory of a running job: file access and tails of growing files.");
    b.def(
        "__init__",
        [cls](py::object self, py::object runinfo_dir) {
          glue::super_attr(cls->get(), self, "__init__")(runinfo_dir);
          self.attr("socketpath") = py::str(self.attr("dir").attr("__truediv__")("reporter.sock"));
        },
        py::arg("runinfo_dir"));
    b.def_coroutine(
        "get_tail_start",
        [](py::object self, py::object filename, py::object start_bytes, py::object line_offset)
            -> py::object { return get_tail_start(self, filename, start_bytes, line_offset); },
        py::arg("filename"), py::arg("start_bytes") = 0, py::arg("line_offset") = 20);
    b.def("tailing_file", &tailing_file, py::arg("filename"), py::arg("start_bytes") = 0);
    b.def("_escape", &escape, py::arg("stdinput"));
    b.build();
  }
}

}  // namespace torvane::archive_parts
