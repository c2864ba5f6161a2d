// The C++/Python toolkit shared by every extension module of the package.
//
// Classes of the package are ordinary Python classes made by calling their metaclass; their
// method bodies are C++ functions wrapped in `glue::Function`, a small callable type that binds
// like a Python function (so `obj.method(...)` takes CPython's fast method-call path) and that
// can present itself as a coroutine function to `asyncio` and `inspect`.
//
// Coroutines are C++20 coroutines returning `glue::Task`; their Python face is a coroutine-like
// object (send/throw/close/__await__/__next__, am_send) that asyncio tasks drive directly.
//
// Every function here requires the GIL unless its comment says otherwise.
#pragma once

#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <coroutine>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

// GLUE_MODULE(name, m) { ... }: the entry point of a module of the package, in place of
// PYBIND11_MODULE and with the same body. The module is made by multi-phase initialisation as
// pybind11 makes it (the same slots: one object per name and interpreter, kept once its body ran
// whole; not for subinterpreters), but by our own create slot, which turns every failure into
// the Python error it carries (a failed allocation is a MemoryError) instead of letting a C++
// exception out through the interpreter, which ends the process. An error raised while the body
// runs reaches the importer as itself (a KeyError from a bad setting stays a KeyError), not as
// pybind11's generic "ImportError: initialization failed" wrapped around it. A body that fails
// leaves no module behind: the next import runs it again on a new one.
#define GLUE_MODULE(name, variable)                                                      \
  static void glue_module_body_##name(::pybind11::module_&);                             \
  static int glue_module_exec_##name(PyObject* m) {                                      \
    return ::glue::detail::exec_module(m, &glue_module_body_##name);                     \
  }                                                                                      \
  PYBIND11_PLUGIN_IMPL(name) {                                                           \
    PYBIND11_CHECK_PYTHON_VERSION                                                        \
    static PyModuleDef def{PyModuleDef_HEAD_INIT,                                        \
                           #name,                                                        \
                           nullptr,                                                      \
                           0,                                                            \
                           nullptr,                                                      \
                           ::glue::detail::ModuleSlots<&glue_module_exec_##name>::slots, \
                           nullptr,                                                      \
                           nullptr,                                                      \
                           nullptr};                                                     \
    return PyModuleDef_Init(&def);                                                       \
  }                                                                                      \
  void glue_module_body_##name(::pybind11::module_& variable)

// pybind11's own entry point lets a failure in its create slot end the process.
#undef PYBIND11_MODULE
#define PYBIND11_MODULE(...) \
  static_assert(false, "declare a module of the package with GLUE_MODULE (glue/glue.hpp)")

namespace glue {
namespace py = pybind11;

namespace detail {
// The create and exec slots of every module (GLUE_MODULE): each returns null or -1 with the
// Python error set, never throws.
PyObject* create_module(PyObject* spec, PyModuleDef* def) noexcept;
int exec_module(PyObject* module, void (*body)(py::module_&)) noexcept;
// The slots of a module whose exec slot is `Exec`: pybind11's, with our create slot.
template <int (*Exec)(PyObject*)>
struct ModuleSlots {
  static inline PyModuleDef_Slot slots[] = {
      {Py_mod_create, reinterpret_cast<void*>(&create_module)},
      {Py_mod_exec, reinterpret_cast<void*>(Exec)},
#ifdef Py_mod_multiple_interpreters
      {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
      {0, nullptr}};
};
// Called from a catch handler: sets the Python error for the exception being handled (pybind11's
// translators for C++ exceptions; `unknown` as a SystemError for anything they do not know).
void set_error_from_current(const char* unknown) noexcept;
}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Small helpers

// The module `name`, from sys.modules when already imported. Modules are looked up per call
// (a dict lookup), never kept in a function-local static.
py::module_ mod(const char* name);

// The whole content of the file at `path`, opened with the builtin `open` (as it stands now) in
// binary mode and closed whatever happens. GIL held.
py::object read_file(py::handle path);

// Raises `type(message)` as a C++ exception that pybind11 restores as that Python exception.
[[noreturn]] void raise(py::handle type, const std::string& message);

// Module attributes bound to what a module imports on first use, for imports that cost
// start-up time and serve one rarely taken path: the module's __getattr__ (PEP 562) imports
// `module` when `attr` is first read, takes the module itself or its attribute `member`, and
// stores it as a plain attribute, so later reads, and replacements that callers or tests set,
// are ordinary attribute lookups. A module that is not installed fails here, as its import
// would. A module has one __getattr__: declare all of its lazy imports in one call. GIL held.
struct LazyImport {
  std::string attr;
  std::string module;
  std::string member;  // empty: the module itself
  bool check = true;   // false: a module of this package, installed with it, is not looked for
};
void lazy_imports(py::module_& m, std::vector<LazyImport> imports);

// lazy_imports of whole modules: `attrs` holds (attribute, module) pairs.
void lazy_modules(py::module_& m, std::vector<std::pair<std::string, std::string>> attrs);

// Python's `str.format`, for messages that must read exactly like the Python ones.
template <class... A>
std::string format(const char* fmt, A&&... args) {
  return py::str(fmt).format(std::forward<A>(args)...).template cast<std::string>();
}

// Logs through `logging.getLogger(name)`, looked up at call time so tests can intercept it.
class Logger {
 public:
  explicit Logger(std::string name) : name_(std::move(name)) {}
  py::object get() const;
  void log(int level, const std::string& msg) const;
  void debug(const std::string& msg) const { log(10, msg); }
  void info(const std::string& msg) const { log(20, msg); }
  void warning(const std::string& msg) const { log(30, msg); }
  void error(const std::string& msg) const { log(40, msg); }
  // logger.exception(msg): error level with the traceback of the exception being handled.
  // Call it while the Python error is restored (inside a catch of error_already_set, after
  // `e.restore()`), or with `exc_info` given.
  void exception(const std::string& msg, py::handle exc_info = py::none()) const;
  // logger.debug(msg, exc_info=True) style: a debug line with the given exception's traceback.
  void debug_exc(const std::string& msg, py::handle exc) const;

