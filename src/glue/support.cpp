// Module lookup, errors, logging and the class builder.
#include <pybind11/detail/exception_translation.h>

#include <exception>
#include <new>
#include <utility>
#include <vector>

#include "glue/calls.hpp"
#include "glue/glue.hpp"

namespace glue {

py::module_ mod(const char* name) {
  PyObject* m = PyImport_GetModule(py::str(name).ptr());
  // None in sys.modules blocks a module: the import below raises what `import` would.
  if (m && m != Py_None) return py::reinterpret_steal<py::module_>(m);
  Py_XDECREF(m);
  if (PyErr_Occurred()) throw py::error_already_set();
  return py::module_::import(name);
}

py::object read_file(py::handle path) {
  py::object f = builtin("open")(path, "rb");
  py::object data;
  try {
    data = f.attr("read")();
  } catch (...) {
    f.attr("close")();
    throw;
  }
  f.attr("close")();
  return data;
}

void raise(py::handle type, const std::string& message) {
  PyErr_SetString(type.ptr(), message.c_str());
  throw py::error_already_set();
}

void lazy_imports(py::module_& m, std::vector<LazyImport> imports) {
  py::object find_spec = mod("importlib.util").attr("find_spec");
  for (const LazyImport& lazy : imports) {
    if (!lazy.check || !find_spec(lazy.module).is_none()) continue;
    py::object exc = builtin("ModuleNotFoundError")("No module named '" + lazy.module + "'",
                                                    py::arg("name") = lazy.module);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
  }
  // The owner is found by name at each call: holding the module object in its own __getattr__
  // would make a cycle through the module's dict.
  std::string owner = m.attr("__name__").cast<std::string>();
  m.attr("__getattr__") = py::cpp_function(
      [owner, imports](py::str name) -> py::object {
        const std::string wanted = name;
        for (const LazyImport& lazy : imports) {
          if (lazy.attr != wanted) continue;
          py::object value = py::module_::import(lazy.module.c_str());
          if (!lazy.member.empty()) value = value.attr(lazy.member.c_str());
          mod(owner.c_str()).attr(lazy.attr.c_str()) = value;
          return value;
        }
        PyErr_Format(PyExc_AttributeError, "module '%s' has no attribute '%U'", owner.c_str(),
                     name.ptr());
        throw py::error_already_set();
      },
      py::arg("name"));
}

void lazy_modules(py::module_& m, std::vector<std::pair<std::string, std::string>> attrs) {
  std::vector<LazyImport> imports;
  for (auto& [attr, module] : attrs) imports.push_back({attr, module, "", true});
  lazy_imports(m, std::move(imports));
}

py::object Logger::get() const { return mod("logging").attr("getLogger")(name_); }

void Logger::log(int level, const std::string& msg) const {
  py::object logger = get();
  if (logger.attr("isEnabledFor")(level).cast<bool>()) logger.attr("log")(level, msg);
}

void Logger::exception(const std::string& msg, py::handle exc_info) const {
  if (exc_info.is_none())
    get().attr("error")(msg, py::arg("exc_info") = true);
  else
    get().attr("error")(msg, py::arg("exc_info") = exc_info);
}

void Logger::debug_exc(const std::string& msg, py::handle exc) const {
  get().attr("debug")(msg, py::arg("exc_info") = exc);
}

void CollectorPause::settle_young() {
  // Young objects past this many make a young collection cost milliseconds.
  constexpr long kMany = 100000;
#if PY_VERSION_HEX >= 0x030C0000
  PyObject* pending = PyErr_GetRaisedException();
#else
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
#endif
  if (PyObject* gc = PyImport_ImportModule("gc")) {
    PyObject* counts = PyObject_CallMethod(gc, "get_count", nullptr);
    const long young = counts && PyTuple_Check(counts) && PyTuple_GET_SIZE(counts) > 0
                           ? PyLong_AsLong(PyTuple_GET_ITEM(counts, 0))
                           : -1;
    Py_XDECREF(counts);
    PyObject* frozen =
        young > kMany ? PyObject_CallMethod(gc, "get_freeze_count", nullptr) : nullptr;
    if (frozen && PyLong_Check(frozen) && PyLong_AsLong(frozen) == 0) {
      PyObject* done = PyObject_CallMethod(gc, "freeze", nullptr);
      Py_XDECREF(done);
      // Always attempted: nothing of ours may stay frozen.
      done = PyObject_CallMethod(gc, "unfreeze", nullptr);
      Py_XDECREF(done);
    }
    Py_XDECREF(frozen);
    Py_DECREF(gc);
  }
  PyErr_Clear();
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(pending);
#else
  PyErr_Restore(type, value, traceback);
#endif
}

py::object super_attr(py::handle cls, py::handle self, const char* name) {
  return builtin("super")(cls, self).attr(name);
}

ClassBuilder::ClassBuilder(py::module_ m, std::string name, py::tuple bases, py::dict kwds)
    : module_(std::move(m)),
      name_(name),
      qualname_(std::move(name)),
      bases_(std::move(bases)),
      kwds_(std::move(kwds)) {
  module_name_ = module_.attr("__name__").cast<std::string>();
}

ClassBuilder& ClassBuilder::attr(const std::string& name, py::object value) {
  entries_.emplace_back(name, std::move(value));
  return *this;
}

ClassBuilder& ClassBuilder::doc(const std::string& text) { return attr("__doc__", py::str(text)); }

ClassBuilder& ClassBuilder::add(const std::string& name, py::object value) {
  return attr(name, std::move(value));
}

py::object ClassBuilder::wrap(const char* descriptor, py::object fn) {
  return builtin(descriptor)(fn);
}

py::object ClassBuilder::property(py::object getter, py::object setter) {
  return builtin("property")(getter, setter);
}

py::object ClassBuilder::build() {
  // types.prepare_class resolves the metaclass from the bases and runs its __prepare__, so an
  // Enum gets its member-collecting namespace and every other metaclass its own.
  py::tuple prepared = mod("types").attr("prepare_class")(name_, bases_, kwds_);
  py::object meta = prepared[0];
  py::object ns = prepared[1];
  py::dict kw = prepared[2];
  ns["__module__"] = module_name_;
  ns["__qualname__"] = qualname_;
  for (auto& [k, v] : entries_) ns[py::str(k)] = v;
  py::object cls = meta(name_, bases_, ns, **kw);
  entries_.clear();
  ref_->set(cls);
  module_.attr(name_.c_str()) = cls;
  return cls;
}

namespace detail {
void set_error_from_current(const char* unknown) noexcept {
  try {
    throw;
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (...) {
    // pybind11's registered translators turn builtin_exception, std::exception and custom
    // exceptions into the matching Python exception.
    try {
      py::detail::try_translate_exceptions();
    } catch (...) {
      PyErr_SetString(PyExc_SystemError, unknown);
    }
  }
}

namespace {
// Module creation.
//
// pybind11's error_already_set takes the GIL through pybind11's internals when it is destroyed,
// and makes the internals there if they are not made yet: should that fail (out of memory), it
// throws from a destructor, which ends the process. Until making the internals has succeeded
// (internals_ready), the create slot calls only the C API, and an error thrown in the exec slot
// is kept alive (unready_errors) rather than destroyed, until the internals are made.
bool internals_ready = false;
std::vector<std::exception_ptr>* unready_errors = nullptr;

void keep_unready_error() noexcept {
  try {
    if (!unready_errors) unready_errors = new std::vector<std::exception_ptr>();
    unready_errors->push_back(std::current_exception());
  } catch (...) {
    // No memory left to keep it in: nothing else can be done.
  }
}

void make_internals() {
  try {
    py::detail::ensure_internals();
  } catch (const py::error_already_set&) {
    throw;
  } catch (const std::exception& e) {
    // pybind11 fails to make its shared state only when the interpreter cannot make its types,
    // which takes memory alone, and it reports that as text, the interpreter's error dropped.
    PyErr_NoMemory();
    py::raise_from(PyExc_ImportError, e.what());
    throw py::error_already_set();
  }
  if (internals_ready) return;
  internals_ready = true;
  delete std::exchange(unready_errors, nullptr);
}

// Inside a catch block: sets the Python error for the exception being handled: the Python error
// it carries; else, once pybind11's internals are made, through pybind11's translators (so a
// builtin_exception keeps its Python class and std::bad_alloc is a MemoryError); else an
// ImportError, raised from the Python error that a failed call of the C API left pending, if any.
void set_init_error() noexcept {
  try {
    throw;
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (...) {
    if (internals_ready) {
      try {
        py::detail::try_translate_exceptions();
        return;
      } catch (...) {
      }
    }
    const char* what = "initialization failed";
    try {
      throw;
    } catch (const std::bad_alloc&) {
      PyErr_NoMemory();
      return;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    if (PyErr_Occurred())
      py::raise_from(PyExc_ImportError, what);
    else
      PyErr_SetString(PyExc_ImportError, what);
  }
  if (!internals_ready) keep_unready_error();
}

// The interpreter's modules made whole by GLUE_MODULE, by name (a dict in the interpreter's state
// dict): an import of a module already made there gets the same object, and its body does not
// run again. A borrowed reference, or null, with an error set if looking failed.
constexpr const char* kMadeModules = "torvane.glue.made_modules";

PyObject* made_modules(bool make) {
  PyObject* state = PyInterpreterState_GetDict(PyInterpreterState_Get());
  if (!state) {
    PyErr_SetString(PyExc_SystemError, "the interpreter has no state dict");
    return nullptr;
  }
  PyObject* key = PyUnicode_FromString(kMadeModules);
  if (!key) return nullptr;
  PyObject* made = PyDict_GetItemWithError(state, key);
  if (!made && make && !PyErr_Occurred()) {
    made = PyDict_New();
    if (made && PyDict_SetItem(state, key, made) < 0) Py_CLEAR(made);
    Py_XDECREF(made);  // the state dict holds it
  }
  Py_DECREF(key);
  return made;
}

PyObject* made_module(PyObject* name) {
  PyObject* made = made_modules(false);
  return made ? PyDict_GetItemWithError(made, name) : nullptr;
}

// The module's __spec__.name, a new reference, or null with the error set.
PyObject* spec_name(PyObject* module) {
  PyObject* spec = PyObject_GetAttrString(module, "__spec__");
  if (!spec) return nullptr;
  PyObject* name = PyObject_GetAttrString(spec, "name");
  Py_DECREF(spec);
  return name;
}
}  // namespace

PyObject* create_module(PyObject* spec, PyModuleDef*) noexcept {
  // Only an AttributeError means that the module's spec has no name: other errors are raised.
  PyObject* name = PyObject_GetAttrString(spec, "name");
  if (!name && !PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
  if (!name || name == Py_None) {
    PyErr_Clear();
    Py_XDECREF(name);
    PyErr_SetString(PyExc_ImportError, "module spec is missing a name");
    return nullptr;
  }
  PyObject* module = made_module(name);
  if (module)
    Py_INCREF(module);
  else if (!PyErr_Occurred())
    module = PyModule_NewObject(name);
  Py_DECREF(name);
  return module;
}

int exec_module(PyObject* module, void (*body)(py::module_&)) noexcept {
  try {
    make_internals();
  } catch (...) {
    set_init_error();
    return -1;
  }
  PyObject* name = spec_name(module);
  if (!name) return -1;
  PyObject* made = made_module(name);
  if (made || PyErr_Occurred()) {
    Py_DECREF(name);
    return made ? 0 : -1;
  }
  try {
    auto m = py::reinterpret_borrow<py::module_>(module);
    body(m);
  } catch (...) {
    Py_DECREF(name);
    set_init_error();
    return -1;
  }
  // Kept only once its body ran whole.
  PyObject* modules = made_modules(true);
  const int kept = modules ? PyDict_SetItem(modules, name, module) : -1;
  Py_DECREF(name);
  return kept;
}
}  // namespace detail

void init(py::module_&) {
  // The types are readied lazily; importing asyncio here keeps the first coroutine cheap.
  mod("asyncio");
}

}  // namespace glue
