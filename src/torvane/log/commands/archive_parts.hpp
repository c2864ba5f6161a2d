// The parts of the archive module (torvane.log.commands.archive) that its three files share:
// the file handler's helpers, which the archive and the tails use too, and the steps that
// define each file's classes on the module. Not a public interface: only the module's own
// files include it.
//
// Every function here requires the GIL.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "archive_text.hpp"
#include "glue/glue.hpp"
#include "torvane/paths/inside.hpp"

namespace torvane::archive_parts {
namespace py = pybind11;
namespace text = torvane::archive_text;
using glue::Task;

inline constexpr const char* kModule = "torvane.log.commands.archive";
py::module_ self_module();

// Debug lines through the module global `logger`, looked up at every call.
void log_debug(const std::string& msg);
void log_debug_exc(const std::string& msg, py::handle exc);

py::object asyncio_sleep(double seconds);
bool is_exception(const py::error_already_set& e);
// Restores a Python error kept in C++ and throws it again, unchanged.
[[noreturn]] void rethrow(py::error_already_set& e);

// Whether text reads and scans take the plain C++ path: the fast paths are on, the module's
// _NATIVE_TEXT is true and the default text encoding is UTF-8.
bool native_text();

// The file-system bytes of a path; ValueError for one with a NUL byte.
std::string fs_path(py::handle p);

// A failure of the plain C++ reads raised as the exception the interpreter would raise.
void raise_failure(const text::Failure& f, py::handle path);

// An integer argument as the interpreter's text files take it (see the definition).
int64_t to_int64(py::handle value, bool position = false);

// The descriptor that a reader was given in place of a path (an int, as open() takes one):
// the file read is the one open at it, whatever its name leads to by now.
std::optional<int> given_descriptor(py::handle logfile);

// open(path, "r", newline="\n"), refusing anything but a regular file (or a folder, which
// open refuses in its own words). A descriptor (from held_for_worker) is taken over.
py::object open_text(py::handle path);

// What a read in a worker thread gets in place of `logfile`: a copy of a descriptor, made on
// the caller's thread (the read closes it); a path as it is.
py::object held_for_worker(py::object logfile);

// The source of a native read of `logfile`, a path or a descriptor; a descriptor is copied at
// once and the copy held with the source for as long as the read needs it.
struct HeldSource {
  text::Source source{std::string()};
  paths::OwnedFd copy;
};
using SharedSource = std::shared_ptr<const HeldSource>;
SharedSource source_of(py::handle logfile);

// The line reads as the classes were built, kept for the life of the process.
struct OwnLineReads {
  PyObject* file_handler = nullptr;  // FileHandler.read_lines
  PyObject* archive = nullptr;       // Archive.read_lines
};
extern OwnLineReads own_line_reads;

// Archive._line_reads.
py::tuple archive_line_reads(py::handle self);

// Define the module's classes; each returns or takes the FileHandler class.
py::object define_file_handler(py::module_& m);
void define_run_info_file_handler(py::module_& m, py::object file_handler);

}  // namespace torvane::archive_parts