 private:
  std::string name_;
};

// Holds the cyclic garbage collector off while a large tree of container objects is built
// (a loaded report, its records, a run's section index), and puts it back as it was. The
// collector runs every few hundred new containers and, every so often, traverses everything
// tracked; next to a tree of millions of live objects that costs more than building it. What
// is built holds no reference cycles, so the pause leaves nothing uncollected: garbage made
// meanwhile waits for the next collection after it.
//
// Each pause restores only what it changed: the one that found the collector on turns it back
// on. Pauses that overlap in several threads therefore end with the collector as it was before
// the first began, whichever ends last (one that began while another held the collector off
// found it off and leaves it alone). Until then the collector may come back on while a later
// pause still holds: that costs that pause speed, nothing else.
//
// A pause is a speed measure and never a promise that the collector is off. Another thread's
// pause may end, and turn the collector on, whenever this thread lets go of the GIL; code whose
// correctness needs the collector off (around a fork, say) must not take gc.isenabled() or
// gc.disable() as that guarantee while pauses may run on other threads.
//
// Never hold a pause across a suspension of a coroutine (a co_await that may suspend): the
// event loop would run everything else without the collector meanwhile, and a coroutine
// abandoned while suspended, kept alive by a reference cycle, would leave it off for good.
// End the pause before awaiting and begin a new one after. GIL held.
class CollectorPause {
 public:
  CollectorPause() : was_enabled_(PyGC_Disable() == 1) {}
  ~CollectorPause() {
    if (!was_enabled_) return;
    settle_young();
    PyGC_Enable();
  }
  CollectorPause(const CollectorPause&) = delete;
  CollectorPause& operator=(const CollectorPause&) = delete;

 private:
  // What the pause built is meant to stay: left in the young generations, it would be walked
  // twice more by young collections (each over everything made since the pause began) only to
  // end in the oldest one. When the pause made many objects, everything young goes straight to
  // the oldest generation (gc.freeze() then gc.unfreeze(), which move the generations' lists
  // whole without walking them), so that only full collections, which come as rarely as ever,
  // walk it. Garbage made meanwhile is freed by the next full collection. Skipped while anything
  // is frozen, which unfreeze would release. Never raises.
  static void settle_young();

  bool was_enabled_;
};

// Lets a long walk on the event loop hand the loop back every few milliseconds, so that nothing
// else waits for the whole walk: between items the walk asks `due()`, and when it is due awaits
// `yield_to_loop()` (with no CollectorPause held across the await) and calls `restart()`.
class Slices {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Slices(Clock::duration budget = std::chrono::milliseconds(4))
      : budget_(budget), end_(Clock::now() + budget) {}
  bool due() const { return Clock::now() >= end_; }
  void restart() { end_ = Clock::now() + budget_; }

