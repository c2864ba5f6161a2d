// torvane.log.commands._kept_results_core: what the viewer's kept runs need natively.
//
// A kept run's record is a tree of millions of plain containers (the dicts and lists of a
// loaded report). The cyclic collector would walk them all on every full collection, and each
// young collection while they are built; a tree of plain data holds no reference cycle, so the
// collector has nothing to find there. untrack_tree takes such a tree out of the collector's
// lists, container by container, and leaves every other object of the process where it was.
//
// loads reads a piece of a results JSON cache, as json.loads would, with the package's native
// loader while json is the standard module.
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "glue/glue.hpp"
#include "glue/json.hpp"

namespace py = pybind11;

namespace {

bool plain_container(PyObject* obj) { return PyDict_CheckExact(obj) || PyList_CheckExact(obj); }

// An object of a type without the collector's support refers to no container: no cycle can
// pass through it.
bool atom(PyObject* obj) { return !PyType_IS_GC(Py_TYPE(obj)); }

// One container being walked: its next child, and whether everything below it so far is
// plain data.
struct Frame {
  PyObject* obj;
  Py_ssize_t pos;
  bool plain;
};

enum class Seen : std::uint8_t { walking, plain, kept };

// Takes every exact dict and list under `root` (itself included) whose whole subtree is exact
// dicts, exact lists and atoms out of the collector's reach; returns how many it untracked.
// A container that holds anything else (an instance, a tuple, a set, a subclass), or that lies
// on a reference cycle, stays tracked, and so do the containers above it: the collector must
// still see every path to what it may have to free. An untracked container that still
// refers to a tracked object keeps it alive as any outside reference would, so nothing is ever
// freed early; the one cost of a container wrongly left untracked is a cycle never collected.
// Containers already untracked are walked too (CPython untracks dicts of atoms itself, and an
// earlier call may have untracked part of the tree).
//
// A container referred to once is reached only through its one parent, so only containers
// referred to more than once need remembering: that is what finds a cycle and walks a shared
// container once, however often the tree repeats it. GIL held; runs no Python code, so the
// tree cannot change under the walk.
Py_ssize_t untrack_tree(PyObject* root) {
  if (!plain_container(root)) return 0;
  Py_ssize_t untracked = 0;
  std::unordered_map<PyObject*, Seen> shared;
  std::vector<Frame> stack;
  auto enter = [&](PyObject* obj) {
    if (Py_REFCNT(obj) > 1) shared.emplace(obj, Seen::walking);
    stack.push_back({obj, 0, true});
  };
  enter(root);
  while (!stack.empty()) {
    Frame& top = stack.back();
    PyObject* child = nullptr;
    if (PyDict_CheckExact(top.obj)) {
      PyObject* key;
      if (PyDict_Next(top.obj, &top.pos, &key, &child) && !atom(key)) top.plain = false;
    } else if (top.pos < PyList_GET_SIZE(top.obj)) {
      child = PyList_GET_ITEM(top.obj, top.pos++);
    }
    if (!child) {
      Frame done = top;
      stack.pop_back();
      if (done.plain && PyObject_GC_IsTracked(done.obj)) {
        PyObject_GC_UnTrack(done.obj);
        ++untracked;
      }
      if (Py_REFCNT(done.obj) > 1) shared[done.obj] = done.plain ? Seen::plain : Seen::kept;
      if (!done.plain && !stack.empty()) stack.back().plain = false;
      continue;
    }
    if (atom(child)) continue;
    if (!plain_container(child)) {
      top.plain = false;
      continue;
    }
    if (Py_REFCNT(child) > 1) {
      auto found = shared.find(child);
      if (found != shared.end()) {
        // Walking: a cycle back to a container on the way down; kept: something below it
        // stays tracked.
        if (found->second != Seen::plain) top.plain = false;
        continue;
      }
    }
    enter(child);  // may move the stack: `top` is not used after this
  }
  return untracked;
}

// What an object refers to, as the collector sees it (its type's traverse): whether each
// referent is the object's own class, the one object `allowed`, an atom, or a container that
// untrack_tree took out of the collector's reach (an untracked exact dict or list).
struct Referents {
  PyObject* cls;
  PyObject* allowed;
  bool plain = true;
};

int visit_referent(PyObject* referent, void* arg) {
  auto* seen = static_cast<Referents*>(arg);
  bool fine = referent == seen->cls || referent == seen->allowed || atom(referent) ||
              (plain_container(referent) && !PyObject_GC_IsTracked(referent));
  if (!fine) seen->plain = false;
  return 0;
}

// Takes the values of `index` that are instances of exactly `cls` and refer to nothing but
// their class, `archive`, atoms and untracked plain containers out of the collector's reach;
// returns how many it untracked. The reference to `archive` is the one that may close a
// cycle (the archive's results hold the index): the caller must break that cycle, by taking
// the index out of the archive's results, before the archive can become garbage; an object
// that refers to anything else stays tracked. GIL held; runs no Python code (the traverse of
// a class's instances only visits what they hold).
Py_ssize_t untrack_values(py::dict index, py::handle cls, py::handle archive) {
  if (!PyType_Check(cls.ptr())) throw py::type_error("cls must be a class");
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  auto traverse = reinterpret_cast<traverseproc>(PyType_GetSlot(type, Py_tp_traverse));
  if (!PyType_IS_GC(type) || !traverse) return 0;
  Py_ssize_t pos = 0, untracked = 0;
  PyObject *key, *value;
  while (PyDict_Next(index.ptr(), &pos, &key, &value)) {
    if (Py_TYPE(value) != type || !PyObject_GC_IsTracked(value)) continue;
    Referents seen{cls.ptr(), archive.ptr()};
    traverse(value, visit_referent, &seen);
    if (!seen.plain) continue;
    PyObject_GC_UnTrack(value);
    ++untracked;
  }
  return untracked;
}

// json.loads(data) for bytes: the native loader's document, or json's own when the loader
// declines or json is not the standard module as it was when this module was imported.
py::object loads(py::bytes data) {
  py::object json = glue::mod("json");
  if (glue::json::is_standard(json)) {
    char* bytes = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(data.ptr(), &bytes, &size) < 0) throw py::error_already_set();
    if (py::object doc = glue::json::loads(std::string_view(bytes, size_t(size)))) return doc;
  }
  return json.attr("loads")(data);
}

}  // namespace

PYBIND11_MODULE(_kept_results_core, m) {
  glue::init(m);
  glue::json::remember_standard();
  glue::def(
      m, "untrack_tree", [](py::object root) { return untrack_tree(root.ptr()); }, py::arg("root"));
  m.attr("untrack_tree").attr("__doc__") =
      "Takes the exact dicts and lists of a tree of plain data out of the cyclic collector's "
      "reach, leaving tracked each container that holds anything else or lies on a cycle; "
      "returns how many it untracked.";
  glue::def(m, "untrack_values", untrack_values, py::arg("index"), py::arg("cls"),
            py::arg("archive"));
  m.attr("untrack_values").attr("__doc__") =
      "Takes the values of a dict that are instances of exactly `cls`, referring to nothing but "
      "their class, `archive`, atoms and untracked plain containers, out of the cyclic "
      "collector's reach; returns how many it untracked. The caller breaks any cycle through "
      "`archive` before the archive can become garbage.";
  glue::def(m, "loads", loads, py::arg("data"));
  m.attr("loads").attr("__doc__") =
      "json.loads(data) for bytes, natively while json is the standard module.";
}
