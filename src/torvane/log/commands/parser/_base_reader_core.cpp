// The module torvane.log.commands.parser._base_reader_core: the results model's classes
// BaseResultsParser, Pattern, LogSection and LogExecute, whose bodies lie in the files that
// base_reader_core.hpp lists.
#include "base_reader_core.hpp"

namespace base_reader {

Own own;

// This module, kept from its first execution: its functions read their globals from its dict,
// as the functions of a Python module do.
PyObject* self_module = nullptr;

// A global of this module, read per call so that tests and callers can replace it.
py::object global(PyObject* name) { return glue::global(PyModule_GetDict(self_module), name); }

namespace {

// What the class `cls` just built holds under `name` in its own dict, kept for the life of the
// process.
PyObject* kept(py::handle cls, const char* name) {
  return py::object(cls.attr("__dict__")[name]).release().ptr();
}

}  // namespace

}  // namespace base_reader

using namespace base_reader;

GLUE_MODULE(_base_reader_core, m) {
  glue::init(m);
  self_module = m.inc_ref().ptr();
  for (const char* name :
       {"re", "uuid", "asyncio", "logging", "concurrent.futures", "collections", "functools"})
    py::module_::import(name);
  // aiofiles is a hard dependency of this module.
  py::module_::import("aiofiles");

  py::object advertised = py::str("");
  try {
    advertised = py::module_::import("tolvan.results.settings").attr("ADVERTISED_URL");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
  m.attr("ADVERTISED_URL") = advertised;
  m.attr("logger") = glue::mod("logging").attr("getLogger")(kModule);
  // A section's log is read by the run archive's own reads from the descriptor that the section
  // opened (see results_model.cpp): their identity, kept as that module built them.
  try {
    py::module_ archive = py::module_::import("torvane.log.commands.archive");
    own.archive_read_bytes = kept(archive.attr("Archive"), "read_bytes");
    own.archive_read_lines = kept(archive.attr("Archive"), "read_lines");
    own.handler_read_bytes = kept(archive.attr("FileHandler"), "read_bytes");
    own.handler_read_lines = kept(archive.attr("FileHandler"), "read_lines");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
  }

  // --- BaseResultsParser
  {
    glue::ClassBuilder b(m, "BaseResultsParser");
    // One dict shared by every reader built without meta_info, as a default argument is.
    py::dict shared_meta_info;
    b.def("__init__", parser_init, py::arg("archive"), py::arg("result_id") = "",
          py::arg("uuid") = "", py::arg("store_results") = false, py::arg("related_id") = "N/A",
          py::arg("component") = "N/A", py::arg("branch") = "N/A", py::arg("created_by") = "",
          py::arg("meta_info") = shared_meta_info);
    b.def("parse", glue::fast(parser_parse));
    b.def_coroutine("_parse_in_slices", glue::fast(parser_parse_in_slices));
    b.def("prepare_sections", glue::fast(parser_prepare_sections));
    b.def("get_section", parser_get_section, py::arg("section_uuid"));
    b.def("get_task_names", glue::fast(parser_get_task_names));
    b.def("get_overview", glue::fast(parser_get_overview));
    b.build();
  }

  // --- Pattern
  {
    glue::ClassBuilder b(m, "Pattern");
    py::object compile = glue::mod("re").attr("compile");
    b.attr("pattern_command", compile(kPatternCommand));
    b.attr("pattern_config_ping", compile(kPatternConfigPing));
    b.attr("pattern_ping_ip", compile(kPatternPingIp));
    py::object built = b.build();
    own.pattern_class = built.ptr();
    for (auto [name, slot] : {std::pair{"pattern_command", &own.pattern_command},
                              std::pair{"pattern_config_ping", &own.pattern_config_ping},
                              std::pair{"pattern_ping_ip", &own.pattern_ping_ip}})
      *slot = py::object(built.attr(name)).release().ptr();
    built.release();
  }

  // --- LogSection
  {
    glue::ClassBuilder b(m, "LogSection",
                         py::make_tuple(glue::mod("collections").attr("UserDict")));
    PyObject* const no_result_id = glue::interned<"">();  // kept for the process
    b.def("__init__", glue::with_signature(
                          glue::Signature<5>{"LogSection.__init__",
                                             {"self", "archive", "section", "host", "result_id"},
                                             4,
                                             {nullptr, nullptr, nullptr, nullptr, no_result_id}},
                          section_init));
    b.def("_has_line_prefix", section_has_line_prefix, py::arg("line"));
    b.def("_get_time", section_get_time, py::arg("line"));
    b.def_coroutine(
        "get_robot_log_content",
        [](py::object self, py::object offset, py::object limit) -> Task {
          return section_get_robot_log_content(self, offset, limit);
        },
        py::arg("offset"), py::arg("limit"));
    // The property's getter is a coroutine function: each read starts a new scan.
    glue::FunctionInfo info{"child_execute", "LogSection.child_execute", kModule, "", true};
    py::object getter = glue::make_function(
        glue::detail::body_of<true>(glue::fast(scan_executions), info.name, info.qualname), info);
    py::object property = glue::call(glue::builtin(TORVANE_NAME(property)), getter);
    own.child_execute = property.inc_ref().ptr();
    b.attr("child_execute", property);
    b.def_coroutine("all_executions", glue::fast(section_all_executions));
    b.def_coroutine(
        "get_execution",
        [](py::object self, py::object id) -> Task { return section_get_execution(self, id); },
        py::arg("execution_uuid"));
    b.def_coroutine(
        "read_logs",
        [](py::object self, py::object offset, py::object limit) -> Task {
          return section_read_logs(self, offset, limit);
        },
        py::arg("offset") = 0, py::arg("limit") = 0);
    b.def_coroutine(
        "read_log_lines",
        [](py::object self, py::object offset, py::object limit) -> Task {
          return section_read_log_lines(self, offset, limit);
        },
        py::arg("offset") = py::none(), py::arg("limit") = py::none());
    // Identity hash: the mapping compares by content, yet a section must serve as a dict key.
    b.def("__hash__", glue::fast([](py::object self) {
            return py::int_(reinterpret_cast<uintptr_t>(self.ptr()));
          }));
    py::object built = b.build();
    own.has_line_prefix = kept(built, "_has_line_prefix");
    own.get_time = kept(built, "_get_time");
    built.release();
  }

  // --- LogExecute
  {
    glue::ClassBuilder b(m, "LogExecute");
    b.def("__init__", glue::raw(execute_init, "(self, archive, **kwargs)"));
    b.def("_format_type", glue::fast(execute_format_type));
    py::tuple keys =
        py::make_tuple("execute_id", "title", "execute_type", "device", "start_time", "logs");
    b.def("to_json", glue::fast([keys](py::object self) { return execute_to_json(self, keys); }));
    b.def_coroutine("read_logs", glue::fast(execute_read_logs));
    py::object built = b.build();
    own.execute_init = kept(built, "__init__");
    own.format_type = kept(built, "_format_type");
    own.to_json = kept(built, "to_json");
    own.execute_class = built.release().ptr();
  }
}