 private:
  Clock::duration budget_;
  Clock::time_point end_;
};

// asyncio.sleep(0): an awaitable that lets the running loop take one turn.
inline py::object yield_to_loop() { return mod("asyncio").attr("sleep")(0); }

// ---------------------------------------------------------------------------------------------
// glue::Function: the callable behind every C++ method and module function.

// The vectorcall shape of a body: arguments as CPython passes them; returns a new reference, or
// throws (py::error_already_set, py::builtin_exception, std::exception). Never called without
// the GIL.
using RawBody = std::function<py::object(PyObject* const* args, size_t nargs, PyObject* kwnames)>;

// The parameters a function shows to inspect.signature (and so to help(), IDEs and pytest).
// One parameter, with the kinds of inspect.Parameter.
struct Param {
  enum Kind { positional_only, positional_or_keyword, var_positional, keyword_only, var_keyword };
  std::string name;
  py::object default_value;  // null: required
  Kind kind = positional_or_keyword;
};

// A declared signature, made into an inspect.Signature only when someone asks for it (importing a
// module stays as cheap as before). Declared as Python writes it, "(self, logfile, mode='a')",
// whose defaults are Python literals; as a list of parameters with their default objects; or as
// a function that returns an inspect.Signature (for a body that takes what another callable
// takes). Empty when nothing is declared.
class Sig {
 public:
  Sig() = default;
  Sig(const char* text);  // NOLINT: implicit, so that `glue::fast(f, "(self, x)")` reads well
  Sig(std::vector<Param> params);  // NOLINT
  static Sig from(std::function<py::object()> make);
  explicit operator bool() const { return static_cast<bool>(make_); }
  // A new inspect.Signature. GIL held.
  py::object make() const { return make_(); }

