// Packs an element tree into one byte string and back (see xunit_document.hpp).
//
// Layout, all counts and lengths as LEB128 varints:
//   "XUD2"
//   element := name tag, count n, n x (name key, value), value text, value tail,
//              count children, children x element
//   name    := 0 followed by text (a new name, numbered in order of appearance) | 1 + number
//   value   := 0 (None) | 1 + text (a short text, numbered in order of appearance)
//            | 2 + text (a longer one) | 3 + number (a short text seen before)
//   text    := length, UTF-8 bytes
// Short texts repeat throughout a report (class names, indentation tails, messages): each is
// sent once and rebuilt as one shared string.
#include "xunit_document.hpp"

#if __has_include(<expat.h>)
#include <expat.h>
#include <pyexpat.h>
#define XUNIT_NATIVE_PARSE
#endif

#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "glue/calls.hpp"

namespace xunit_document {
namespace {

constexpr std::string_view kMagic = "XUD2";
// Texts up to this many bytes go into the table of short texts.
constexpr size_t kShort = 64;
// Deeper trees go the standard way; xUnit reports nest four levels.
constexpr int kMaxDepth = 256;

using glue::check;
using glue::steal;

struct Names {
  py::handle tag, attrib, text, tail, extend, accelerator, element;
};

const Names& names() {
  static const Names n{TORVANE_NAME(tag),    TORVANE_NAME(attrib), TORVANE_NAME(text),
                       TORVANE_NAME(tail),   TORVANE_NAME(extend), TORVANE_NAME(_elementtree),
                       TORVANE_NAME(Element)};
  return n;
}

// ---------------------------------------------------------------------------------------------
// Packing

class Packer {
 public:
  bool element(py::handle el, int depth) {
    if (depth > kMaxDepth) return false;
    const Names& n = names();
    py::object tag = steal(PyObject_GetAttr(el.ptr(), n.tag.ptr()));
    if (!name(tag)) return false;
    // The accelerated element makes its attribute mapping on first access; one that has none
    // (most of a report's elements) is sent without making it.
    if (Py_TYPE(el.ptr()) == fast_element_ && !holds_mapping(el)) {
      count(0);
    } else {
      py::object attrib = steal(PyObject_GetAttr(el.ptr(), n.attrib.ptr()));
      if (!PyDict_CheckExact(attrib.ptr())) return false;
      count(static_cast<size_t>(PyDict_GET_SIZE(attrib.ptr())));
      PyObject *key, *value;
      Py_ssize_t pos = 0;
      // None stands for "no text" in the form, and an attribute always has one.
      while (PyDict_Next(attrib.ptr(), &pos, &key, &value))
        if (value == Py_None || !name(key) || !value_text(value)) return false;
    }
    py::object t = steal(PyObject_GetAttr(el.ptr(), n.text.ptr()));
    if (!value_text(t)) return false;
    py::object tail = steal(PyObject_GetAttr(el.ptr(), n.tail.ptr()));
    if (!value_text(tail)) return false;
    Py_ssize_t children = PyObject_Size(el.ptr());
    check(static_cast<int>(children < 0 ? -1 : 0));
    count(static_cast<size_t>(children));
    for (Py_ssize_t i = 0; i < children; ++i) {
      py::object child = steal(PySequence_GetItem(el.ptr(), i));
      if (!element(child, depth + 1)) return false;
    }
    return true;
  }

  std::string out{kMagic};

 private:
  // Whether the element holds a mapping among the objects it references. Its children are
  // elements and its tag is text (checked before): a mapping is its attribute mapping, or a text
  // that is not text, which the form then refuses as before.
  static bool holds_mapping(py::handle el) {
    bool found = false;
    Py_TYPE(el.ptr())->tp_traverse(
        el.ptr(),
        [](PyObject* o, void* arg) {
          if (PyDict_Check(o)) *static_cast<bool*>(arg) = true;
          return 0;
        },
        &found);
    return found;
  }

