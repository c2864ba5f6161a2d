// Test-only module exercising the toolkit: classes over Python bases, coroutines, async
// iterators and executor work. Not installed with the package.
#include <chrono>
#include <thread>

#include "glue/calls.hpp"
#include "glue/fast_paths.hpp"
#include "glue/glue.hpp"
#include "glue/json.hpp"

namespace py = pybind11;
using glue::Task;

namespace {

// Appends `tag` to `events` when destroyed: shows that a coroutine's clean-up ran.
struct Recorder {
  // Null when no list was given; the destructor then records nothing.
  py::object events;
  std::string tag;
  // Runs when the coroutine's locals are destroyed, whether it returned, raised or was cancelled,
  // so `tag` shows that the frame was unwound.
  ~Recorder() {
    if (events) events.attr("append")(tag);
  }
};

// On cancellation `events` gets "cancelled" from the handler first, then "cleanup" from `guard` as
// the rethrown error unwinds the frame. A normal finish appends only "cleanup" and gives back
// `value`.
Task sleep_then(py::object value, py::object delay, py::object events) {
  Recorder guard{events, "cleanup"};
  try {
    co_await glue::mod("asyncio").attr("sleep")(delay);
  } catch (py::error_already_set& e) {
    // Only CancelledError is noted. Any other Python error is rethrown without an entry.
    if (e.matches(glue::mod("asyncio").attr("CancelledError"))) events.attr("append")("cancelled");
    throw;
  }
  co_return value;
}

// Awaits a Python awaitable; a Python exception it raises is caught here and described.
Task catch_python(py::object awaitable) {
  // Declared outside the try because C++ forbids co_await inside a catch handler. The handler only
  // records the text, and the awaiting happens after it.
  std::string caught;
  try {
    py::object r = co_await awaitable;
    co_return py::make_tuple("ok", r);
  } catch (py::error_already_set& e) {
    // Builds "TypeName:message", e.g. LookupError("gone") becomes "LookupError:gone".
    caught = py::str(e.type().attr("__name__")).cast<std::string>() + ":" +
             py::str(e.value()).cast<std::string>();
  }
  // Suspends once more after the error was caught, showing that the coroutine stays usable after a
  // caught Python exception.
  co_await glue::mod("asyncio").attr("sleep")(0);
  co_return py::make_tuple("caught", caught);
}

Task raise_lookup(py::object message) {
  // Suspends first, so the error reaches the awaiter from a resumed coroutine rather than on its
  // first step.
  co_await glue::mod("asyncio").attr("sleep")(0);
  glue::raise(PyExc_LookupError, message.cast<std::string>());
}

Task aiohttp_handler(py::object request) {
  co_await glue::mod("asyncio").attr("sleep")(0);
  py::dict body;
  body["path"] = request.attr("path");
  // Reads the key that on_startup sets. If the app's startup hook has not run, the subscript
  // raises KeyError.
  body["started"] = request.attr("app")[py::str("started")];
  co_return glue::mod("aiohttp.web").attr("json_response")(body);
}

Task on_startup(py::object app) {
  co_await glue::mod("asyncio").attr("sleep")(0);
  // Sets the flag that aiohttp_handler reads on each request.
  app[py::str("started")] = true;
  co_return py::none();
}

Task echo_event(py::object self, py::object sid, py::object data) {
  co_await glue::mod("asyncio").attr("sleep")(0);
  py::dict out;
  out["echo"] = data;
  // For Runner this is its class attribute, "runner", unless the instance or a subclass sets its
  // own.
  out["by"] = self.attr("name");
  (void)sid;
  co_return out;
}

// `state` is the list shared by every call of one iterator, so the count persists between items.
// With limit 2 it yields 0, then 1, then ends.
Task count_next(py::object state) {
  // state: [current, limit, delay]
  long cur = state[py::int_(0)].cast<long>();
  // The end is checked before sleeping, so finishing costs no delay.
  if (cur >= state[py::int_(1)].cast<long>()) {
    PyErr_SetNone(PyExc_StopAsyncIteration);
    throw py::error_already_set();
  }
  co_await glue::mod("asyncio").attr("sleep")(state[py::int_(2)]);
  // Advanced only after the sleep, so a cancelled sleep leaves the count where it was.
  state[py::int_(0)] = cur + 1;
  co_return py::int_(cur);
}

}  // namespace

