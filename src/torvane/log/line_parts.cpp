// torvane.log.threnn: the parts of a record, one per line of its message, each carrying the
// record's fields, and the text of a record's tags and fields as the lines write them.
#include "torvane/log/threnn_internal.hpp"

namespace torvane::log::threnn {

namespace {

// "[key=value]" for an ASCII text key and an exact ASCII text or int value; else empty.
std::string item_text(PyObject* key, PyObject* value) {
  if (!PyUnicode_IS_ASCII(key)) return {};
  std::string out = "[";
  out.append(reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(key)),
             static_cast<size_t>(PyUnicode_GET_LENGTH(key)));
  out += '=';
  if (PyUnicode_CheckExact(value) && PyUnicode_IS_ASCII(value)) {
    out.append(reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(value)),
               static_cast<size_t>(PyUnicode_GET_LENGTH(value)));
  } else if (PyLong_CheckExact(value)) {
    int overflow = 0;
    long long number = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (overflow || (number == -1 && PyErr_Occurred())) {
      PyErr_Clear();
      return {};
    }
    char digits[24];
    auto r = std::to_chars(digits, digits + sizeof digits, number);
    out.append(digits, static_cast<size_t>(r.ptr - digits));
  } else {
    return {};
  }
  out += ']';
  return out;
}

// str(tags) of a tag set whose __str__ is ours, written straight into a line: the same pieces
// as tags_str. False with the error set; a tag set that tags_str would sort through Python
// (keys that are not exact texts) or that is large goes through str() itself.
bool write_tags(tl::TextWriter& w, PyObject* tags) {
  constexpr Py_ssize_t kMax = TagMemo::kMax;
  Py_ssize_t size = PyDict_GET_SIZE(tags);
  if (size == 0) return true;
  if (size > kMax) return w.text_of(tags);
  // Held: the str() of a value may run code that changes the set.
  std::array<py::object, kMax> keys, values;
  Py_ssize_t n = 0, pos = 0;
  PyObject *k, *v;
  while (n < kMax && PyDict_Next(tags, &pos, &k, &v)) {
    if (!PyUnicode_CheckExact(k)) return w.text_of(tags);
    keys[static_cast<size_t>(n)] = py::reinterpret_borrow<py::object>(k);
    values[static_cast<size_t>(n)] = py::reinterpret_borrow<py::object>(v);
    ++n;
  }
  auto* memo = static_cast<TagMemo*>(w.context);
  bool known = memo && memo->n == n;
  for (Py_ssize_t i = 0; known && i < n; ++i)
    known = memo->keys[static_cast<size_t>(i)].ptr() == keys[static_cast<size_t>(i)].ptr();
  std::array<unsigned char, kMax> order;
  if (known) {
    order = memo->order;
  } else {
    // By code point, as sorting the items does (keys are unique, so the values never decide).
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<unsigned char>(i);
    for (Py_ssize_t i = 1; i < n; ++i)
      for (Py_ssize_t j = i;
           j > 0 && PyUnicode_Compare(keys[order[j - 1]].ptr(), keys[order[j]].ptr()) > 0; --j)
        std::swap(order[j - 1], order[j]);
    if (memo) {
      memo->n = n;
      memo->keys = keys;
      memo->values = values;
      memo->order = order;
      for (Py_ssize_t i = 0; i < n; ++i)
        memo->text[static_cast<size_t>(i)] =
            item_text(keys[static_cast<size_t>(i)].ptr(), values[static_cast<size_t>(i)].ptr());
      known = true;
    }
  }
  bool ok = w.ch('%');
  for (Py_ssize_t i = 0; ok && i < n; ++i) {
    size_t at = order[static_cast<size_t>(i)];
    if (known && memo->values[at].ptr() == values[at].ptr() && !memo->text[at].empty())
      ok = w.ascii(memo->text[at].data(), static_cast<Py_ssize_t>(memo->text[at].size()));
    else
      ok = w.ch('[') && w.str(keys[at].ptr()) && w.ch('=') && w.text_of(values[at].ptr()) &&
           w.ch(']');
  }
  return ok && w.ascii(": ", 2);
}

}  // namespace