  // The accelerator's element type, when it is loaded.
  PyTypeObject* fast_element_ = [] {
    PyObject* m = PyImport_GetModule(names().accelerator.ptr());
    if (!m) {
      PyErr_Clear();
      return static_cast<PyTypeObject*>(nullptr);
    }
    PyObject* type = PyObject_GetAttr(m, names().element.ptr());
    Py_DECREF(m);
    if (!type) {
      PyErr_Clear();
      return static_cast<PyTypeObject*>(nullptr);
    }
    // The module keeps its type alive.
    Py_DECREF(type);
    return PyType_Check(type) ? reinterpret_cast<PyTypeObject*>(type) : nullptr;
  }();

  static bool utf8(py::handle s, std::string_view& view) {
    if (!PyUnicode_CheckExact(s.ptr())) return false;
    Py_ssize_t size;
    const char* data = PyUnicode_AsUTF8AndSize(s.ptr(), &size);
    if (!data) {
      // Lone surrogates have no UTF-8 form: the standard way carries them.
      PyErr_Clear();
      return false;
    }
    view = std::string_view(data, static_cast<size_t>(size));
    return true;
  }

  bool name(py::handle s) {
    std::string_view view;
    if (!utf8(s, view)) return false;
    name(view);
    return true;
  }

  bool value_text(py::handle s) {
    if (s.is_none()) {
      count(0);
      return true;
    }
    std::string_view view;
    if (!utf8(s, view)) return false;
    value_text(view);
    return true;
  }

 public:
  // The form's pieces from UTF-8 text, for a tree that is not made of Python objects.
  void count(size_t v) {
    while (v >= 0x80) {
      out.push_back(static_cast<char>((v & 0x7f) | 0x80));
      v >>= 7;
    }
    out.push_back(static_cast<char>(v));
  }

  void name(std::string_view view) {
    if (auto number = numbers_.find_or_add(view)) {
      count(*number + 1);
      return;
    }
    count(0);
    count(view.size());
    out.append(view);
  }

  void no_text() { count(0); }

  void value_text(std::string_view view) {
    if (view.size() <= kShort) {
      if (auto number = shorts_.find_or_add(view)) {
        count(*number + 3);
        return;
      }
      count(1);
    } else {
      count(2);
    }
    count(view.size());
    out.append(view);
  }

 private:
  // Numbers texts in order of first appearance. Open addressing over a power-of-two table
  // with the full hash kept per slot; the texts' bytes live in one arena.
  class Table {
   public:
    // The number of `view`, or nothing after numbering it as the next one.
    std::optional<size_t> find_or_add(std::string_view view) {
      const size_t hash = std::hash<std::string_view>{}(view);
      if (2 * (count_ + 1) > slots_.size()) grow();
      size_t mask = slots_.size() - 1;
      for (size_t at = hash & mask;; at = (at + 1) & mask) {
        Slot& slot = slots_[at];
        if (slot.number == kEmpty) {
          slot = Slot{hash, arena_.size(), view.size(), count_};
          arena_.append(view);
          ++count_;
          return std::nullopt;
        }
        if (slot.hash == hash && slot.size == view.size() &&
            std::string_view(arena_).substr(slot.offset, slot.size) == view)
          return slot.number;
      }
    }

   private:
    static constexpr size_t kEmpty = ~size_t{0};
    struct Slot {
      size_t hash = 0, offset = 0, size = 0, number = kEmpty;
    };
    void grow() {
      std::vector<Slot> old(slots_.empty() ? 1024 : 2 * slots_.size());
      old.swap(slots_);
      size_t mask = slots_.size() - 1;
      for (const Slot& slot : old) {
        if (slot.number == kEmpty) continue;
        size_t at = slot.hash & mask;
        while (slots_[at].number != kEmpty) at = (at + 1) & mask;
        slots_[at] = slot;
      }
    }
    std::vector<Slot> slots_;
    std::string arena_;
    size_t count_ = 0;
  };
  Table numbers_;
  Table shorts_;
};

// ---------------------------------------------------------------------------------------------
// Parsing straight into the form

#ifdef XUNIT_NATIVE_PARSE
// The tree as the element tree's builder would make it from expat's events, without a Python
// object per element: tags, attributes in document order, text (the data before the first
// child) and tail (the data after the end, up to the next start or the parent's end). Comments
// and processing instructions make nothing, and the data on either side of them joins up, as
// the builder joins it. What the builder would read otherwise sets `refused`.
class TreeBuilder {
 public:
  struct Node {
    std::string tag, text, tail;
    bool has_text = false, has_tail = false;
    uint32_t attrs_begin = 0, attrs_end = 0;  // into attrs, two entries (name, value) each
    uint32_t children = 0;
    int64_t first_child = -1, last_child = -1, next_sibling = -1;
  };
  std::vector<Node> nodes;
  std::vector<std::string> attrs;
  bool refused = false;

