// torvane.log.commands._kept_results_core: what the viewer's kept runs need natively.
//
// A kept run's record is a tree of millions of plain containers (the dicts and lists of a
// loaded report). The cyclic collector would walk them all on every full collection, and each
// young collection while they are built; a tree of plain data holds no reference cycle, so the
// collector has nothing to find there. untrack_tree takes such a tree out of the collector's
// lists, container by container, and leaves every other object of the process where it was.
//
// The same walk measures the tree: the bytes that its containers and what they hold take, which
// is what the viewer counts a kept run by.
//
// loads reads a piece of a results JSON cache, as json.loads would, with the package's native
// loader while json is the standard module.
//
// bound_memory bounds a parse worker's memory: over the bound, it ends at once.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <unordered_map>
#include <vector>

#include "glue/fast_paths.hpp"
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

// What the collector's header adds in front of each object of a type that it tracks.
constexpr size_t kGcHead = 2 * sizeof(void*);

// An allocation of `size` bytes as the allocator hands it out: the interpreter's small-object
// allocator rounds up to 16 bytes; a larger block carries malloc's header.
size_t allocated(size_t size) { return size <= 512 ? (size + 15) & ~size_t(15) : size + 16; }

// sys.getsizeof of an atom (an object that refers to no container), worked out from its type
// and length without calling it: the exact texts, numbers and byte strings that a record holds
// exactly, anything else by its type's sizes.
size_t atom_size(PyObject* obj) {
  if (PyUnicode_CheckExact(obj)) {
    const size_t length = size_t(PyUnicode_GET_LENGTH(obj));
    if (PyUnicode_IS_COMPACT_ASCII(obj)) return sizeof(PyASCIIObject) + length + 1;
    if (PyUnicode_IS_COMPACT(obj))
      return sizeof(PyCompactUnicodeObject) + (length + 1) * PyUnicode_KIND(obj);
    return sizeof(PyUnicodeObject) + (length + 1) * 4;
  }
  if (PyFloat_CheckExact(obj)) return sizeof(PyFloatObject);
  if (PyBytes_CheckExact(obj)) return sizeof(PyBytesObject) + size_t(PyBytes_GET_SIZE(obj));
  PyTypeObject* type = Py_TYPE(obj);
  if (PyLong_CheckExact(obj)) {
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(obj, &overflow);
    size_t bits = 64 * 4;  // beyond 64 bits: a guess, which only such rare numbers pay for
    if (!overflow && !(value == -1 && PyErr_Occurred())) {
      const auto magnitude = value < 0 ? 0ULL - static_cast<unsigned long long>(value)
                                       : static_cast<unsigned long long>(value);
      bits = size_t(std::bit_width(magnitude));
    }
    PyErr_Clear();
    return size_t(type->tp_basicsize) + std::max<size_t>(1, (bits + 29) / 30) * 4;
  }
  return size_t(type->tp_basicsize) + size_t(type->tp_itemsize) * sizeof(void*);
}

// An atom's share of its size for one reference to it: an atom that many containers share (a
// key text, a result's word) is counted once across them all.
double atom_share(PyObject* obj) {
  const Py_ssize_t refs = Py_REFCNT(obj);
  if (refs > (Py_ssize_t(1) << 28)) return 0;  // immortal or near it: the interpreter's own
  return double(allocated(atom_size(obj))) / double(std::max<Py_ssize_t>(1, refs));
}

// sys.getsizeof of an exact dict or list, and the allocations behind it. A dict's size is its
// own method's answer: dict's __sizeof__, taken from the dict type itself, is C code that only
// reads the dict.
size_t container_size(PyObject* obj, PyObject* dict_sizeof) {
  if (PyList_CheckExact(obj)) {
    const size_t items = size_t(reinterpret_cast<PyListObject*>(obj)->allocated) * sizeof(void*);
    return allocated(sizeof(PyListObject) + kGcHead) + (items ? allocated(items) : 0);
  }
  PyObject* answer = PyObject_CallOneArg(dict_sizeof, obj);
  size_t size = sizeof(PyDictObject);
  if (answer) {
    size = PyLong_AsSize_t(answer);
    Py_DECREF(answer);
  }
  if (!answer || PyErr_Occurred()) {
    PyErr_Clear();
    size = sizeof(PyDictObject);
  }
  // The dict object and its table are two allocations.
  return allocated(sizeof(PyDictObject) + kGcHead) + allocated(size - sizeof(PyDictObject));
}

