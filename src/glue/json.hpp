// A native JSON loader for large documents (results reports, the results JSON cache) that gives
// exactly what the standard library's `json.loads` gives, or declines and leaves the document to
// it. The bytes are scanned without the GIL (torvane/text/json_tape.hpp), then the objects are
// built in one pass: the same types (int, float with inf from an overflowing exponent, the json
// module's own NaN and infinity objects), the same texts, duplicate keys as a dict keeps them,
// and equal keys of one document sharing one text object, as json's key memo makes them.
//
// Callers use it only while the `json` they would call is the standard library's module with its
// own `load`, `loads` and default decoder (tests and users replace them), and fall back to it
// whenever it declines: a fast path that is unsure is never allowed to answer.
#pragma once

#include <string_view>

#include "glue/glue.hpp"

namespace glue::json {

// Remembers the standard library's json module and its `load`, `loads` and default decoder as
// they are now: called when a module that uses the loader initialises. GIL held.
void remember_standard();

// Whether `module` is the remembered json module with its remembered functions still in place.
// GIL held.
bool is_standard(py::handle module);

// The document that `json.loads` would return for `text` decoded as UTF-8, or a null object when
// the loader declines (no Python error is left set). The GIL is released while the bytes are
// scanned: `text` must stay alive and unchanged (the bytes of a bytes object do). GIL held.
py::object loads(std::string_view text);

// The document that `json.load` would return for the file at `path` opened in text mode with the
// default encoding, or a null object when the loader declines: the default encoding is not
// UTF-8, the file cannot be read as bytes, or `loads` declines. The file is read with the
// builtin `open` in binary mode. Errors of the Exception family are swallowed (the plain path
// meets them again and raises them as it always does); others pass on. GIL held.
py::object load_file(py::handle path);

}  // namespace glue::json