  static void start(void* data, const XML_Char* name, const XML_Char** atts) {
    auto& b = *static_cast<TreeBuilder*>(data);
    // A name in a namespace ("uri}local" here) the tree spells otherwise; deeper nesting than
    // the form carries goes the standard way.
    if (b.refused || std::strchr(name, '}') || b.open_.size() > static_cast<size_t>(kMaxDepth)) {
      b.refused = true;
      return;
    }
    const auto at = static_cast<int64_t>(b.nodes.size());
    Node node;
    node.tag = name;
    node.attrs_begin = node.attrs_end = static_cast<uint32_t>(b.attrs.size());
    for (const XML_Char** a = atts; *a; a += 2) {
      if (std::strchr(a[0], '}')) {
        b.refused = true;
        return;
      }
      b.attrs.emplace_back(a[0]);
      b.attrs.emplace_back(a[1]);
      node.attrs_end += 2;
    }
    b.nodes.push_back(std::move(node));
    if (!b.open_.empty()) {
      Node& parent = b.nodes[static_cast<size_t>(b.open_.back())];
      if (parent.last_child < 0)
        parent.first_child = at;
      else
        b.nodes[static_cast<size_t>(parent.last_child)].next_sibling = at;
      parent.last_child = at;
      ++parent.children;
    }
    b.open_.push_back(at);
    b.tail_of_ = -1;
  }

  static void end(void* data, const XML_Char*) {
    auto& b = *static_cast<TreeBuilder*>(data);
    if (b.refused) return;
    b.tail_of_ = b.open_.back();
    b.open_.pop_back();
  }

  static void text(void* data, const XML_Char* s, int len) {
    auto& b = *static_cast<TreeBuilder*>(data);
    if (b.refused) return;
    if (b.tail_of_ >= 0) {
      Node& node = b.nodes[static_cast<size_t>(b.tail_of_)];
      node.tail.append(s, static_cast<size_t>(len));
      node.has_tail = true;
    } else if (!b.open_.empty()) {
      Node& node = b.nodes[static_cast<size_t>(b.open_.back())];
      node.text.append(s, static_cast<size_t>(len));
      node.has_text = true;
    }
  }

  // Markup that no other handler takes. An entity reference that expat leaves unexpanded is
  // the tree's to resolve or refuse.
  static void other(void* data, const XML_Char* s, int len) {
    if (len > 0 && s[0] == '&') static_cast<TreeBuilder*>(data)->refused = true;
  }

  // A document type declaration can make expat leave entities and attribute defaults to the
  // tree.
  static void doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<TreeBuilder*>(data)->refused = true;
  }

  // The form of the whole tree, in document order.
  std::string pack() const {
    Packer packer;
    std::vector<int64_t> next;  // per open element, the next child to write
    int64_t at = 0;
    while (true) {
      const Node& node = nodes[static_cast<size_t>(at)];
      packer.name(node.tag);
      packer.count((node.attrs_end - node.attrs_begin) / 2);
      for (uint32_t a = node.attrs_begin; a < node.attrs_end; a += 2) {
        packer.name(attrs[a]);
        packer.value_text(attrs[a + 1]);
      }
      node.has_text ? packer.value_text(node.text) : packer.no_text();
      node.has_tail ? packer.value_text(node.tail) : packer.no_text();
      packer.count(node.children);
      next.push_back(node.first_child);
      while (!next.empty() && next.back() < 0) next.pop_back();
      if (next.empty()) break;
      at = next.back();
      next.back() = nodes[static_cast<size_t>(at)].next_sibling;
    }
    return std::move(packer.out);
  }