 private:
  std::function<py::object()> make_;
};

struct FunctionInfo {
  std::string name;
  std::string qualname;
  std::string module;
  std::string doc;
  bool coroutine = false;  // look like an `async def` to asyncio and inspect
  Sig signature = {};      // what `__signature__` gives; none when empty
};

// Wraps `body` as a Python callable. GIL held.
py::object make_function(RawBody body, const FunctionInfo& info);

// True when `obj` is a glue::Function.
bool is_function(py::handle obj);

// Marks a C++ callable whose parameters are all py::object: it is called straight
// from vectorcall with positional arguments only, skipping pybind11's argument conversion. For
// hot paths; anything else goes through a pybind11 function. A method whose only parameter is
// `self`, and a module function without parameters, show their signature as they are; any other
// declares its parameter names, as in `glue::fast(f, "(self, record)")`.
template <class F>
struct Fast {
  F f;
  Sig signature = {};
};
template <class F>
Fast<std::decay_t<F>> fast(F&& f, Sig signature = {}) {
  return {std::forward<F>(f), std::move(signature)};
}

// Marks a C++ callable that takes the arguments exactly as CPython's vectorcall passes them:
// `py::object f(PyObject* const* args, size_t nargs, PyObject* kwnames)` (borrowed references).
// For hot paths that take keywords or any number of arguments (a record factory forwarding
// *args/**kwargs to its base), where pybind11's dispatcher would cost more than the body. Its
// parameters cannot be seen from C++: declare them, as in `glue::raw(f, "(self, *colours)")`.
template <class F>
struct Raw {
  F body;
  Sig signature = {};
};
template <class F>
Raw<std::decay_t<F>> raw(F&& f, Sig signature = {}) {
  return {std::forward<F>(f), std::move(signature)};
}

namespace detail {
// py::cast for values, a new reference for Python objects.
template <class T>
py::object to_python(T&& value) {
  if constexpr (std::is_base_of_v<py::handle, std::remove_cvref_t<T>>)
    return py::reinterpret_borrow<py::object>(value);
  else
    return py::cast(std::forward<T>(value));
}

template <class T>
struct callable_traits : callable_traits<decltype(&T::operator())> {};
template <class C, class R, class... A>
struct callable_traits<R (C::*)(A...) const> {
  static constexpr size_t arity = sizeof...(A);
};
template <class C, class R, class... A>
struct callable_traits<R (C::*)(A...)> {
  static constexpr size_t arity = sizeof...(A);
};
template <class R, class... A>
struct callable_traits<R (*)(A...)> {
  static constexpr size_t arity = sizeof...(A);
};

[[noreturn]] void raise_arity(const std::string& name, size_t expected, size_t given, bool kwargs);

template <class F, size_t... I>
py::object call_fast(F& f, PyObject* const* args, std::index_sequence<I...>) {
  using R = decltype(f(py::reinterpret_borrow<py::object>(args[I])...));
  if constexpr (std::is_void_v<R>) {
    f(py::reinterpret_borrow<py::object>(args[I])...);
    return py::none();
  } else {
    return to_python(f(py::reinterpret_borrow<py::object>(args[I])...));
  }
}

template <class F>
RawBody fast_body(F f, std::string name) {
  constexpr size_t n = callable_traits<F>::arity;
  return [f = std::move(f), name = std::move(name)](PyObject* const* args, size_t nargs,
                                                    PyObject* kwnames) mutable -> py::object {
    if (nargs != n || (kwnames && PyTuple_GET_SIZE(kwnames))) raise_arity(name, n, nargs, kwnames);
    return call_fast(f, args, std::make_index_sequence<n>{});
  };
}

// A body that forwards to a pybind11 function (argument conversion, py::arg names, defaults,
// *args and **kwargs): binds every call itself, as the interpreter binds one to a Python function,
// and words a call that does not fit as the interpreter does, naming the function `qualname`.
// `pyfunc` is one plain function (no overloads, no constructor); the first parameter of a
// `method` is `self` when pybind11 knows no name for it.
RawBody forward_body(py::object pyfunc, std::string qualname, bool method);

// The signature of a pybind11 function, from the names and default objects of its py::arg
// declarations; without them, only when the names follow from the shape alone (a method whose
// one positional parameter is `self`, `*args` and `**kwargs`). Empty otherwise.
Sig pybind_signature(py::object pyfunc, bool method);

// The signature of a fast body of `arity` parameters that declares none: `(self)` for a method
// of one parameter, `()` for a function of none; empty otherwise.
Sig arity_signature(size_t arity, bool method);

// A body with the signature that its callable shows. Converts to the bare body for code that
// only wants that.
struct Built {
  RawBody body;
  Sig signature;
  operator RawBody() && { return std::move(body); }  // NOLINT
};

template <class E>
constexpr bool is_arg_v = std::is_base_of_v<py::arg, E>;

// pybind11 treats functions named __init__/__setstate__ as its own constructors; the inner
// function gets another name so that it stays a plain function.
std::string inner_name(const std::string& name);

// The body of the function `public_name` (its __qualname__ `qualname`) over `f`.
template <bool Method, class F, class... Extra>
Built body_of(F&& f, const std::string& public_name, const std::string& qualname,
              const Extra&... extra) {
  const std::string name = inner_name(public_name);
  if constexpr (sizeof...(Extra) == 0 && requires { f.f; }) {
    constexpr size_t n = callable_traits<decltype(f.f)>::arity;
    Sig sig = f.signature ? std::move(f.signature) : arity_signature(n, Method);
    return {fast_body(std::move(f.f), public_name), std::move(sig)};
  } else if constexpr (sizeof...(Extra) == 0 && requires { f.body; }) {
    return {RawBody(std::move(f.body)), std::move(f.signature)};
  } else {
    py::object fn;
    if constexpr (Method && (is_arg_v<Extra> || ...)) {
      // pybind11 wants every parameter named once any is: name the receiver too.
      fn = py::cpp_function(std::forward<F>(f), py::name(name.c_str()), py::arg("self"), extra...);
    } else {
      fn = py::cpp_function(std::forward<F>(f), py::name(name.c_str()), extra...);
    }
    Sig sig = pybind_signature(fn, Method);
    return {forward_body(std::move(fn), qualname, Method), std::move(sig)};
  }
}

}  // namespace detail

// make_function over a built body: the declared signature goes with it unless `info` has one.
py::object make_function(detail::Built built, FunctionInfo info);

// Defines a module-level function `name` (picklable by reference: module + name).
template <class F, class... Extra>
void def(py::module_& m, const char* name, F&& f, const Extra&... extra) {
  FunctionInfo info{name, name, m.attr("__name__").cast<std::string>(), "", false};
  m.attr(name) =
      make_function(detail::body_of<false>(std::forward<F>(f), name, name, extra...), info);
}

// ---------------------------------------------------------------------------------------------
// Coroutines

class Task;

namespace detail {
struct Promise;
}

// A C++ coroutine body must take its inputs as parameters (py::object, values), never as
// lambda captures or references: the frame outlives the call that created it.
//
// The return type of a C++ coroutine. It is a Python object: the coroutine object itself.
// `co_await x` on any Python awaitable delegates to it like `yield from x.__await__()`;
// a Python exception raised by the awaitable comes back as py::error_already_set.
// C++ cannot co_await inside a catch block: record what you need, leave the block, then await.
// GCC 12 destroys lambda and aggregate temporaries of a co_await expression twice (heap
// corruption): build the awaitable in a statement of its own, then await the named object:
//   py::object work = glue::run_blocking([=] { ... });   // not co_await run_blocking([=]{...})
//   py::object r = co_await work;
class Task : public py::object {
 public:
  using promise_type = detail::Promise;
  Task() = default;
  explicit Task(py::object o) : py::object(std::move(o)) {}
};

namespace detail {

struct Awaiter {
  Promise* promise;
  py::object awaitable;
  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<Promise> h);
  py::object await_resume();
};

struct Promise {
  PyObject* awaiting = nullptr;      // the iterator the coroutine is delegating to (owned)
  PyObject* resume_value = nullptr;  // value for the pending co_await (owned)
  PyObject* resume_exc[3] = {nullptr, nullptr, nullptr};  // exception for the pending co_await
  PyObject* result = nullptr;                             // co_return value (owned)
  PyObject* error[3] = {nullptr, nullptr, nullptr};       // exception that ended the coroutine
  PyObject* owner = nullptr;                              // the Python coroutine object (borrowed)

