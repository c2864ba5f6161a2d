// The one rule for "a name inside a folder"; see inside.hpp. Paths stay Python paths all the
// way: a name may hold surrogate escapes that have no UTF-8 form.
#include "torvane/paths/inside.hpp"

#include <string>

#include "glue/calls.hpp"

namespace torvane::paths {

py::object inside(py::handle root, py::handle name, Names names) {
  py::module_ os = glue::mod("os");
  py::module_ osp = glue::mod("os.path");
  py::object folder = os.attr("fspath")(root);
  py::object text = os.attr("fspath")(name);
  const bool bytes = PyBytes_Check(text.ptr());
  // Looked at as the file system gets it (a str subclass's own methods play no part).
  const std::string raw = os.attr("fsencode")(text).cast<std::string>();
  if (raw.find('\0') != std::string::npos) glue::raise(PyExc_ValueError, "embedded null byte");
  if (names == Names::kRelative && !raw.empty()) {
    if (glue::truthy(osp.attr("isabs")(text))) return py::none();
    py::object folded = osp.attr("normpath")(text);
    py::object parent = osp.attr("pardir"), sep = osp.attr("sep");
    if (bytes) {
      parent = os.attr("fsencode")(parent);
      sep = os.attr("fsencode")(sep);
    }
    if (folded.equal(parent) || glue::truthy(folded.attr("startswith")(parent + sep)))
      return py::none();
  }
  py::object joined = osp.attr("join")(folder, text);
  py::object real_root = osp.attr("realpath")(folder);
  py::list both;
  both.append(real_root);
  both.append(osp.attr("realpath")(joined));
  if (!osp.attr("commonpath")(both).equal(real_root)) return py::none();
  return joined;
}

}  // namespace torvane::paths