 private:
  std::vector<int64_t> open_;
  int64_t tail_of_ = -1;  // the element that takes data as its tail, else -1 (its text)
};

const PyExpat_CAPI* expat_api() {
  // An import that failed (out of memory, say) is tried again at the next use.
  static const PyExpat_CAPI* api = nullptr;
  static bool known = false;
  if (known) return api;
  auto* found = static_cast<const PyExpat_CAPI*>(PyCapsule_Import(PyExpat_CAPSULE_NAME, 0));
  if (!found) {
    PyErr_Clear();
    return nullptr;
  }
  // The table as this code knows it, or not at all.
  if (std::strcmp(found->magic, PyExpat_CAPI_MAGIC) == 0 &&
      found->size >= static_cast<int>(sizeof(PyExpat_CAPI)))
    api = found;
  known = true;
  return api;
}
#endif

// ---------------------------------------------------------------------------------------------
// Unpacking

class Unpacker {
 public:
  Unpacker(py::object packed, py::handle element_type) : packed_(std::move(packed)) {
    char* data;
    Py_ssize_t size;
    check(PyBytes_AsStringAndSize(packed_.ptr(), &data, &size));
    data_ = std::string_view(data, static_cast<size_t>(size));
    type_ = py::reinterpret_borrow<py::object>(element_type);
  }

  // Builds elements in document order until the tree is whole (true) or `due` says to stop
  // (false; the next call goes on from there). Children are gathered in a list per open
  // element and handed over with one extend once all of them are built.
  template <class Due>
  bool build(Due&& due) {
    if (!started_) {
      magic();
      started_ = true;
    }
    while (!done_) {
      if (!open_.empty() && open_.back().filled == open_.back().count) {
        Open closed = std::move(open_.back());
        open_.pop_back();
        py::object added = steal(PyObject_CallMethodOneArg(closed.el.ptr(), names().extend.ptr(),
                                                           closed.children.ptr()));
        place(std::move(closed.el));
        continue;
      }
      if (open_.size() > kMaxDepth) corrupt();
      size_t children = 0;
      py::object el = element(children);
      if (children) {
        if (children > data_.size() - pos_) corrupt();
        open_.push_back(
            Open{std::move(el), steal(PyList_New(static_cast<Py_ssize_t>(children))), 0, children});
      } else {
        place(std::move(el));
      }
      if (!done_ && due()) return false;
    }
    if (pos_ != data_.size()) corrupt();
    return true;
  }

  py::object root() const { return root_; }

  [[noreturn]] static void corrupt() {
    PyErr_SetString(PyExc_ValueError, "corrupt packed xUnit document");
    throw py::error_already_set();
  }

 private:
  struct Open {
    py::object el, children;  // the element, and the list its children are gathered in
    size_t filled, count;
  };

  // One element with its tag, attributes, text and tail; `children` is how many follow it.
  py::object element(size_t& children) {
    const Names& n = names();
    py::object tag = name();
    PyObject* argv[] = {tag.ptr()};
    py::object el = steal(PyObject_Vectorcall(type_.ptr(), argv, 1, nullptr));
    size_t attributes = count();
    if (attributes) {
      py::object attrib = steal(PyDict_New());
      for (size_t i = 0; i < attributes; ++i) {
        py::object key = name();
        py::object value = value_text();
        if (value.is_none()) corrupt();
        check(PyDict_SetItem(attrib.ptr(), key.ptr(), value.ptr()));
      }
      check(PyObject_SetAttr(el.ptr(), n.attrib.ptr(), attrib.ptr()));
    }
    py::object text_value = value_text();
    if (!text_value.is_none()) check(PyObject_SetAttr(el.ptr(), n.text.ptr(), text_value.ptr()));
    py::object tail_value = value_text();
    if (!tail_value.is_none()) check(PyObject_SetAttr(el.ptr(), n.tail.ptr(), tail_value.ptr()));
    children = count();
    return el;
  }