  Task get_return_object();
  std::suspend_always initial_suspend() noexcept { return {}; }
  std::suspend_always final_suspend() noexcept { return {}; }
  template <class T>
  void return_value(T&& value) {
    result = to_python(std::forward<T>(value)).release().ptr();
  }
  void unhandled_exception() noexcept;
  Awaiter await_transform(py::object awaitable) { return Awaiter{this, std::move(awaitable)}; }
  ~Promise();
};

}  // namespace detail

// Defines a coroutine function: `f` returns glue::Task (a C++ coroutine).
template <class F, class... Extra>
void def_coroutine(py::module_& m, const char* name, F&& f, const Extra&... extra) {
  FunctionInfo info{name, name, m.attr("__name__").cast<std::string>(), "", true};
  m.attr(name) =
      make_function(detail::body_of<false>(std::forward<F>(f), name, name, extra...), info);
}

// Names the coroutine object for repr and asyncio's task formatting.
void set_coroutine_name(py::handle coro, const std::string& qualname);

// True when `obj` is a coroutine object made by this toolkit.
bool is_coroutine(py::handle obj);

// ---------------------------------------------------------------------------------------------
// Async iterators (for tails): `next` produces the next item or raises StopAsyncIteration;
// `cleanup` runs exactly once: when the iteration ends or fails (cancellation included), on
// aclose()/athrow(), or when the iterator is finalised without either.
py::object make_async_iterator(std::function<Task()> next, std::function<void()> cleanup);

// ---------------------------------------------------------------------------------------------
// Blocking work

// An awaitable that runs `work` in the running loop's default executor with the GIL released,
// then `finish(result)` in the same worker with the GIL held (to build the Python result, or
// raise); resolves to what `finish` returns. `work` must touch no Python object.
template <class F, class G>
py::object run_blocking(F work, G finish) {
  using R = std::invoke_result_t<F&>;
  auto fn = py::cpp_function([work = std::move(work), finish = std::move(finish)]() mutable {
    if constexpr (std::is_void_v<R>) {
      {
        py::gil_scoped_release nogil;
        work();
      }
      return detail::to_python(finish());
    } else {
      std::optional<R> out;
      {
        py::gil_scoped_release nogil;
        out.emplace(work());
      }
      return detail::to_python(finish(std::move(*out)));
    }
  });
  return mod("asyncio").attr("get_running_loop")().attr("run_in_executor")(py::none(), fn);
}

// As above, resolving to py::cast of the result (None for void).
template <class F>
py::object run_blocking(F work) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>)
    return run_blocking(std::move(work), [] { return py::none(); });
  else
    return run_blocking(std::move(work), [](R r) { return py::cast(std::move(r)); });
}

