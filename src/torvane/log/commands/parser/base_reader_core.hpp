// What the files of the module torvane.log.commands.parser._base_reader_core share:
//   results_model.cpp      helpers of every file, LogSection's pages of bytes, lines and Robot
//                          messages;
//   section_index.cpp      BaseResultsParser, and a LogSection made from its record;
//   executions.cpp         the device command executions of a section, LogExecute;
//   _base_reader_core.cpp  the module and its classes.
//
// Byte and text work (reading lines, the execution-banner scan, execution ids) is plain C++ in
// section_text.cpp and runs with the GIL released; these files assemble the Python classes.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "glue/calls.hpp"
#include "glue/glue.hpp"
#include "section_text.hpp"
#include "torvane/paths/inside.hpp"

namespace base_reader {

namespace py = pybind11;
using glue::Task;

inline constexpr const char* kModule = "torvane.log.commands.parser._base_reader_core";

// The texts of the three header patterns, exact, backslashes included.
inline constexpr const char* kPatternCommand =
    R"(^\+\+\+ (?P<device>\S+).*\: (?P<execute_type>(executing|execute|configure)) command \'(?P<title>[\s\S]+?)\' \+\+\+$)";
inline constexpr const char* kPatternConfigPing =
    R"(^\+\+\+ (?P<device>\S+).*?\: (?P<execute_type>(config|ping)) \+\+\+$)";
inline constexpr const char* kPatternPingIp = R"(^Target IP address: (?P<ip>[\d\.]+)$)";

// The objects that this module put on its classes, kept for the life of the process. A native
// form stands in for one of them only while it is what a caller would reach.
struct Own {
  PyObject* has_line_prefix = nullptr;  // LogSection._has_line_prefix
  PyObject* get_time = nullptr;         // LogSection._get_time
  PyObject* child_execute = nullptr;    // the property LogSection.child_execute
  PyObject* execute_class = nullptr;    // LogExecute
  PyObject* execute_init = nullptr;     // LogExecute.__init__
  PyObject* format_type = nullptr;      // LogExecute._format_type
  PyObject* to_json = nullptr;          // LogExecute.to_json
  PyObject* pattern_class = nullptr;    // Pattern
  PyObject* pattern_command = nullptr;  // Pattern's three compiled patterns
  PyObject* pattern_config_ping = nullptr;
  PyObject* pattern_ping_ip = nullptr;
  // The run archive's paged reads (Archive's, and FileHandler's that they read through), as
  // that module built them; null when it is not built.
  PyObject* archive_read_bytes = nullptr;
  PyObject* archive_read_lines = nullptr;
  PyObject* handler_read_bytes = nullptr;
  PyObject* handler_read_lines = nullptr;
};
extern Own own;

// A global of this module, read per call so that tests and callers can replace it.
py::object global(PyObject* name);

// --- results_model.cpp
py::str utf8_str(std::string_view s);
std::string_view utf8_of(py::handle s);
[[noreturn]] void throw_object(py::object exc);
void check_inside_archive(py::handle archive, py::handle path);
torvane::paths::OwnedFd open_log(py::handle archive, py::handle path);
py::object zip_members();
Task log_member(py::object archive, py::object logfile);
void raise_read_status(const section_text::ReadStatus& st, py::handle path, int64_t start);
bool default_encoding_is_utf8();
py::object python_readlines(py::object path, int fd, py::object start, py::object hint);
py::object slice_of(py::handle start, py::handle stop);
int64_t as_int64(py::handle v);
bool equals(py::handle a, const char* text);
bool equals(py::handle a, py::handle text);
py::dict log_page(py::object count, py::object content);
py::object result_format(py::handle section);
Task archive_line_page(py::object archive, py::object logfile, py::object log_start,
                       py::object log_size, py::object offset, py::object limit);

bool section_has_line_prefix(py::object self, py::object line);
py::object section_get_time(py::object self, py::object line);
Task section_read_logs(py::object self, py::object offset, py::object limit);
Task section_read_log_lines(py::object self, py::object offset, py::object limit);
Task section_get_robot_log_content(py::object self, py::object offset, py::object limit);

// --- section_index.cpp
void parser_init(py::object self, py::object archive, py::object result_id, py::object uuid,
                 py::object store_results, py::object related_id, py::object component,
                 py::object branch, py::object created_by, py::object meta_info);
py::object parser_parse(py::object self);
py::object parser_prepare_sections(py::object self);
Task parser_parse_in_slices(py::object self);
py::object parser_get_section(py::object self, py::object section_uuid);
py::list parser_get_task_names(py::object self);
py::dict parser_get_overview(py::object self);
void section_init(py::object self, py::object archive, py::object section, py::object host,
                  py::object result_id);

// --- executions.cpp
Task scan_executions(py::object self);
Task section_all_executions(py::object self);
Task section_get_execution(py::object self, py::object execution_uuid);
py::object execute_init(PyObject* const* args, size_t nargs, PyObject* kwnames);
py::object execute_format_type(py::object self);
py::dict execute_to_json(py::handle self, py::handle keys);
Task execute_read_logs(py::object self);

}  // namespace base_reader