// One field of a line: a tag set whose __str__ is ours natively, anything else as "%s" writes it.
bool write_field(tl::TextWriter& w, PyObject* value) {
  if (PyUnicode_CheckExact(value)) return w.str(value);
  if (PyDict_Check(value) && !PyDict_CheckExact(value) &&
      glue::cpython::type_lookup(Py_TYPE(value), TORVANE_NAME(__str__)) == g.tags_str)
    return write_tags(w, value);
  return w.text_of(value);
}

namespace {

// ThrennLogRecordPart.__init__(self, record, message, index, total)
void init_part(py::handle self, py::handle record, py::handle message, py::handle index,
               py::handle total, bool fresh = false) {
  py::object theirs = get_attr(record, TORVANE_NAME(__dict__));
  if (fresh && PyDict_CheckExact(theirs.ptr())) {
    // A new part has no attributes yet: a copy of the parent's dictionary is the same content
    // as updating the empty one, at a fraction of the cost (the copy clones the table).
    set_attr(self, TORVANE_NAME(__dict__), steal(PyDict_Copy(theirs.ptr())));
  } else if (PyDict_Update(get_attr(self, TORVANE_NAME(__dict__)).ptr(), theirs.ptr()) < 0) {
    throw py::error_already_set();
  }
  int later = PyObject_RichCompareBool(index.ptr(), py::int_(1).ptr(), Py_GT);
  glue::check(later);
  if (later)
    set_attr(self, TORVANE_NAME(seqnum), next_seqnum(get_attr(self, TORVANE_NAME(process))));
  py::object tags = copy_tags(get_attr(self, TORVANE_NAME(tags)));
  py::object part = steal(PyUnicode_FromFormat(
      "%S.%S/%S", get_attr(record, TORVANE_NAME(seqnum)).ptr(), index.ptr(), total.ptr()));
  glue::check(PyObject_SetItem(tags.ptr(), TORVANE_NAME(part), part.ptr()));
  set_attr(self, TORVANE_NAME(tags), tags);
  set_attr(self, TORVANE_NAME(message), message);
}

py::object make_part(py::handle cls, py::handle record, py::handle line, Py_ssize_t index,
                     Py_ssize_t total) {
  py::int_ i(index), n(total);
  if (tl::fast_paths_on() && cls.ptr() == g.part_class &&
      tl::type_lookup(cls.ptr(), TORVANE_NAME(__init__)) == g.part_init) {
    // Our own class: skip the keyword call (its base constructor is never run anyway).
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    py::object part = steal(type->tp_new(type, py::tuple().ptr(), nullptr));
    // The type's call looks __init__ up after __new__, and the allocation may have run code
    // (the collector's) that replaced it: then that one runs, as the call would run it.
    if (tl::type_lookup(cls.ptr(), TORVANE_NAME(__init__)) != g.part_init) {
      py::dict kwargs;
      kwargs["record"] = record;
      kwargs["message"] = line;
      kwargs["index"] = i;
      kwargs["total"] = n;
      glue::check(type->tp_init(part.ptr(), py::tuple().ptr(), kwargs.ptr()));
      return part;
    }
    init_part(part, record, line, i, n, true);
    return part;
  }
  return cls(py::arg("record") = record, py::arg("message") = line, py::arg("index") = i,
             py::arg("total") = n);
}

// What every part's dictionary is a copy of: the parent's entries in the parent's order. Where
// the part class stores each of them as a plain attribute (no descriptor on the class, the
// ordinary assignment), it is the attribute dictionary of a part made for the purpose and given
// them as attribute assignment gives them: its copies then keep their keys the way the part
// class's own instances do, which the interpreter makes cheap to copy, to free and to give the
// colouring step's key. Else a dictionary of its own (a copy of the parent's own dictionary
// would share the record class's key table, often full: every store of a new key into a part
// would then rebuild its whole table). Only the cost differs: the entries are the same.
py::object part_source(PyTypeObject* type, PyObject* parent) {
  bool plain =
      type->tp_setattro == PyObject_GenericSetAttr &&
      type->tp_getattro == PyObject_GenericGetAttr &&
      tl::type_lookup(reinterpret_cast<PyObject*>(type), TORVANE_NAME(__dict__)) == g.part_dict;
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  while (plain && PyDict_Next(parent, &pos, &k, &v))
    plain = PyUnicode_CheckExact(k) && !tl::type_lookup(reinterpret_cast<PyObject*>(type), k);
  if (plain) {
    py::tuple empty;
    py::object made = steal(type->tp_new(type, empty.ptr(), nullptr));
    // Held: an assignment may drop the last other reference to an entry of the parent.
    py::object entries = steal(PyDict_Copy(parent));
    pos = 0;
    while (PyDict_Next(entries.ptr(), &pos, &k, &v))
      glue::check(PyObject_GenericSetAttr(made.ptr(), k, v));
    py::object dict = steal(PyObject_GenericGetDict(made.ptr(), nullptr));
    if (PyDict_CheckExact(dict.ptr())) return dict;
  }
  py::object out = steal(PyDict_New());
  glue::check(PyDict_Merge(out.ptr(), parent, 1));
  return out;
}

// What the parts' decisions rest on, checked again after every step that allocates. Up to 3.11
// an allocation may run the collector, whose callbacks and finalizers are Python code that may
// change the record, its tag set, the counters or the classes; then the parts still to be made
// take the general path, which asks them as they are. From 3.12 on the collector runs only
// between bytecodes, never inside these steps, and nothing here can change.
class PartsUnchanged {
 public:
  PartsUnchanged(PyTypeObject* part_type, PyObject* record, PyObject* record_dict, PyObject* tags,
                 PyObject* table) {
#if TORVANE_ATTR_STATES
    part_type_ = glue::TypeState::of(part_type);
    tags_attrs_ = glue::AttrState::of(tags, TORVANE_NAME(copy));
    record_ = glue::AttrState::of(record, TORVANE_NAME(__dict__));
    record_dict_ = glue::DictState::of(record_dict);
    tags_ = glue::DictState::of(tags);
    globals_ = glue::DictState::of(g_globals);
    if (table) table_ = glue::DictState::of(table);
#else
    (void)part_type, (void)record, (void)record_dict, (void)tags, (void)table;
#endif
  }