  void place(py::object el) {
    if (open_.empty()) {
      root_ = std::move(el);
      done_ = true;
      return;
    }
    Open& parent = open_.back();
    PyList_SET_ITEM(parent.children.ptr(), static_cast<Py_ssize_t>(parent.filled++),
                    el.release().ptr());
  }

  void magic() {
    if (data_.substr(0, kMagic.size()) != kMagic) corrupt();
    pos_ = kMagic.size();
  }

  size_t count() {
    size_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ >= data_.size()) corrupt();
      auto byte = static_cast<unsigned char>(data_[pos_++]);
      v |= static_cast<size_t>(byte & 0x7f) << shift;
      if (!(byte & 0x80)) return v;
    }
    corrupt();
  }

  py::object text(size_t size) {
    if (size > data_.size() - pos_) corrupt();
    py::object s =
        steal(PyUnicode_DecodeUTF8(data_.data() + pos_, static_cast<Py_ssize_t>(size), "strict"));
    pos_ += size;
    return s;
  }

  py::object value_text() {
    size_t kind = count();
    if (kind == 0) return py::none();
    if (kind == 1) {
      shorts_.push_back(text(count()));
      return shorts_.back();
    }
    if (kind == 2) return text(count());
    if (kind - 3 >= shorts_.size()) corrupt();
    return shorts_[kind - 3];
  }

  py::object name() {
    size_t ref = count();
    if (ref == 0) {
      py::object s = text(count());
      PyObject* raw = s.release().ptr();
      PyUnicode_InternInPlace(&raw);
      names_.push_back(py::reinterpret_steal<py::object>(raw));
      return names_.back();
    }
    if (ref - 1 >= names_.size()) corrupt();
    return names_[ref - 1];
  }

  py::object packed_, type_;
  std::string_view data_;
  size_t pos_ = 0;
  bool started_ = false, done_ = false;
  std::vector<Open> open_;
  py::object root_;
  std::vector<py::object> names_;
  std::vector<py::object> shorts_;
};

}  // namespace

std::optional<py::bytes> parse_packed(std::string_view document) {
#ifdef XUNIT_NATIVE_PARSE
  const PyExpat_CAPI* api = expat_api();
  if (!api || document.size() > static_cast<size_t>(std::numeric_limits<int>::max()))
    return std::nullopt;
  // As the element tree's parser makes its expat parser: the encoding from the document,
  // namespaces resolved with "}", and unknown encodings read through the interpreter's codecs.
  XML_Parser parser = api->ParserCreate_MM(nullptr, nullptr, "}");
  if (!parser) return std::nullopt;
  TreeBuilder builder;
  api->SetUserData(parser, &builder);
  api->SetElementHandler(parser, TreeBuilder::start, TreeBuilder::end);
  api->SetCharacterDataHandler(parser, TreeBuilder::text);
  api->SetDefaultHandlerExpand(parser, TreeBuilder::other);
  api->SetStartDoctypeDeclHandler(parser, TreeBuilder::doctype);
  api->SetUnknownEncodingHandler(parser, api->DefaultUnknownEncodingHandler, nullptr);
  const XML_Status status =
      api->Parse(parser, document.data(), static_cast<int>(document.size()), 1);
  api->ParserFree(parser);
  // A document that is not well-formed is left to the tree's parser, whose error is the one to
  // report; so is one whose unknown encoding failed in a codec.
  if (PyErr_Occurred()) PyErr_Clear();
  if (status != XML_STATUS_OK || builder.refused || builder.nodes.empty()) return std::nullopt;
  return py::bytes(builder.pack());
#else
  (void)document;
  return std::nullopt;
#endif
}

#ifdef XUNIT_NATIVE_PARSE
namespace {

// The walk's reading order, followed over expat's events: a suite's own cases and properties
// are read before the suites nested in it, and each child of a testsuites root is read whole
// before the next. What the walk would refuse first is what a person is told.
class ShapeCheck {
 public:
  ShapeCheck(const PyExpat_CAPI* api, XML_Parser parser, bool asserts)
      : api_(api), parser_(parser), asserts_(asserts) {}

  std::optional<std::string> found;  // the refusal, once known
  bool done = false;                 // the root was read to its end, or a refusal found

