// torvane.log.threnn: the module's state. Globals are looked up in the module's dict at call
// time, as a Python body would, so that tests and users can replace them; the objects kept here
// only serve identity checks that pick a native path when nothing has been overridden.
#include "torvane/log/threnn_internal.hpp"

namespace torvane::log::threnn {

PyObject* g_globals = nullptr;  // the module's __dict__ (the module lives for the process)

namespace {

// The standard library's functions that the record constructor does natively are recognised by
// their code when the module loads: a native step stands in for one only where its code is what
// the step mirrors, so that it runs on every release with that code (3.11.2 as 3.11.7) and on no
// other. A fingerprint covers what decides the function's behaviour: its bytecode, constants,
// names, argument counts and flags (not its file or line numbers).
std::string body_fingerprint(py::handle fn) {
  if (!PyFunction_Check(fn.ptr())) return "";
  py::object code = py::reinterpret_borrow<py::object>(PyFunction_GET_CODE(fn.ptr()));
  std::string text = py::bytes(code.attr("co_code")).cast<std::string>();
  for (const char* part : {"co_consts", "co_names", "co_varnames", "co_argcount",
                           "co_posonlyargcount", "co_kwonlyargcount", "co_flags"})
    text += "|" + py::repr(code.attr(part)).cast<std::string>();
  uint64_t h = 0xcbf29ce484222325u;  // FNV-1a
  for (unsigned char c : text) h = (h ^ c) * 0x100000001b3u;
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
  return out;
}

// The fingerprints of the functions whose bodies the native steps mirror, as CPython 3.11 has
// them (3.11.2 to 3.11.7 alike). Another release joins by adding its fingerprints here once its
// functions have been read and found to do the same. The same fingerprint in Python, for a
// function `f` with `c = f.__code__` (a property: its fget):
//   text = c.co_code + b"".join(b"|" + repr(getattr(c, a)).encode() for a in
//       ("co_consts", "co_names", "co_varnames", "co_argcount", "co_posonlyargcount",
//        "co_kwonlyargcount", "co_flags"))
//   FNV-1a 64 over `text`, as 16 lower-case hex digits.
struct KnownBody {
  const char* what;
  std::vector<const char*> fingerprints;
};

const KnownBody kKnownBodies[] = {
    {"logging.LogRecord.__init__", {"8ba2de4fdefcda5d"}},
    {"logging.getLevelName", {"67cd542e9455eed7"}},
    {"posixpath.basename", {"c1a57555bae36d73"}},
    {"posixpath._get_sep", {"0c54fb26478f36fb"}},
    {"posixpath.splitext", {"8aab4221b89bd582"}},
    {"genericpath._splitext", {"84024a2374d9d49d"}},
    {"threading.current_thread", {"860d085c24c9eac8"}},
    {"threading.Thread.name", {"015b819b6e0b80a5"}},
    {"threading.active_count", {"b8accf16b404cdc2"}},
    {"multiprocessing.process.current_process", {"03723783e6d218b8"}},
    {"multiprocessing.process.BaseProcess.name", {"c472ac3d8c225a76"}},
    {"abc.ABCMeta.__instancecheck__", {"0682e253ca7583cc"}},
};

}  // namespace

// True when the fast paths are on and `fn` (a function, or a property's getter) has the body
// known for `what`.
bool known_body(const char* what, py::handle fn) {
  if (!tl::fast_paths_on()) return false;
  std::string mine = body_fingerprint(fn);
  for (const KnownBody& k : kKnownBodies)
    if (std::strcmp(k.what, what) == 0)
      for (const char* f : k.fingerprints)
        if (mine == f) return true;
  return false;
}

Originals g{};
tl::ColourClasses g_colour;  // from the sibling module torvane.log.colour

py::object global(PyObject* name) { return glue::global(g_globals, name); }

py::object logger() { return global(TORVANE_NAME(logger)); }

}  // namespace torvane::log::threnn