// Dict's own __sizeof__, from the dict type (a static type: nothing can replace it there).
py::object dict_sizeof() {
  return py::reinterpret_steal<py::object>(
      PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyDict_Type), "__sizeof__"));
}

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
//
// With `bytes`, the walk also adds what the tree takes: each container it walks once, and for
// each reference to anything else, that object's share (an object of n references is counted
// 1/n at each). `dict_sizeof` is dict's own __sizeof__ (see container_size).
Py_ssize_t untrack_tree(PyObject* root, double* bytes = nullptr, PyObject* dict_sizeof = nullptr) {
  if (!plain_container(root)) return 0;
  auto share = [&](PyObject* obj) {
    if (!bytes) return;
    if (atom(obj))
      *bytes += atom_share(obj);
    else  // an instance, a tuple, a set: its own object, not what it holds
      *bytes += double(allocated(size_t(Py_TYPE(obj)->tp_basicsize) + kGcHead)) /
                double(std::max<Py_ssize_t>(1, Py_REFCNT(obj)));
  };
  Py_ssize_t untracked = 0;
  std::unordered_map<PyObject*, Seen> shared;
  std::vector<Frame> stack;
  auto enter = [&](PyObject* obj) {
    if (Py_REFCNT(obj) > 1) shared.emplace(obj, Seen::walking);
    if (bytes) *bytes += double(container_size(obj, dict_sizeof));
    stack.push_back({obj, 0, true});
  };
  enter(root);
  while (!stack.empty()) {
    Frame& top = stack.back();
    PyObject* child = nullptr;
    if (PyDict_CheckExact(top.obj)) {
      PyObject* key;
      if (PyDict_Next(top.obj, &top.pos, &key, &child)) {
        if (!atom(key)) top.plain = false;
        share(key);
      }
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
    if (atom(child)) {
      share(child);
      continue;
    }
    if (!plain_container(child)) {
      share(child);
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

// What the values of `index` take, about: each object with its collector's header, the storage
// of its attributes, and its share of each atom it refers to (see atom_share). What they refer
// to otherwise (their records, the archive, their class) is counted where it is held. GIL
// held; runs no Python code (a type's traverse only visits what its objects hold).
struct Measured {
  PyObject* cls;
  double bytes = 0;
  Py_ssize_t refs = 0;
};

int visit_measured(PyObject* referent, void* arg) {
  auto* seen = static_cast<Measured*>(arg);
  ++seen->refs;
  if (referent != seen->cls && atom(referent)) seen->bytes += atom_share(referent);
  return 0;
}

double measure_values(py::dict index) {
  double bytes = 0;
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(index.ptr(), &pos, &key, &value)) {
    PyTypeObject* type = Py_TYPE(value);
    if (atom(value)) {
      bytes += atom_share(value);
      continue;
    }
    Measured seen{reinterpret_cast<PyObject*>(type)};
    if (auto traverse = type->tp_traverse) traverse(value, visit_measured, &seen);
    // The attributes' storage: a pointer each, and its header.
    bytes += double(allocated(size_t(type->tp_basicsize) + kGcHead)) + seen.bytes +
             double(allocated(size_t(seen.refs) * sizeof(void*) + 48));
  }
  return bytes;
}

// -- a parse worker's memory bound ----------------------------------------------------------------

namespace bound {

int note_fd = -1;
PyMemAllocatorEx saved[3];
PyObjectArenaAllocator saved_arenas;

// Over the bound: the worker writes its note, and ends at once. Nothing here allocates.
[[noreturn]] void exhausted() {
  static const char note = 'M';
  if (note_fd >= 0) {
    ssize_t written;
    do {
      written = write(note_fd, &note, 1);
    } while (written < 0 && errno == EINTR);
  }
  _exit(3);
}

void* hook_malloc(void* ctx, size_t size) {
  auto* inner = static_cast<PyMemAllocatorEx*>(ctx);
  void* p = inner->malloc(inner->ctx, size);
  if (!p && size) exhausted();
  return p;
}

void* hook_calloc(void* ctx, size_t count, size_t size) {
  auto* inner = static_cast<PyMemAllocatorEx*>(ctx);
  void* p = inner->calloc(inner->ctx, count, size);
  if (!p && count && size) exhausted();
  return p;
}

void* hook_realloc(void* ctx, void* ptr, size_t size) {
  auto* inner = static_cast<PyMemAllocatorEx*>(ctx);
  void* p = inner->realloc(inner->ctx, ptr, size);
  if (!p && size) exhausted();
  return p;
}

void hook_free(void* ctx, void* ptr) {
  auto* inner = static_cast<PyMemAllocatorEx*>(ctx);
  inner->free(inner->ctx, ptr);
}

// The interpreter maps its object arenas and each thread's frame stack through the arena
// allocator, which none of the three domains covers. Refused there, a new thread died of a
// MemoryError before it told its starter that it runs, and the starter waited for good.
void* hook_arena_alloc(void* ctx, size_t size) {
  auto* inner = static_cast<PyObjectArenaAllocator*>(ctx);
  void* p = inner->alloc(inner->ctx, size);
  if (!p && size) exhausted();
  return p;
}

void hook_arena_free(void* ctx, void* ptr, size_t size) {
  auto* inner = static_cast<PyObjectArenaAllocator*>(ctx);
  inner->free(inner->ctx, ptr, size);
}

}  // namespace bound

// Bounds the address space of this process to `limit` bytes, and makes an allocation that the
// bound refuses end the process at once (exit status 3), after writing one byte to `note_fd`:
// the interpreter's allocators, its arena allocator and C++'s `new` are wrapped. A refused
// allocation would otherwise be a MemoryError that a reader may take for a report it cannot read.
// Meant for a parse worker, once, in its one thread, before it parses.
void bound_memory(long long limit, int note_fd) {
  if (limit <= 0) throw py::value_error("the memory bound must be a positive number of bytes");
  struct rlimit bound_to{};
  bound_to.rlim_cur = bound_to.rlim_max = rlim_t(limit);
  struct rlimit now{};
  if (getrlimit(RLIMIT_AS, &now) == 0 && now.rlim_max != RLIM_INFINITY &&
      now.rlim_max < bound_to.rlim_max)
    bound_to.rlim_cur = bound_to.rlim_max = now.rlim_max;  // a lower bound of the system's stays
  bound::note_fd = note_fd;
  const PyMemAllocatorDomain domains[3] = {PYMEM_DOMAIN_RAW, PYMEM_DOMAIN_MEM, PYMEM_DOMAIN_OBJ};
  for (int i = 0; i < 3; ++i) {
    PyMem_GetAllocator(domains[i], &bound::saved[i]);
    PyMemAllocatorEx hook{&bound::saved[i], bound::hook_malloc, bound::hook_calloc,
                          bound::hook_realloc, bound::hook_free};
    PyMem_SetAllocator(domains[i], &hook);
  }
  PyObject_GetArenaAllocator(&bound::saved_arenas);
  PyObjectArenaAllocator arenas{&bound::saved_arenas, bound::hook_arena_alloc,
                                bound::hook_arena_free};
  PyObject_SetArenaAllocator(&arenas);
  std::set_new_handler([] { bound::exhausted(); });
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer reserves terabytes of address space for its shadow memory at start-up: an
  // address-space bound would refuse every later mapping. A sanitizer build bounds time only.
  return;
#endif
  if (setrlimit(RLIMIT_AS, &bound_to) != 0) {
    PyErr_SetFromErrno(PyExc_OSError);
    throw py::error_already_set();
  }
}

// json.loads(data) for bytes: the native loader's document, or json's own when the loader
// declines, json is not the standard module as it was when this module was imported, or the
// native fast paths are off (TORVANE_FAST_PATHS=0).
py::object loads(py::bytes data) {
  py::object json = glue::mod("json");
  if (glue::fast_paths() && glue::json::is_standard(json)) {
    char* bytes = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(data.ptr(), &bytes, &size) < 0) throw py::error_already_set();
    if (py::object doc = glue::json::loads(std::string_view(bytes, size_t(size)))) return doc;
  }
  return json.attr("loads")(data);
}

}  // namespace

GLUE_MODULE(_kept_results_core, m) {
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
  glue::def(
      m, "untrack_tree_measured",
      [](py::object root) {
        double bytes = 0;
        py::object sizeof_ = dict_sizeof();
        Py_ssize_t untracked = untrack_tree(root.ptr(), &bytes, sizeof_.ptr());
        return py::make_tuple(untracked, static_cast<long long>(bytes));
      },
      py::arg("root"));
  m.attr("untrack_tree_measured").attr("__doc__") =
      "untrack_tree(root), and what the tree takes in bytes, about: (untracked, bytes).";
  glue::def(
      m, "measure_values",
      [](py::dict index) { return static_cast<long long>(measure_values(index)); },
      py::arg("index"));
  m.attr("measure_values").attr("__doc__") =
      "What the values of a dict take in bytes, about, beside the containers they refer to.";
  glue::def(m, "bound_memory", bound_memory, py::arg("limit"), py::arg("note_fd"));
  m.attr("bound_memory").attr("__doc__") =
      "Bounds the process's address space to `limit` bytes; an allocation refused then ends "
      "the process at once (status 3) after writing a byte to `note_fd`. For a parse worker.";
  glue::def(m, "loads", loads, py::arg("data"));
  m.attr("loads").attr("__doc__") =
      "json.loads(data) for bytes, natively while json is the standard module.";
}