  static void start(void* data, const XML_Char* name, const XML_Char** atts) {
    static_cast<ShapeCheck*>(data)->open(name, atts);
  }
  static void end(void* data, const XML_Char*) { static_cast<ShapeCheck*>(data)->close(); }

 private:
  // What the walk makes of an element: the testsuites root, a suite that it reads, a case, a
  // suite's properties, or nothing.
  enum class Kind { many, suite, testcase, properties, other };
  struct Frame {
    Kind kind;
    std::string own;     // the first refusal among the suite's own children
    std::string nested;  // the first among the suites nested in it, in the order read
  };

  // A name as the element tree spells it: "{uri}local" for one in a namespace.
  static std::string tree_name(const XML_Char* name) {
    std::string_view n(name);
    const size_t brace = n.find('}');
    if (brace == std::string_view::npos) return std::string(n);
    return "{" + std::string(n.substr(0, brace + 1)) + std::string(n.substr(brace + 1));
  }

  static bool has(const XML_Char** atts, const char* attr) {
    for (const XML_Char** a = atts; *a; a += 2)
      if (std::strcmp(a[0], attr) == 0) return true;
    return false;
  }

  std::string at_line(const std::string& tag) const {
    return "<" + tag + "> at line " + std::to_string(api_->GetErrorLineNumber(parser_));
  }

  static void note(std::string& slot, std::string why) {
    if (slot.empty()) slot = std::move(why);
  }

  // The first refusal under the testsuites root is the walk's first: it reads each of the
  // root's children whole, in order.
  void note_under_root(std::string why) {
    found = std::move(why);
    done = true;
  }

  void open(const XML_Char* name, const XML_Char** atts) {
    if (done) return;
    const std::string tag = tree_name(name);
    Frame frame{Kind::other, {}, {}};
    if (frames_.empty()) {
      if (tag == "testsuites") {
        frame.kind = Kind::many;
      } else if (tag == "testsuite" || !asserts_) {
        frame.kind = Kind::suite;
      } else {
        note_under_root(at_line(tag) + " (the root): expected <testsuites> or <testsuite>");
        return;
      }
    } else {
      Frame& parent = frames_.back();
      switch (parent.kind) {
        case Kind::many:
          if (tag == "testcase") {
            frame.kind = Kind::testcase;
            if (!has(atts, "name")) note_under_root(at_line(tag) + ": expected a name attribute");
          } else if (tag == "testsuite" || !asserts_) {
            frame.kind = Kind::suite;
          } else {
            note_under_root(at_line(tag) +
                            " (under <testsuites>): expected <testsuite> or <testcase>");
          }
          break;
        case Kind::suite:
          if (tag == "testcase") {
            frame.kind = Kind::testcase;
            if (!has(atts, "name")) note(parent.own, at_line(tag) + ": expected a name attribute");
          } else if (tag == "properties") {
            frame.kind = Kind::properties;
          } else if (tag == "testsuite") {
            frame.kind = Kind::suite;
          }
          break;
        case Kind::properties:
          if (tag == "property") {
            Frame& suite = frames_[frames_.size() - 2];
            for (const char* attr : {"name", "value"})
              if (!has(atts, attr)) {
                note(suite.own, at_line(tag) + ": expected a " + attr + " attribute");
                break;
              }
          }
          break;
        default:
          break;
      }
    }
    frames_.push_back(std::move(frame));
  }

  void close() {
    if (done) return;
    Frame frame = std::move(frames_.back());
    frames_.pop_back();
    if (frame.kind == Kind::many) {
      done = true;
      return;
    }
    if (frame.kind != Kind::suite) return;
    std::string why = frame.own.empty() ? std::move(frame.nested) : std::move(frame.own);
    if (frames_.empty()) {
      if (!why.empty()) found = std::move(why);
      done = true;
    } else if (frames_.back().kind == Kind::suite) {
      note(frames_.back().nested, std::move(why));
    } else if (frames_.back().kind == Kind::many && !why.empty()) {
      note_under_root(std::move(why));
    }
  }