// An awaitable that runs the Python callable `fn(*args)` in the running loop's default
// executor (it holds the GIL while it runs Python).
template <class... A>
py::object run_in_executor(py::handle fn, A&&... args) {
  return mod("asyncio").attr("get_running_loop")().attr("run_in_executor")(
      py::none(), fn, std::forward<A>(args)...);
}

// ---------------------------------------------------------------------------------------------
// Class builder

// Filled with the class when it is built; lets method bodies name their own class (for
// `super(Cls, self)`) without holding a strong reference to it (the class lives in its module).
class ClassRef {
 public:
  py::handle get() const { return cls_; }
  void set(py::handle c) { cls_ = c; }

 private:
  py::handle cls_;
};

// super(cls, self).<name>
py::object super_attr(py::handle cls, py::handle self, const char* name);

class ClassBuilder {
 public:
  // Bases may hold Python classes; the metaclass is the bases' (types.prepare_class), or
  // `kwds["metaclass"]`. The class is added to `m` under `name` unless `qualname_prefix` is
  // given (nested classes).
  ClassBuilder(py::module_ m, std::string name, py::tuple bases = py::tuple(),
               py::dict kwds = py::dict());

  // A namespace entry, in order (class attributes, enum members, ...).
  ClassBuilder& attr(const std::string& name, py::object value);
  ClassBuilder& doc(const std::string& text);

  template <class F, class... Extra>
  ClassBuilder& def(const std::string& name, F&& f, const Extra&... extra) {
    return add(name, make<true, false>(name, std::forward<F>(f), extra...));
  }
  template <class F, class... Extra>
  ClassBuilder& def_coroutine(const std::string& name, F&& f, const Extra&... extra) {
    return add(name, make<true, true>(name, std::forward<F>(f), extra...));
  }
  template <class F, class... Extra>
  ClassBuilder& def_static(const std::string& name, F&& f, const Extra&... extra) {
    return add(name, wrap("staticmethod", make<false, false>(name, std::forward<F>(f), extra...)));
  }
  template <class F, class... Extra>
  ClassBuilder& def_static_coroutine(const std::string& name, F&& f, const Extra&... extra) {
    return add(name, wrap("staticmethod", make<false, true>(name, std::forward<F>(f), extra...)));
  }
  // `f` takes the class as its first argument.
  template <class F, class... Extra>
  ClassBuilder& def_classmethod(const std::string& name, F&& f, const Extra&... extra) {
    return add(name, wrap("classmethod", make<true, false>(name, std::forward<F>(f), extra...)));
  }
  template <class F, class... Extra>
  ClassBuilder& def_classmethod_coroutine(const std::string& name, F&& f, const Extra&... extra) {
    return add(name, wrap("classmethod", make<true, true>(name, std::forward<F>(f), extra...)));
  }
  // property(getter[, setter]); getter(self), setter(self, value).
  template <class G>
  ClassBuilder& def_property(const std::string& name, G&& getter) {
    return add(name, property(make<true, false>(name, std::forward<G>(getter)), py::none()));
  }
  template <class G, class S>
  ClassBuilder& def_property(const std::string& name, G&& getter, S&& setter) {
    return add(name, property(make<true, false>(name, std::forward<G>(getter)),
                              make<true, false>(name, std::forward<S>(setter))));
  }

  // The class, once built.
  std::shared_ptr<ClassRef> ref() const { return ref_; }
  const std::string& qualname() const { return qualname_; }

  // Creates the class: metaclass(name, bases, namespace, **kwds); sets it on the module.
  py::object build();

 private:
  template <bool Method, bool Coroutine, class F, class... Extra>
  py::object make(const std::string& name, F&& f, const Extra&... extra) {
    FunctionInfo info{name, qualname_ + "." + name, module_name_, "", Coroutine};
    return make_function(detail::body_of<Method>(std::forward<F>(f), name, info.qualname, extra...),
                         info);
  }
  ClassBuilder& add(const std::string& name, py::object value);
  static py::object wrap(const char* descriptor, py::object fn);
  static py::object property(py::object getter, py::object setter);

  py::module_ module_;
  std::string name_;
  std::string qualname_;
  std::string module_name_;
  py::tuple bases_;
  py::dict kwds_;
  std::vector<std::pair<std::string, py::object>> entries_;
  std::shared_ptr<ClassRef> ref_ = std::make_shared<ClassRef>();
};

// Registers the toolkit's own types with the interpreter (idempotent). Modules call it first.
void init(py::module_& m);

}  // namespace glue
