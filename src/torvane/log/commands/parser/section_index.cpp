// BaseResultsParser, the owner and index of a run's results record, and LogSection's
// constructor: each section of the index is made through the class from its record, with every
// value read as Python code reads it.
#include <optional>

#include "base_reader_core.hpp"

namespace base_reader {

// ---------------------------------------------------------------------------------------------
// BaseResultsParser

namespace {

bool is_indexed(py::handle self) { return py::hasattr(self, "sections_dict"); }

// Indexes on first use through the object's own parse. A reader whose parse is a coroutine
// (one reached before it was parsed) gets the base class's synchronous parse instead: its
// coroutine, called here, would never run, and the lookup would fail for want of an index.
void ensure_indexed(py::handle self) {
  if (is_indexed(self)) return;
  py::object parse = self.attr("parse");
  if (glue::mod("inspect").attr("iscoroutinefunction")(parse).cast<bool>())
    global(TORVANE_NAME(BaseResultsParser)).attr("parse")(self);
  else
    parse();
}

// Readers index every section of a run (hundreds of thousands in a large report). Each section
// is made through the LogSection class that the module holds at that moment, from values read
// as Python code reads them: nothing read for one section is reused for the next.

// mapping.get(key) (with `fallback` as its second argument when given); an exact dict is asked
// directly.
py::object mapping_get(py::handle mapping, PyObject* key, py::handle fallback = py::handle()) {
  if (PyDict_CheckExact(mapping.ptr())) {
    py::object v = glue::dict_get(mapping.ptr(), key);
    if (v) return v;
    return py::reinterpret_borrow<py::object>(fallback ? fallback : py::none());
  }
  py::object get = glue::get_attr(mapping, TORVANE_NAME(get));
  return fallback ? get(py::handle(key), fallback) : get(py::handle(key));
}

// int(value), with the builtin `int` as it stands.
py::object builtin_int(py::handle value) {
  py::object int_type = glue::builtin(TORVANE_NAME(int));
  if (int_type.ptr() == reinterpret_cast<PyObject*>(&PyLong_Type))
    return glue::steal(PyNumber_Long(value.ptr()));
  return int_type(value);
}

// os.path.join(dir, name), with os.path.join as it stands.
py::object path_join(py::handle dir, py::handle name) {
  py::object join = glue::get_attr(glue::global("os", "path"), TORVANE_NAME(join));
  return join(dir, name);
}

}  // namespace

void parser_init(py::object self, py::object archive, py::object result_id, py::object uuid,
                 py::object store_results, py::object related_id, py::object component,
                 py::object branch, py::object created_by, py::object meta_info) {
  self.attr("archive") = archive;
  self.attr("results") = py::dict();
  self.attr("_sequence_number") = py::int_(0);
  self.attr("uuid") = glue::truthy(uuid) ? uuid : result_id;
  self.attr("result_id") = result_id;
  self.attr("related_id") = related_id;
  self.attr("component") = component;
  self.attr("branch") = branch;
  self.attr("store_results") = store_results;
  self.attr("created_by") = created_by;
  self.attr("meta_info") = meta_info;
  self.attr("BLANK") = py::str("");
}

namespace {

// The reader's meta, scripts and summary: the entries of those names in its results.
void take_record_parts(py::handle self) {
  py::object get = self.attr("results").attr("get");
  self.attr("meta") = get("meta");
  self.attr("scripts") = get("scripts");
  self.attr("summary") = get("summary");
}

}  // namespace

py::object parser_parse(py::object self) {
  take_record_parts(self);
  self.attr("prepare_sections")();
  return self;
}

namespace {

// The section index of a reader, built a section at a time (prepare_sections).
class SectionIndex {
 public:
  explicit SectionIndex(py::handle self) : self_(py::reinterpret_borrow<py::object>(self)) {
    // A snapshot of the tasks: the walk must not follow (or trip over) changes to the list
    // made while sections are built.
    py::object snapshot =
        glue::steal(PySequence_List(glue::get_attr(self, TORVANE_NAME(scripts)).ptr()));
    tasks_ = glue::steal(PyObject_GetIter(snapshot.ptr()));
  }

  // Indexes sections until every one is (true) or `due()` answers true (false: call again).
  template <class Due>
  bool build(Due&& due) {
    while (true) {
      if (!sections_) {
        py::object task = next_of(tasks_);
        if (!task) return true;
        sections_ = glue::steal(
            PyObject_GetIter(mapping_get(task, TORVANE_NAME(sections), py::list()).ptr()));
      }
      py::object section = next_of(sections_);
      if (!section) {
        sections_ = py::object();
        continue;
      }
      add(section);
      if (due()) return false;
    }
  }

  // The index is installed only when every section was indexed: a record that fails part-way
  // must not look indexed with its later sections missing. The next lookup tries again.
  void install() { glue::set_attr(self_, TORVANE_NAME(sections_dict), index_); }
  static void drop(py::handle self) {
    if (is_indexed(self)) py::delattr(self, "sections_dict");
  }