  const PyExpat_CAPI* api_;
  XML_Parser parser_;
  bool asserts_;
  std::vector<Frame> frames_;
};

}  // namespace
#endif

std::function<std::optional<std::string>(std::string_view)> shape_checker(bool asserts) {
#ifdef XUNIT_NATIVE_PARSE
  const PyExpat_CAPI* api = expat_api();
  return [api, asserts](std::string_view document) -> std::optional<std::string> {
    if (!api) return std::nullopt;
    // As the element tree's parser makes its expat parser, but for the codecs of unknown
    // encodings, which are the interpreter's: such a document goes unexplained.
    XML_Parser parser = api->ParserCreate_MM(nullptr, nullptr, "}");
    if (!parser) return std::nullopt;
    ShapeCheck check(api, parser, asserts);
    api->SetUserData(parser, &check);
    api->SetElementHandler(parser, ShapeCheck::start, ShapeCheck::end);
    // In pieces, so that the check stops soon after it has its answer.
    constexpr size_t kPiece = size_t{1} << 20;
    bool ok = true;
    for (size_t at = 0; ok && !check.done && at < document.size(); at += kPiece) {
      const std::string_view piece = document.substr(at, kPiece);
      const bool last = at + piece.size() >= document.size();
      ok = api->Parse(parser, piece.data(), static_cast<int>(piece.size()), last) == XML_STATUS_OK;
    }
    api->ParserFree(parser);
    return check.found;
  };
#else
  (void)asserts;
  return [](std::string_view) { return std::optional<std::string>(); };
#endif
}

std::optional<py::bytes> pack(py::handle root) {
  Packer packer;
  if (!packer.element(root, 0)) return std::nullopt;
  return py::bytes(packer.out);
}

// Whether `data` is a whole packed tree, read through without making anything: every count and
// reference in range, every length inside the data, nothing after the root.
bool whole_form(std::string_view data) {
  if (!data.starts_with(kMagic)) return false;
  size_t pos = kMagic.size(), names = 0, shorts = 0;
  bool ok = true;
  auto count = [&]() -> size_t {
    size_t v = 0;
    for (int shift = 0; shift < 64 && pos < data.size(); shift += 7) {
      auto byte = static_cast<unsigned char>(data[pos++]);
      v |= static_cast<size_t>(byte & 0x7f) << shift;
      if (!(byte & 0x80)) return v;
    }
    ok = false;
    return 0;
  };
  auto skip_text = [&] {
    size_t size = count();
    if (size > data.size() - pos)
      ok = false;
    else
      pos += size;
  };
  auto name = [&] {
    size_t ref = count();
    if (ref == 0) {
      skip_text();
      ++names;
    } else if (ref - 1 >= names) {
      ok = false;
    }
  };
  // `attribute`: an attribute's value, which None (0) may not stand for.
  auto value = [&](bool attribute) {
    size_t kind = count();
    if (kind == 0) {
      ok = ok && !attribute;
    } else if (kind <= 2) {
      skip_text();
      shorts += kind == 1;
    } else if (kind - 3 >= shorts) {
      ok = false;
    }
  };
  std::vector<size_t> left;  // children still to come, per open element
  do {
    if (left.size() > static_cast<size_t>(kMaxDepth)) return false;
    name();
    for (size_t n = count(); ok && n; --n) {
      name();
      value(true);
    }
    value(false);
    value(false);
    size_t children = count();
    if (!ok || children > data.size() - pos) return false;
    if (!left.empty()) --left.back();
    if (children) left.push_back(children);
    while (!left.empty() && !left.back()) left.pop_back();
  } while (ok && !left.empty());
  return ok && pos == data.size();
}

void check_form(py::handle packed) {
  char* data;
  Py_ssize_t size;
  check(PyBytes_AsStringAndSize(packed.ptr(), &data, &size));
  // The form comes back from the worker in the pool's own thread: read through with the
  // interpreter held, a large report's form would hold the event loop for tens of
  // milliseconds. Bytes do not change, and the caller's reference keeps them.
  bool whole;
  {
    py::gil_scoped_release nogil;
    whole = whole_form(std::string_view(data, static_cast<size_t>(size)));
  }
  if (!whole) Unpacker::corrupt();
}

