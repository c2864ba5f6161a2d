// The compact transfer form of an xUnit report's element tree.
//
// The reader parses "xunit.xml" in a worker process and only the document comes back. Pickled
// the standard way, an element tree of a large report costs several times its parse to dump and
// load (one state dict per element, memoised), which would make the worker pointless. This
// form packs the tree into one byte string (tags and attribute names once, every text inline)
// and rebuilds the same elements in the viewer.
//
// GIL held for everything here. Functions throw py::error_already_set with the Python error set.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace xunit_document {
namespace py = pybind11;

// The packed form of the tree under `root`, or nothing when the tree holds what the form does
// not carry (a tag, attribute name or value or a text that is not exactly str, an attribute
// mapping that is not a dict, nesting deeper than the form allows): the caller then pickles the
// tree the standard way.
std::optional<py::bytes> pack(py::handle root);

// The packed form of the document `document` (the bytes of a file), parsed as the element
// tree's parser parses it, by the same expat, without making an element of it; nothing when it
// is not well-formed or holds what the tree would read in a way of its own (a document type
// declaration, names in a namespace, nesting deeper than the form carries): the caller then
// parses it with the element tree, which answers as it always did.
std::optional<py::bytes> parse_packed(std::string_view document);

// Why the reader's walk refuses the report `document` for its shape, as a person reads it: the
// first element, in the order in which the walk reads them, that the walk cannot take, with its
// line and what was expected there ("<properties> at line 3 (under <testsuites>): expected
// <testsuite> or <testcase>"); nothing when it finds none, or cannot read the document as the
// element tree would. `asserts`: whether the checks that the interpreter makes as assertions
// are made. Made with the GIL held; the checker it returns touches no Python object.
std::function<std::optional<std::string>(std::string_view document)> shape_checker(bool asserts);

// The root element rebuilt from `packed`, made with `element_type` (ElementTree's Element).
py::object unpack(py::handle packed, py::handle element_type);

// Raises ValueError when `packed` is not a whole packed tree (its structure is read through
// without making anything), so that a later unpack cannot fail part-way.
void check_form(py::handle packed);

// The same, a piece at a time, for a caller on the event loop that lets the loop run between
// pieces. A corrupt form raises ValueError, as unpack does.
class Unpacking {
 public:
  Unpacking(py::handle packed, py::handle element_type);
  ~Unpacking();
  // Builds on until the tree is whole (true) or `due()` answers true (false: call again).
  bool build(const std::function<bool()>& due);
  // The root element once the tree is whole.
  py::object root() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Reads a packed form element by element in document order, without making elements: the
// walk of a report whose steps are all the reader's own reads it this way instead of rebuilding
// the tree. Python text is made only for what is read (tags, attribute values and texts; not
// the tails, nor anything under a skipped element). The form must have passed check_form.
class PackedReader {
 public:
  struct Element {
    py::object tag;
    std::vector<std::pair<py::object, py::object>> attrs;  // name, value; in document order
    py::object text;                                       // None when there is none
    size_t children = 0;  // how many elements follow as its children
  };

  explicit PackedReader(py::handle packed);
  ~PackedReader();
  // Reads the next element's own fields into `el`; its children come next.
  void read(Element& el);
  // Passes over `count` whole elements (each with everything under it).
  void skip(size_t count);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace xunit_document
