// Whether a name that a report, a browser or a run's records give leads to a place inside a
// folder: the one rule for every reader of such names (the file handler's listing and file
// view, the viewer server's member files, the live view's tails and section logs, the results
// model's section logs). Requires the GIL.
#pragma once

#include "glue/glue.hpp"

namespace torvane::paths {
namespace py = pybind11;

enum class Names {
  // A name relative to the folder, given by a browser or a report. An absolute name, and one
  // that still climbs out of the folder once "." and ".." are folded, lies outside it whatever
  // it resolves to.
  kRelative,
  // A path: absolute, or relative to the folder (joined, an absolute one replaces the folder).
  // Only where it leads counts.
  kPath,
};

// os.path.join(root, name), in the form given, when it lies in `root` or is `root` once every
// symbolic link is followed (a loop of links is followed as far as it goes); else None. The
// empty name is the folder itself: a caller for which it names nothing says so before.
// ValueError for a name with a NUL byte, the interpreter's own refusal of such a name;
// TypeError for what is no path, or a name of bytes beside a folder of text.
py::object inside(py::handle root, py::handle name, Names names);

// A descriptor owned by its holder and closed with it.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(other.release()) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd();
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// Raises the system's error for `path` (OSError naming it) when a ".." in it follows a component
// that the system cannot walk through, a missing folder or a file: the system walks every
// component before a "..", where folding the name's text (or realpath(), which folds what it
// cannot resolve) would skip them. Links on the way are followed as the system follows them.
void check_walkable(py::handle path);

// What `name` leads to inside `root` (by the rule of inside()), opened once for reading: a name
// that the system could not walk fails as check_walkable says; otherwise the path is resolved,
// then opened one component at a time from the resolved root without following any link, so
// the descriptor is of a file that lies inside `root` whatever was swapped for a link
// meanwhile; a name that a link swapped in now leads elsewhere is looked at afresh. Readers
// read, status and tail this descriptor, never the name again. An empty descriptor when the
// name lies outside `root`; OSError (with the joined path as its filename) when it cannot be
// opened. Opened without waiting (a named pipe does not hold the caller) and not as a
// controlling terminal; the caller checks what kind of file it is.
OwnedFd open_inside(py::handle root, py::handle name, Names names);

// An OSError of a read through the descriptor `number` (which the error names) opened for the
// file at `path` names `path` instead, as a read by that name would have.
inline void name_the_path(py::error_already_set& e, py::handle number, py::handle path) {
  if (!e.matches(PyExc_OSError)) return;
  py::object exc = e.value();
  if (py::object(exc.attr("filename")).equal(number)) exc.attr("filename") = path;
}

}  // namespace torvane::paths