struct PackedReader::State {
  py::object packed;
  std::string_view data;
  size_t pos = 0;
  std::vector<py::object> names;
  struct Short {
    size_t offset, size;
    py::object text;  // made when first read
  };
  std::vector<Short> shorts;

  size_t count() {
    size_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos >= data.size()) Unpacker::corrupt();
      auto byte = static_cast<unsigned char>(data[pos++]);
      v |= static_cast<size_t>(byte & 0x7f) << shift;
      if (!(byte & 0x80)) return v;
    }
    Unpacker::corrupt();
  }

  py::object make(size_t offset, size_t size) {
    if (size > data.size() - offset) Unpacker::corrupt();
    return steal(
        PyUnicode_DecodeUTF8(data.data() + offset, static_cast<Py_ssize_t>(size), "strict"));
  }

  py::object name() {
    size_t ref = count();
    if (ref == 0) {
      size_t size = count();
      py::object s = make(pos, size);
      pos += size;
      PyObject* raw = s.release().ptr();
      PyUnicode_InternInPlace(&raw);
      names.push_back(py::reinterpret_steal<py::object>(raw));
      return names.back();
    }
    if (ref - 1 >= names.size()) Unpacker::corrupt();
    return names[ref - 1];
  }

  // A value; `wanted` false passes over it (null returned), registering a new short text.
  py::object value(bool wanted) {
    size_t kind = count();
    if (kind == 0) return wanted ? py::none() : py::object();
    if (kind <= 2) {
      size_t size = count();
      if (size > data.size() - pos) Unpacker::corrupt();
      const size_t offset = pos;
      pos += size;
      if (kind == 1) shorts.push_back(Short{offset, size, py::object()});
      if (!wanted) return py::object();
      if (kind == 2) return make(offset, size);
      shorts.back().text = make(offset, size);
      return shorts.back().text;
    }
    if (kind - 3 >= shorts.size()) Unpacker::corrupt();
    if (!wanted) return py::object();
    Short& known = shorts[kind - 3];
    if (!known.text) known.text = make(known.offset, known.size);
    return known.text;
  }
};

PackedReader::PackedReader(py::handle packed) : state_(new State) {
  state_->packed = py::reinterpret_borrow<py::object>(packed);
  char* data;
  Py_ssize_t size;
  check(PyBytes_AsStringAndSize(packed.ptr(), &data, &size));
  state_->data = std::string_view(data, static_cast<size_t>(size));
  if (!state_->data.starts_with(kMagic)) Unpacker::corrupt();
  state_->pos = kMagic.size();
}

PackedReader::~PackedReader() = default;

void PackedReader::read(Element& el) {
  State& s = *state_;
  el.tag = s.name();
  el.attrs.clear();
  for (size_t n = s.count(); n; --n) {
    py::object key = s.name();
    el.attrs.emplace_back(std::move(key), s.value(true));
  }
  el.text = s.value(true);
  s.value(false);  // the tail
  el.children = s.count();
}

void PackedReader::skip(size_t count) {
  State& s = *state_;
  while (count) {
    --count;
    s.name();
    for (size_t n = s.count(); n; --n) {
      s.name();
      s.value(false);
    }
    s.value(false);
    s.value(false);
    count += s.count();
  }
}

struct Unpacking::State {
  Unpacker unpacker;
};

Unpacking::Unpacking(py::handle packed, py::handle element_type)
    : state_(new State{Unpacker(py::reinterpret_borrow<py::object>(packed), element_type)}) {}

Unpacking::~Unpacking() = default;

bool Unpacking::build(const std::function<bool()>& due) {
  // Hundreds of thousands of new elements would set the cyclic collector off again and again
  // over a tree that is all alive.
  glue::CollectorPause pause;
  return state_->unpacker.build(due);
}

py::object Unpacking::root() const { return state_->unpacker.root(); }

py::object unpack(py::handle packed, py::handle element_type) {
  Unpacking unpacking(packed, element_type);
  unpacking.build([] { return false; });
  return unpacking.root();
}

}  // namespace xunit_document
