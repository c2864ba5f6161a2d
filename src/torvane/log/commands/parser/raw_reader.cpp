// RawReader: the results reader for a run whose archive carries no results report. Its record
// holds the job information that the reader itself knows, no tasks, and zero counters.
#include "glue/glue.hpp"

namespace py = pybind11;
using glue::Task;

namespace {

constexpr const char* kModule = "torvane.log.commands.parser.raw_reader";

// Steps return None as an object: the toolkit's fast calls need a value.
py::object parse_job_info(py::object self, py::object format) {
  py::object blank = self.attr("BLANK");
  py::dict info;
  info["suite_name"] = blank;
  info["result_id"] = self.attr("result_id");
  info["result_format"] = format;
  info["submitter"] = blank;
  // The module's own `getpass`, looked up per call so that it can be replaced.
  info["user"] = glue::mod(kModule).attr("getpass").attr("getuser")();
  info["testbed"] = blank;
  info["run_time"] = blank;
  info["start_time"] = py::none();
  info["stop_time"] = py::none();
  info["kelm_tree"] = blank;
  info["exec_host"] = blank;
  info["archive_location"] = py::str(self.attr("archive").attr("file"));
  info["related_id"] = self.attr("related_id");
  info["component"] = self.attr("component");
  info["branch"] = self.attr("branch");
  info["created_by"] = self.attr("created_by");
  info["job"] = info["suite_name"];
  info["meta_info"] = self.attr("meta_info");
  self.attr("results")[py::str("meta")] = info;
  return py::none();
}

py::object parse_job(py::object self) {
  self.attr("results")[py::str("scripts")] = py::list();
  return py::none();
}

py::object parse_job_summary(py::object self) {
  py::dict summary;
  for (const char* key : {"pass", "passx", "fail", "abort", "block", "skip", "error", "total_tasks",
                          "applicable_tasks"})
    summary[key] = py::int_(0);
  self.attr("results")[py::str("summary")] = summary;
  return py::none();
}

Task parse(py::object self, py::object cls) {
  self.attr("_parse_job_info")("raw");
  self.attr("_parse_job")();
  self.attr("_parse_job_summary")();
  co_return glue::super_attr(cls, self, "parse")();
}

}  // namespace

GLUE_MODULE(raw_reader, m) {
  glue::init(m);
  py::object base =
      py::module_::import("torvane.log.commands.parser.base_parser").attr("BaseResultsParser");
  m.attr("BaseResultsParser") = base;
  m.attr("getpass") = py::module_::import("getpass");

  glue::ClassBuilder b(m, "RawReader", py::make_tuple(base));
  auto cls = b.ref();
  b.def_coroutine("parse", glue::fast([cls](py::object self) -> Task {
                    return parse(self, py::reinterpret_borrow<py::object>(cls->get()));
                  }));
  b.def("_parse_job_info", parse_job_info, py::arg("_format"));
  b.def("_parse_job", glue::fast(parse_job));
  b.def("_parse_job_summary", glue::fast(parse_job_summary));
  b.build();
}