  bool holds(PyTypeObject* part_type, PyObject* record, PyObject* record_dict, PyObject* tags,
             PyObject* table) const {
#if TORVANE_ATTR_STATES
    return part_type_.current(part_type) && tags_attrs_.current(tags) && record_.current(record) &&
           glue::instance_dict(record) == record_dict && record_dict_.current(record_dict) &&
           tags_.current(tags) && globals_.current(g_globals) && (!table || table_.current(table));
#else
    (void)part_type, (void)record, (void)record_dict, (void)tags, (void)table;
    return true;
#endif
  }

 private:
#if TORVANE_ATTR_STATES
  glue::TypeState part_type_;
  glue::AttrState record_, tags_attrs_;
  glue::DictState record_dict_, tags_, globals_, table_;
#endif
};

// The parts of `record` for `lines` when the part class and the tag set are our own, with no
// descriptor in the way of the three attributes a part sets: what init_part does for each line,
// with the work that is the same for every line (the parent's dictionary, the tag set's checks,
// the text of the parent's number) done once. Null when the general path must build them.
py::object fast_parts(py::handle cls, py::handle record, PyObject* lines, Py_ssize_t total) {
  // First what may run code: the record's dictionary and number (an attribute each), and the
  // counter of its process. Every decision is taken after them, and from there on nothing runs
  // code: the part dictionaries hold exact str keys only, and their stores replace values that
  // the parent's dictionary still holds.
  py::object theirs = get_attr(record, TORVANE_NAME(__dict__));
  py::object number_value = get_attr(record, TORVANE_NAME(seqnum));
  if (!PyDict_CheckExact(theirs.ptr()) || !PyLong_CheckExact(number_value.ptr()))
    return py::object();
  // Every part copies the parent's `process`, so they all draw from the one counter that a
  // lookup per part would find: the counter that is there now, a plain count. A table that would
  // make one (its default factory runs code) takes the general path, which asks at each part.
  py::object process, counter, table;
  if (total > 1) {
    process = glue::dict_get(theirs.ptr(), TORVANE_NAME(process));
    if (!process || !(PyLong_CheckExact(process.ptr()) || process.is_none())) return py::object();
    table = global(TORVANE_NAME(LOG_SEQUENCE_COUNTER));
    if (reinterpret_cast<PyObject*>(Py_TYPE(table.ptr())) != g.defaultdict_type)
      return py::object();
    counter = glue::dict_get(table.ptr(), process.ptr());
    if (!counter || reinterpret_cast<PyObject*>(Py_TYPE(counter.ptr())) != g.count_type)
      return py::object();
  }
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  if (cls.ptr() != g.part_class ||
      tl::type_lookup(cls.ptr(), TORVANE_NAME(__init__)) != g.part_init ||
      type->tp_setattro != PyObject_GenericSetAttr || type->tp_new != PyBaseObject_Type.tp_new ||
      tl::type_lookup(cls.ptr(), TORVANE_NAME(__dict__)) != g.part_dict)
    return py::object();
  for (PyObject* name :
       {TORVANE_NAME(seqnum), TORVANE_NAME(tags), TORVANE_NAME(message), TORVANE_NAME(process)})
    if (tl::type_lookup(cls.ptr(), name)) return py::object();
  {
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(theirs.ptr(), &pos, &k, &v))
      if (!PyUnicode_CheckExact(k)) return py::object();
  }
  // Looked up in a dictionary of exact str keys: no code runs.
  PyObject* tags = PyDict_GetItemWithError(theirs.ptr(), TORVANE_NAME(tags));
  if (!tags) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::object();
  }
  // Strong: the tag set must outlive the loop whatever a part's dictionary does with it.
  py::object parent_tags = py::reinterpret_borrow<py::object>(tags);
  PyObject* tags_type = reinterpret_cast<PyObject*>(Py_TYPE(tags));
  // The tag set's copy is ours when `tags.copy` finds it, the set's own __dict__ considered. The
  // answer only chooses this path (nothing found is called), and with the generic lookup asking
  // runs no descriptor: no lookup is made twice.
  if (tags_type != g.tags_class || Py_TYPE(tags)->tp_getattro != PyObject_GenericGetAttr ||
      !glue::is_own_method(parent_tags, TORVANE_NAME(copy), g.tags_copy) ||
      Py_TYPE(tags)->tp_init != PyDict_Type.tp_init || Py_TYPE(tags)->tp_new != PyDict_Type.tp_new)
    return py::object();
  {
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(tags, &pos, &k, &v))
      if (!PyUnicode_CheckExact(k)) return py::object();
  }
  // The parent's number as "%S" writes it, once (the text of an int runs no code).
  py::object number = steal(PyObject_Str(number_value.ptr()));
  if (!PyUnicode_IS_ASCII(number.ptr()) || PyUnicode_GET_LENGTH(number.ptr()) > 64)
    return py::object();
  std::string_view number_text(reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(number.ptr())),
                               static_cast<size_t>(PyUnicode_GET_LENGTH(number.ptr())));
  // Taken now that every decision is made, before the first step that allocates.
  const PartsUnchanged decided(type, record.ptr(), theirs.ptr(), parent_tags.ptr(), table.ptr());
  auto unchanged = [&] {
    return decided.holds(type, record.ptr(), theirs.ptr(), parent_tags.ptr(), table.ptr());
  };
  if (!unchanged()) return py::object();  // a record whose state cannot be kept (its own lookup)
  py::tuple empty;
  py::tuple built(total);
  // The part's own dictionary goes in as setting `__dict__` would put it, without the lookup;
  // and without a __new__ of its own, the instance is allocated as object.__new__ would, minus
  // the empty attribute storage it sets up: the part gets its dictionary straight away. Below
  // 3.12 only: newer versions keep attributes inline beside the dictionary, and only the
  // `__dict__` descriptor swaps both.
  constexpr bool plain_dict = PY_VERSION_HEX < 0x030C0000;
  bool plain_new = plain_dict && !PyType_HasFeature(type, Py_TPFLAGS_IS_ABSTRACT);
  py::object source = part_source(type, theirs.ptr());
  // The same for the tag sets: each is the parent's tags with the `part` tag in its place, so
  // each copies one dict that holds them with that tag already there.
  py::object tag_source = steal(PyDict_Copy(parent_tags.ptr()));
  glue::check(PyDict_SetItem(tag_source.ptr(), TORVANE_NAME(part), Py_None));
  for (Py_ssize_t i = 0; i < total; ++i) {
    // The list of lines may be the message's own, which Python code keeps, and every allocation
    // here may run the collector's callbacks: each line is read at its turn, bound-checked and
    // held, before anything of its part is made, as the plain path reads it.
    py::object line = steal(PySequence_GetItem(lines, i));
    py::object part =
        steal(plain_new ? type->tp_alloc(type, 0) : type->tp_new(type, empty.ptr(), nullptr));
    py::object dict = steal(PyDict_Copy(source.ptr()));
    // type(tags)() with the dict's own constructor: its __init__ does nothing without arguments.
    py::object copy = steal(Py_TYPE(tags)->tp_new(Py_TYPE(tags), empty.ptr(), nullptr));
    if (!unchanged()) {
      // Code run by these allocations changed what the parts were planned from: this part and
      // the rest are made as the general path makes them, from the record as it is now.
      part = py::object();
      for (Py_ssize_t j = i; j < total; ++j) {
        py::object next_line = j == i ? line : steal(PySequence_GetItem(lines, j));
        PyTuple_SET_ITEM(built.ptr(), j,
                         make_part(cls, record, next_line, j + 1, total).release().ptr());
      }
      return built;
    }
    if (plain_dict) {
      glue::check(PyObject_GenericSetDict(part.ptr(), dict.ptr(), nullptr));
    } else {
      set_attr(part, TORVANE_NAME(__dict__), dict);
    }
    if (i > 0) {
      PyObject* n = PyIter_Next(counter.ptr());
      if (!n) {
        if (!PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
        throw py::error_already_set();
      }
      py::object seqnum = steal(n);
      glue::check(PyDict_SetItem(dict.ptr(), TORVANE_NAME(seqnum), seqnum.ptr()));
    }
    glue::check(PyDict_Update(copy.ptr(), tag_source.ptr()));
    char buf[128];
    size_t len = number_text.size();
    std::memcpy(buf, number_text.data(), len);
    buf[len++] = '.';
    len = static_cast<size_t>(std::to_chars(buf + len, buf + sizeof buf, i + 1).ptr - buf);
    buf[len++] = '/';
    len = static_cast<size_t>(std::to_chars(buf + len, buf + sizeof buf, total).ptr - buf);
    py::object label = steal(PyUnicode_New(static_cast<Py_ssize_t>(len), 127));
    std::memcpy(PyUnicode_1BYTE_DATA(label.ptr()), buf, len);
    if (PyDict_SetItem(copy.ptr(), TORVANE_NAME(part), label.ptr()) < 0 ||
        PyDict_SetItem(dict.ptr(), TORVANE_NAME(tags), copy.ptr()) < 0 ||
        PyDict_SetItem(dict.ptr(), TORVANE_NAME(message), line.ptr()) < 0)
      throw py::error_already_set();
    PyTuple_SET_ITEM(built.ptr(), i, part.release().ptr());
  }
  return built;
}

}  // namespace