 private:
  static py::object next_of(py::handle it) {
    PyObject* next = PyIter_Next(it.ptr());
    if (!next && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(next);
  }

  // LogSection(archive, section, exec_host, uuid), stored under the record's id once made.
  void add(py::handle section) {
    py::object host =
        mapping_get(glue::get_attr(self_, TORVANE_NAME(meta)), TORVANE_NAME(exec_host));
    py::object cls = global(TORVANE_NAME(LogSection));
    py::object archive = glue::get_attr(self_, TORVANE_NAME(archive));
    py::object uuid = glue::get_attr(self_, TORVANE_NAME(uuid));
    PyObject* args[] = {archive.ptr(), section.ptr(), host.ptr(), uuid.ptr()};
    py::object made = glue::steal(PyObject_Vectorcall(cls.ptr(), args, 4, nullptr));
    py::object id = glue::steal(PyObject_GetItem(section.ptr(), TORVANE_NAME(id)));
    glue::check(PyObject_SetItem(index_.ptr(), id.ptr(), made.ptr()));
  }

  py::object self_, tasks_, sections_;
  py::dict index_;
};

}  // namespace

py::object parser_prepare_sections(py::object self) {
  try {
    // A run's sections are built next to its record, often just loaded from the results cache:
    // millions of tracked objects that the collector would traverse again and again.
    glue::CollectorPause pause;
    SectionIndex index(self);
    index.build([] { return false; });
    index.install();
  } catch (...) {
    SectionIndex::drop(self);
    throw;
  }
  return py::none();
}

namespace {

// One slice of an index built in slices: the collector is off within it (with it on, the
// sections made would be traversed again and again), and back as it was before the slice ends,
// so that a walk left suspended between slices, or never resumed, leaves it as it found it.
bool index_slice(py::handle self, std::optional<SectionIndex>& index, glue::Slices& slices) {
  glue::CollectorPause pause;
  if (!index) index.emplace(self);
  if (!index->build([&] { return slices.due(); })) return false;
  index->install();
  return true;
}

}  // namespace

// parse, with the index built in slices and the event loop let run in between: for a reader
// whose own parse is a coroutine and whose parse and prepare_sections are this class's own.
Task parser_parse_in_slices(py::object self) {
  take_record_parts(self);
  glue::Slices slices;
  std::optional<SectionIndex> index;
  std::optional<py::error_already_set> failure;
  while (true) {
    bool whole = false;
    try {
      whole = index_slice(self, index, slices);
    } catch (py::error_already_set& e) {
      failure = std::move(e);
    }
    if (failure || whole) break;
    py::object turn = glue::yield_to_loop();
    co_await turn;
    slices.restart();
  }
  if (failure) {
    SectionIndex::drop(self);
    throw *failure;
  }
  co_return self;
}

py::object parser_get_section(py::object self, py::object section_uuid) {
  ensure_indexed(self);
  return self.attr("sections_dict").attr("get")(section_uuid);
}

py::list parser_get_task_names(py::object self) {
  ensure_indexed(self);
  py::list out;
  size_t position = 0;
  for (py::handle entry : self.attr("scripts")) {
    py::dict name;
    name["task_id"] = entry[py::str("meta")][py::str("task_id")];
    name["sequence_number"] = py::int_(position++);
    out.append(name);
  }
  return out;
}

py::dict parser_get_overview(py::object self) {
  ensure_indexed(self);
  py::dict overview;
  overview.attr("update")(self.attr("meta"));
  overview["summary"] = self.attr("summary");
  return overview;
}

// ---------------------------------------------------------------------------------------------
// LogSection

void section_init(py::object self, py::object archive, py::object section, py::object host,
                  py::object result_id) {
  glue::set_attr(self, TORVANE_NAME(data), section);
  glue::set_attr(self, TORVANE_NAME(archive), archive);
  glue::set_attr(self, TORVANE_NAME(log_start),
                 builtin_int(mapping_get(section, TORVANE_NAME(log_start), py::int_(0))));
  glue::set_attr(self, TORVANE_NAME(log_size),
                 builtin_int(mapping_get(section, TORVANE_NAME(log_size), py::int_(-1))));
  py::object log_file = mapping_get(section, TORVANE_NAME(log_file));
  if (glue::truthy(log_file)) {
    py::object dir = glue::get_attr(archive, TORVANE_NAME(dir));
    glue::set_attr(self, TORVANE_NAME(logfile), path_join(py::str(dir), log_file));
  } else {
    glue::set_attr(self, TORVANE_NAME(logfile), py::str(""));
  }
  glue::set_attr(self, TORVANE_NAME(host), host);
  py::object url = global(TORVANE_NAME(ADVERTISED_URL));
  if (glue::truthy(url) && glue::truthy(result_id)) {
    py::object link =
        py::str("{}results/{}/run-results/section/{}")
            .format(url, result_id, mapping_get(section, TORVANE_NAME(id), py::str("")));
    glue::check(PyObject_SetItem(section.ptr(), TORVANE_NAME(light_logviewer_url), link.ptr()));
  }
}

}  // namespace base_reader