GLUE_MODULE(glue_testmod, m) {
  glue::init(m);

  // --- class over logging.Formatter
  {
    glue::ClassBuilder b(m, "TagFormatter", py::make_tuple(glue::mod("logging").attr("Formatter")));
    // The class does not exist until build(), so the methods capture this reference and resolve it
    // with get() when called.
    auto cls = b.ref();
    b.attr("TAG", py::str("T"));
    b.def("format", [cls](py::object self, py::object record) {
      // Calls logging.Formatter.format through the class found by `cls`, then prefixes the tag,
      // giving e.g. "T:message".
      std::string base = glue::super_attr(cls->get(), self, "format")(record).cast<std::string>();
      // TAG is read through `self`, so an instance or subclass value changes the prefix.
      return self.attr("TAG").cast<std::string>() + ":" + base;
    });
    b.def_static("twice", [](int x) { return 2 * x; });
    b.def_classmethod("make", [](py::object klass) { return klass(); });
    b.def_property("tag_lower",
                   [](py::object self) { return py::str(self.attr("TAG")).attr("lower")(); });
    b.build();
  }

  // --- class over dict, with state in the instance __dict__
  {
    // The bases tuple holds the dict type, taken from an empty dict.
    glue::ClassBuilder b(m, "Bag", py::make_tuple(py::type::of(py::dict())));
    auto cls = b.ref();
    b.def("__init__", [cls](py::object self, py::args args, py::kwargs kwargs) {
      // Every argument goes on to dict.__init__, so Bag(a=1) holds {'a': 1}. `label` then lands in
      // the instance __dict__, not among the items.
      glue::super_attr(cls->get(), self, "__init__")(*args, **kwargs);
      self.attr("label") = py::str("bag");
    });
    b.def("total", glue::fast([](py::object self) {
            py::object sum = py::int_(0);
            // Sums the dict's values with Python addition: Bag(a=1, b=2).total() is 3, and an
            // empty Bag gives 0.
            for (auto v : self.attr("values")()) sum = sum + v;
            return sum;
          }));
    b.build();
  }

  // --- an Enum built through its metaclass, with a mixin made by the same builder
  {
    glue::ClassBuilder mix(m, "DescribeMixin");
    mix.def("describe", [](py::object self) {
      return py::str("{}={}").format(self.attr("name"), self.attr("value"));
    });
    // Built first because it must already exist to serve as a base of Level.
    py::object mixin = mix.build();
    // The mixin goes before Enum because Python requires the Enum base to come last.
    glue::ClassBuilder b(m, "Level", py::make_tuple(mixin, glue::mod("enum").attr("Enum")));
    // These become the members: Level.LOW.describe() gives "LOW=1", and Level.HIGH.doubled() gives
    // 4.
    b.attr("LOW", py::int_(1)).attr("HIGH", py::int_(2));
    b.def("doubled", [](py::object self) { return py::object(self.attr("value")) * py::int_(2); });
    b.build();
  }

  // --- overridable step, called through attribute lookup
  {
    glue::ClassBuilder b(m, "Runner");
    b.def("run", glue::fast([](py::object self) {
            // `step` is found on `self`, so a subclass override is the one called: Runner().run()
            // is "ran:base".
            return py::str("ran:") + py::str(self.attr("step")());
          }));
    b.def("step", glue::fast([](py::object) { return py::str("base"); }));
    b.def("bump", glue::fast([](py::object, py::object x) { return x; }));
    b.def_coroutine("echo", glue::fast(echo_event));
    b.attr("name", py::str("runner"));
    b.build();
  }

  // --- a plain class whose instances are pickled and sent to worker processes
  {
    glue::ClassBuilder b(m, "Point");
    b.def(
        "__init__",
        [](py::object self, py::object x, py::object y) {
          self.attr("x") = x;
          self.attr("y") = y;
        },
        py::arg("x"), py::arg("y") = 0);
    b.def("norm1", [](py::object self) { return self.attr("x") + self.attr("y"); });
    b.build();
  }
  // Calls norm1 by attribute, so whatever object arrives, e.g. an unpickled Point, answers with
  // its own method.
  glue::def(m, "norm_of", [](py::object p) { return p.attr("norm1")(); });
  glue::def(m, "identity", glue::fast([](py::object x) { return x; }));

  // --- coroutines
  glue::def_coroutine(m, "co_identity", glue::fast([](py::object x) -> Task { co_return x; }));
  glue::def_coroutine(m, "sleep_then", glue::fast(sleep_then));
  glue::def_coroutine(m, "catch_python", glue::fast(catch_python));
  glue::def_coroutine(m, "raise_lookup", glue::fast(raise_lookup));
  glue::def_coroutine(m, "aiohttp_handler", glue::fast(aiohttp_handler));
  glue::def_coroutine(m, "on_startup", glue::fast(on_startup));

  // --- async iterator: counts to `limit`, sleeping `delay` before each item
  glue::def(m, "counter", [](long limit, double delay, py::object events) {
    // A fresh list per counter() call, laid out [current, limit, delay] as count_next reads it.
    py::list state;
    state.append(0);
    state.append(limit);
    state.append(delay);
    // The factory lambda holds a handle to the same list, so every item it starts sees the updated
    // count.
    return glue::make_async_iterator([state]() { return count_next(state); },
                                     [events]() { events.attr("append")("cleanup"); });
  });

  // --- signatures, as inspect.signature shows them
  {
    glue::ClassBuilder b(m, "Signed");
    b.def(
        "__init__", [](py::object, py::object, py::object) {}, py::arg("path"),
        py::arg("mode") = "a");
    b.def("only_self", glue::fast([](py::object self) { return self; }));
    // The same body as `undeclared`, but with a signature given as text, to compare how each is
    // reported.
    b.def("fast_named", glue::fast([](py::object, py::object x) { return x; }, "(self, record)"));
    b.def("undeclared", glue::fast([](py::object, py::object x) { return x; }));
    b.def(
        "keywords", [](py::object, py::object a, py::object b) { return py::make_tuple(a, b); },
        py::arg("a"), py::kw_only(), py::arg("b") = py::none());
    b.def("rest", [](py::object, py::args, py::kwargs) { return py::none(); });
    b.def(
        "configure", [](py::object, py::object, py::kwargs) { return py::none(); },
        py::arg("level") = 1);
    b.def("raw_declared",
          glue::raw([](PyObject* const*, size_t, PyObject*) { return py::object(py::none()); },
                    "(self, *colours, flag=True)"));
    b.def_coroutine(
        "fetch", [](py::object, py::object offset, py::object) -> Task { co_return offset; },
        py::arg("offset") = 0, py::arg("limit") = -1);
    b.def_static("make", [](py::object x) { return x; }, py::arg("value"));
    b.def_classmethod("build", [](py::object cls) { return cls; });
    b.build();
  }
  // --- keyword binding of forwarded bodies: each gives back what it was called with
  glue::def(
      m, "bind_all",
      [](py::object a, py::object b, py::args rest, py::object c, py::object d, py::kwargs kw) {
        // Each slot of the tuple mirrors one parameter, so a test can read back where each
        // argument was bound.
        return py::make_tuple(a, b, rest, c, d, kw);
      },
      py::arg("a"), py::arg("b") = 2, py::arg("c"), py::arg("d") = 4);
  glue::def(
      m, "pos_and_kw",
      [](py::object a, py::object b, py::kwargs kw) { return py::make_tuple(a, b, kw); },
      py::arg("a"), py::pos_only(), py::arg("b") = 2);
  glue::def(
      m, "plain_three",
      [](py::object a, py::object b, py::object c) { return py::make_tuple(a, b, c); },
      py::arg("a"), py::arg("b"), py::arg("c") = 3);
  glue::def(m, "unnamed", [](py::object a, py::object b) { return py::make_tuple(a, b); });
  glue::def(m, "flag", [](bool on) { return on; }, py::arg("on"));
  {
    glue::ClassBuilder b(m, "Bound");
    b.def(
        "__init__",
        [](py::object self, py::object x, py::kwargs kw) {
          self.attr("seen") = py::make_tuple(x, kw);
        },
        py::arg("x") = py::none());
    b.def("spread", [](py::object, py::args rest) { return rest; });
    b.build();
  }
  glue::def(m, "no_params", glue::fast([]() { return py::none(); }));
  glue::def(m, "positional_only", [](py::object a) { return a; }, py::arg("a"), py::pos_only());
  {
    glue::FunctionInfo info{
        "like_format", "like_format", "glue_testmod", "", false, glue::Sig::from([] {
          return glue::mod("inspect").attr("signature")(
              glue::mod("logging").attr("Formatter").attr("__init__"));
        })};
    m.attr("like_format") = glue::make_function(
        [](PyObject* const*, size_t, PyObject*) { return py::object(py::none()); }, info);
  }

  // --- executor
  // Sleeps in the executor without the GIL; resolves to (start, end) on a monotonic clock.
  glue::def(m, "blocking_sleep", [](double seconds) {
    // The steady clock's epoch is unspecified, so only the difference between the two times means
    // anything. sleep_for waits at least `seconds`, so end minus start is never below it.
    return glue::run_blocking([seconds] {
      using clock = std::chrono::steady_clock;
      auto secs = [](clock::time_point t) {
        return std::chrono::duration<double>(t.time_since_epoch()).count();
      };
      auto start = clock::now();
      std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
      return std::make_pair(secs(start), secs(clock::now()));
    });
  });
  glue::def(m, "python_in_executor",
            [](py::object fn, py::object arg) { return glue::run_in_executor(fn, arg); });

  // --- the native JSON loader: (True, document) when it answers, (False, None) when it declines
  glue::json::remember_standard();
  glue::def(m, "json_loads", [](py::bytes data) -> py::tuple {
    // The py::bytes parameter ensures a bytes object, so the unchecked macros apply. The view
    // borrows its buffer, which `data` keeps alive for the whole call.
    std::string_view text(PyBytes_AS_STRING(data.ptr()),
                          static_cast<size_t>(PyBytes_GET_SIZE(data.ptr())));
    py::object doc = glue::json::loads(text);
    // An empty result means the loader declined, which is distinct from a document that is JSON
    // null.
    if (!doc) return py::make_tuple(false, py::none());
    return py::make_tuple(true, doc);
  });
  glue::def(m, "json_is_standard",
            [](py::object module) { return glue::json::is_standard(module); });

  // --- "is this step still ours", and the package's switch for its fast paths
  glue::def(m, "is_own_method", [](py::object self, py::str name, py::object func) {
    return glue::is_own_method(self, name.ptr(), func.ptr());
  });
  // What find_step and own_step hand back: None when the step is ours, else what was found.
  glue::def(m, "find_step", [](py::object self, py::str name, py::object func) {
    glue::Step s = glue::find_step(self, name.ptr(), func.ptr());
    // An own step maps to None; otherwise the object the lookup found is handed back as is.
    return s.own() ? py::none() : s.found;
  });
  glue::def(m, "own_step", [](py::object self, py::str name, py::object func) {
    glue::Step s = glue::own_step(self, name.ptr(), func.ptr());
    return s.own() ? py::none() : s.found;
  });
  // A caller as the package's bodies are written: "native" when `self.step` is `func`, else
  // the result of calling what the one lookup found.
  glue::def(m, "call_step", [](py::object self, py::object func) -> py::object {
    glue::Step s = glue::own_step(self, TORVANE_NAME(step), func.ptr());
    // Matches the package's own bodies: when the step is still `func`, the native path runs
    // instead of a Python call.
    if (s.own()) return py::str("native");
    return glue::call(s.found);
  });
  glue::def(m, "builtin", [](std::string name) { return glue::builtin(name.c_str()); });
  glue::def(m, "fast_paths", [] { return glue::fast_paths(); });
  glue::def(m, "switch_on", [](std::string name) { return glue::switch_on(name.c_str()); });

  // --- fn() called with the collector held off by a CollectorPause
  glue::def(m, "paused", [](py::object fn) {
    // `pause` lives until the return, so it covers the whole of fn(), including an exception that
    // fn raises.
    glue::CollectorPause pause;
    return fn();
  });
}