// False when `text` holds none of the characters at which str.splitlines breaks, so it is one
// line (or none) without building the list of lines. Most messages are one line of ASCII.
bool has_line_break(PyObject* text) {
  Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  if (PyUnicode_IS_ASCII(text)) {
    const unsigned char* p = PyUnicode_1BYTE_DATA(text);
    for (Py_ssize_t i = 0; i < n; ++i) {
      unsigned char c = p[i];
      if (c < 0x20 && ((c >= 0x0a && c <= 0x0d) || (c >= 0x1c && c <= 0x1e))) return true;
    }
    return false;
  }
  int kind = PyUnicode_KIND(text);
  const void* data = PyUnicode_DATA(text);
  for (Py_ssize_t i = 0; i < n; ++i)
    if (Py_UNICODE_ISLINEBREAK(PyUnicode_READ(kind, data, i))) return true;
  return false;
}

namespace {

// True when str.splitlines() gives more than one line for `text` (an exact str): when anything
// follows its first line break ("\r\n" counts as one). Looks no further than that.
bool more_than_one_line(PyObject* text) {
  Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  int kind = PyUnicode_KIND(text);
  const void* data = PyUnicode_DATA(text);
  for (Py_ssize_t i = 0; i < n; ++i) {
    Py_UCS4 c = PyUnicode_READ(kind, data, i);
    if (!Py_UNICODE_ISLINEBREAK(c)) continue;
    if (c == '\r' && i + 1 < n && PyUnicode_READ(kind, data, i + 1) == '\n') ++i;
    return i + 1 < n;
  }
  return false;
}

}  // namespace

