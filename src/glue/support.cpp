// Module lookup, errors, logging and the class builder.
#include <pybind11/detail/exception_translation.h>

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

void set_init_error() noexcept {
  try {
    py::detail::try_translate_exceptions();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_ImportError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_ImportError, "initialization failed");
  }
}
}  // namespace detail

void init(py::module_&) {
  // The types are readied lazily; importing asyncio here keeps the first coroutine cheap.
  mod("asyncio");
}

}  // namespace glue
