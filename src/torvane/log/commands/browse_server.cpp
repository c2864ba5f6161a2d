// torvane.log.commands.browse_server: the viewer server class of both modes. It joins the
// viewer server and the live view into one aiohttp application and withholds the results list
// until the server holds a result id.
#include "glue/calls.hpp"
#include "glue/glue.hpp"

namespace py = pybind11;
using glue::Task;

namespace {

constexpr const char* kModule = "torvane.log.commands.browse_server";

constexpr const char* kResultsListDoc =
    "List all results data with pagination.\n\n"
    "While the live view runs (no result id yet) it returns 400 directly; in the log viewer\n"
    "it gives the viewer server's response.";

// hasattr(self, "res_uuid") and its truth: a failed lookup counts as absent, a failing truth
// test propagates.
bool has_result_id(py::handle self) {
  PyObject* value = PyObject_GetAttrString(self.ptr(), "res_uuid");
  if (!value) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return false;
  }
  int truth = PyObject_IsTrue(value);
  Py_DECREF(value);
  if (truth < 0) throw py::error_already_set();
  return truth == 1;
}

Task results_list(py::object cls, py::object self, py::object request) {
  if (has_result_id(self)) {
    py::object reply = co_await glue::super_attr(cls, self, "results_list")(request);
    co_return reply;
  }
  py::dict response_obj;
  response_obj["detail"] = "Job is still running, please try liveview with socket connetion";
  response_obj["status"] = "running";
  co_return glue::mod(kModule).attr("web").attr("json_response")(
      response_obj, py::arg("headers") = self.attr("_default_header"), py::arg("status") = 400);
}

}  // namespace

GLUE_MODULE(browse_server, m) {
  glue::init(m);
  m.attr("web") = py::module_::import("aiohttp.web");
  m.attr("LiveViewSIO") = py::module_::import("torvane.log.commands.liveview").attr("LiveViewSIO");
  m.attr("LogViewerServer") =
      py::module_::import("torvane.log.commands.server").attr("LogViewerServer");

  // aiohttp discourages subclassing its Application with a DeprecationWarning; deriving from it
  // is this server's design, so the warning is silenced for this one class creation.
  py::object warnings = py::module_::import("warnings");
  py::object catcher = warnings.attr("catch_warnings")();
  catcher.attr("__enter__")();
  py::object cls;
  try {
    warnings.attr("filterwarnings")("ignore", py::arg("message") = "Inheritance class",
                                    py::arg("category") = glue::builtin("DeprecationWarning"));
    glue::ClassBuilder b(m, "BrowseServer",
                         py::make_tuple(m.attr("LogViewerServer"), m.attr("LiveViewSIO")));
    auto ref = b.ref();
    b.def("__init__", [ref](py::object self, py::args args, py::kwargs kwargs) {
      if (!args.empty())
        glue::raise(PyExc_TypeError,
                    glue::format("BrowseServer.__init__() takes 1 positional argument but {} "
                                 "were given",
                                 args.size() + 1));
      glue::super_attr(ref->get(), self, "__init__")(**kwargs);
    });
    b.def_coroutine(
        "results_list",
        [ref](py::object self, py::object request) {
          return results_list(py::reinterpret_borrow<py::object>(ref->get()), self, request);
        },
        py::arg("request"));
    cls = b.build();
  } catch (...) {
    catcher.attr("__exit__")(py::none(), py::none(), py::none());
    throw;
  }
  catcher.attr("__exit__")(py::none(), py::none(), py::none());
  cls.attr("results_list").attr("__doc__") = kResultsListDoc;
}