// The records that stand for a record's lines: the record itself when its message has at most
// one line, else its parts, built on the first call (drawing their sequence numbers then) and
// kept in `parts`, so every later formatter gets the same objects.
py::object record_lines(py::handle self) {
  py::object message = get_attr(self, TORVANE_NAME(message));
  if (PyUnicode_CheckExact(message.ptr()) && !has_line_break(message.ptr()))
    return py::make_tuple(self);
  if (PyUnicode_CheckExact(message.ptr()) && more_than_one_line(message.ptr())) {
    // Every formatter after the first finds the parts: the lines need not be made again.
    py::object parts = optional_attr(self, TORVANE_NAME(parts));
    if (parts) return parts;
  }
  py::object lines = PyUnicode_Check(message.ptr())
                         ? steal(PyUnicode_Splitlines(message.ptr(), 0))
                         : call_method(message, TORVANE_NAME(splitlines));
  Py_ssize_t total = PySequence_Size(lines.ptr());
  if (total < 0) throw py::error_already_set();
  if (total <= 1) return py::make_tuple(self);
  py::object parts = optional_attr(self, TORVANE_NAME(parts));
  if (parts) return parts;
  py::object cls = global(TORVANE_NAME(ThrennLogRecordPart));
  py::object built;
  if (tl::fast_paths_on() && PyList_CheckExact(lines.ptr()))
    built = fast_parts(cls, self, lines.ptr(), total);
  if (!built) {
    built = py::tuple(total);
    for (Py_ssize_t i = 0; i < total; ++i) {
      py::object line = steal(PySequence_GetItem(lines.ptr(), i));
      PyTuple_SET_ITEM(built.ptr(), i, make_part(cls, self, line, i + 1, total).release().ptr());
    }
  }
  set_attr(self, TORVANE_NAME(parts), built);
  return built;
}

// ThrennLogRecordPart: one line of a record whose message has several.
void build_record_part_class(py::module_& m) {
  glue::ClassBuilder b(m, "ThrennLogRecordPart",
                       py::make_tuple(glue::mod("logging").attr("LogRecord")));
  b.def("__init__", tl::with_signature(
                        tl::Signature<5>{"ThrennLogRecordPart.__init__",
                                         {"self", "record", "message", "index", "total"},
                                         5,
                                         {}},
                        [](py::object self, py::object record, py::object message, py::object index,
                           py::object total) { init_part(self, record, message, index, total); }));
  py::object cls = b.build();
  g.part_class = Py_NewRef(cls.ptr());  // held: compared by address for the process
  g.part_init = own(cls, "__init__");
  g.part_dict =
      Py_XNewRef(tl::type_lookup(cls.ptr(), TORVANE_NAME(__dict__)));  // held with its class
}

}  // namespace torvane::log::threnn
