// ScourelReader: the results reader for the device-clean report "CleanResultsDetails.yaml". A
// clean task has devices and a device has steps; each task becomes one flat list of records in
// pre-order (task, then each device followed by its steps), numbered by the reader's counter.
//
// Values are kept as the YAML loader made them (times stay date-time values): the results JSON
// cache and the viewer's replies turn what JSON cannot hold into text.
#include "glue/calls.hpp"
#include "glue/glue.hpp"
#include "reader_records.hpp"

namespace py = pybind11;
using glue::Task;
using namespace reader_records;

#define K(text) READER_KEY(text)

namespace {

constexpr const char* kModule = "torvane.log.commands.parser.scourel_reader";

py::str blank() { return py::str(""); }

// The five keys of a log file element, copied under the names each record kind uses.
struct LogKeys {
  // Key under which a record receives the log file element's begin_lines.
  const char* begin_lines;
  // Key under which a record receives the log file element's size_lines.
  const char* size_lines;
};
// Task and device records use these names; step records use kStepLogKeys.
constexpr LogKeys kTaskLogKeys{"log_start_line", "log_size_line"};
constexpr LogKeys kStepLogKeys{"log_line_start", "log_line_size"};

// name, begin and size always land under log_file, log_start and log_size. LogSection's
// constructor reads those keys, taking 0 and -1 when start and size are absent.
void put_log_keys(py::handle record, py::handle logfile, const LogKeys& names) {
  put(record, K("log_file"), item(logfile, K("name")));
  put(record, K("log_start"), item(logfile, K("begin")));
  put(record, K("log_size"), item(logfile, K("size")));
  put(record, py::str(names.begin_lines), item(logfile, K("begin_lines")));
  put(record, py::str(names.size_lines), item(logfile, K("size_lines")));
}

// self._parse_step_info(key, element, device)
py::object step_of(py::handle self, py::handle key, py::handle element, py::handle device) {
  // Called as a method on self, so a subclass's _parse_step_info replaces this one.
  return call_method(self, K("_parse_step_info"), {key, element, device});
}

py::object get_yaml_data(py::object self) {
  // The report sits directly in the archive's directory.
  py::object path = child_path(self.attr("archive").attr("dir"), "CleanResultsDetails.yaml");
  return load_text_file(
      path, [](py::handle f) { return safe_yaml_load(glue::global(kModule, "yaml"), f); });
}

// Loads the YAML on a worker thread so the event loop keeps running. It then fills
// results["meta"], ["scripts"] and ["summary"], which must exist before the base class's parse
// reads them.
Task parse(py::object self, py::object cls) {
  py::object loop = glue::global(kModule, "asyncio").attr("get_event_loop")();
  py::object pool = glue::global(kModule, "futures").attr("ThreadPoolExecutor")();
  py::object document;
  try {
    py::object loading = loop.attr("run_in_executor")(pool, self.attr("get_yaml_data"));
    document = co_await loading;
  } catch (...) {
    // Waits for the worker before rethrowing, so a failed load leaves no thread running.
    pool.attr("shutdown")(true);  // as leaving `with ThreadPoolExecutor()` would
    throw;
  }
  pool.attr("shutdown")(true);

  py::object parsed;
  {
    // The job methods create many Python objects; the collector stays paused until this block
    // ends.
    CollectorPause pause;
    // Runs as a method call, so subclasses may replace any of these steps; the format is always
    // "scourel".
    call_method(self, K("_parse_job_info"), {document, py::str("scourel")});
    call_method(self, K("_parse_job"), {document});
    call_method(self, K("_parse_job_summary"), {document});
    // Resolved from the class passed in rather than from type(self), so a subclass's parse cannot
    // make this call recurse.
    parsed = glue::super_attr(cls, self, "parse")();
  }
  co_return parsed;
}

// ---------------------------------------------------------------------------------------------
// Job information and summaries

py::object parse_job_info(py::object self, py::object data, py::object format) {
  py::dict info;
  put(info, K("suite_name"), blank());
  py::object result_id = self.attr("result_id");
  // A result id given to the reader wins; a falsy one falls back to the report's
  // initinfo.resultid.
  if (!truthy(result_id)) result_id = item(item(data, K("initinfo")), K("resultid"));
  put(info, K("result_id"), result_id);
  put(info, K("result_format"), format);
  py::object submitter = item(item(data, K("initinfo")), K("submitter"));
  // A falsy submitter, such as None or "", becomes "".
  put(info, K("submitter"), truthy(submitter) ? submitter : py::object(blank()));
  py::object initinfo = item(data, K("initinfo"));
  // user and testbed_name are optional and default to ""; cli and host are read without a default.
  put(info, K("user"), has(initinfo, K("user")) ? item(initinfo, K("user")) : py::object(blank()));
  put(info, K("cli"), item(item(data, K("initinfo")), K("cli")));
  put(info, K("start_time"), item(data, K("starttime")));
  put(info, K("stop_time"), item(data, K("stoptime")));
  put(info, K("run_time"), item(data, K("runtime")));
  initinfo = item(data, K("initinfo"));
  put(info, K("testbed"),
      has(initinfo, K("testbed_name")) ? item(initinfo, K("testbed_name")) : py::object(blank()));
  put(info, K("kelm_tree"), blank());
  put(info, K("exec_host"), item(item(data, K("initinfo")), K("host")));
  put(info, K("archive_location"), text_of(self.attr("archive").attr("file")));
  put(info, K("related_id"), self.attr("related_id"));
  put(info, K("component"), self.attr("component"));
  put(info, K("branch"), self.attr("branch"));
  put(info, K("created_by"), self.attr("created_by"));
  // job copies suite_name, which is always "" here.
  put(info, K("job"), item(info, K("suite_name")));
  put(info, K("meta_info"), self.attr("meta_info"));
  // Stored in results; the base parse takes meta, scripts and summary from there.
  put(self.attr("results"), K("meta"), info);
  return py::none();
}

py::object parse_summary(py::object self, py::object summary_element) {
  (void)self;
  // Counters absent from the report keep their zero start values; only pass, fail and the two
  // totals are set.
  py::dict counters = zero_counters(kAlphabeticalCounters);
  put(counters, K("pass"), item(summary_element, K("pass")));
  put(counters, K("fail"), item(summary_element, K("fail")));
  put(counters, K("total_tasks"), item(summary_element, K("total")));
  // Every counted task is treated as applicable.
  put(counters, K("applicable_tasks"), item(counters, K("total_tasks")));
  return counters;
}

py::object parse_job_summary(py::object self, py::object element) {
  put(self.attr("results"), K("summary"),
      call_method(self, K("_parse_summary"), {item(element, K("summary"))}));
  return py::none();
}

// A task's total is what its summary counts, pass plus fail; its own `total` is not read.
py::object parse_script_summary(py::object self, py::object element) {
  (void)self;
  py::dict counters = zero_counters(kAlphabeticalCounters);
  put(counters, K("pass"), item(item(element, K("summary")), K("pass")));
  put(counters, K("fail"), item(item(element, K("summary")), K("fail")));
  // Python addition on the loaded values: pass 3 and fail 1 give total_tasks 4, whatever the
  // report's own total says.
  put(counters, K("total_tasks"), item(counters, K("pass")) + item(counters, K("fail")));
  put(counters, K("applicable_tasks"), item(counters, K("total_tasks")));
  return counters;
}

// ---------------------------------------------------------------------------------------------
// Tasks, devices and steps

py::object parse_job(py::object self, py::object data) {
  py::object tasks;
  bool has_tasks = true;
  try {
    // Any Exception raised while reading "tasks" means there is no task list; other BaseExceptions
    // still propagate.
    tasks = item(data, K("tasks"));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    has_tasks = false;
  }
  if (!has_tasks) {
    // A report without a task list is one task: the whole report, named after its test bed.
    py::object name = py::str("__dummy_testbed");
    try {
      // A missing or falsy test bed name keeps "__dummy_testbed".
      py::object testbed = item(item(data, K("initinfo")), K("testbed_name"));
      if (truthy(testbed)) name = testbed;
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
    }
    py::dict pseudo;
    // A one-key mapping, so the loop below runs once, with the whole report as the task.
    put(pseudo, name, data);
    tasks = pseudo;
  }
  py::list scripts;
  // The list is installed before it is filled; each task's record is appended in the mapping's
  // order.
  put(self.attr("results"), K("scripts"), scripts);
  for (py::handle key : tasks) {
    py::object meta = call_method(self, K("_parse_script_info"), {key});
    // With no task list, the whole report is the task.
    py::object task = has_tasks ? item(tasks, key) : data;
    py::object sections = call_method(self, K("_parse_script"), {key, task});
    py::object summary = call_method(self, K("_parse_script_summary"), {task});
    py::dict record;
    put(record, K("meta"), meta);
    put(record, K("sections"), sections);
    put(record, K("summary"), summary);
    append(scripts, record);
  }
  return py::none();
}

py::object parse_script_info(py::object self, py::object script) {
  (void)self;
  py::dict meta;
  put(meta, K("task_id"), script);
  put(meta, K("name"), script);
  put(meta, K("path"), blank());
  return meta;
}

py::object parse_script(py::object self, py::object task_id, py::object task) {
  py::list out;
  py::dict r;
  // The task record is numbered before its devices, so it precedes them in the numbering and its
  // id can serve as their parent.
  put(r, K("start_time"), item(task, K("starttime")));
  put(r, K("stop_time"), item(task, K("stoptime")));
  put(r, K("run_time"), item(task, K("runtime")));
  put(r, K("section_name"), task_id);
  put(r, K("section_id"), task_id);
  put(r, K("section_type"), py::str("testscript"));
  put_log_keys(r, item(task, K("logfile")), kTaskLogKeys);
  put(r, K("result"), item(task, K("result")));
  put(r, K("description"), blank());
  put(r, K("parent_id"), py::none());
  put(r, K("parents"), py::list());
  put(r, K("source_file"), blank());
  put(r, K("source_line"), py::int_(0));
  number_record(self, r);
  append(out, r);
  py::object devices = item(task, K("devices"));
  for (py::handle device_id : devices)
    extend(out, call_method_kw(self, K("_parse_testcase"), {device_id, item(devices, device_id)},
                               {{K("parent"), item(r, K("id"))}, {K("parents"), ancestors(r)}}));
  return out;
}

py::object parse_testcase(py::object self, py::object device_id, py::object device,
                          py::object parent, py::object parents) {
  py::list out;
  // Every device record is built as a "testcase" section whose parent is the task.
  extend(out, call_method_kw(self, K("_parse_section"), {device_id, device},
                             {{K("with_initinfo"), Py_True},
                              {K("parent"), parent},
                              {K("section_type"), K("testcase")},
                              {K("parents"), parents}}));
  return out;
}

py::object parse_section(py::object self, py::object device_id, py::object element,
                         py::object with_initinfo, py::object parent, py::object section_type,
                         py::object parents) {
  (void)with_initinfo;
  py::list out;
  py::dict r;
  // parent is the task record's id, passed in by _parse_script through _parse_testcase.
  put(r, K("parent_id"), parent);
  put(r, K("start_time"), item(element, K("starttime")));
  put(r, K("stop_time"), item(element, K("stoptime")));
  put(r, K("run_time"), item(element, K("runtime")));
  put(r, K("result"), item(element, K("result")));
  put(r, K("parents"), parents);
  // The device is numbered before its steps, which keeps pre-order numbering.
  number_record(self, r);
  // Adds section_id, section_name, section_type, log keys and source fields from _parse_init_info.
  update(r, call_method_kw(self, K("_parse_init_info"), {device_id, element}, K("section_type"),
                           section_type));
  append(out, r);
  // A device's step list ends, silently, at its first fault: the steps read so far stay.
  try {
    py::dict no_steps;
    // A device without steps yields only its own record.
    py::object steps = get(element, K("steps"), no_steps);
    for (py::handle key : steps) {
      py::object step = step_of(self, key, item(steps, key), r);
      // An empty dict from a failed step is falsy and dropped.
      if (truthy(step)) append(out, step);
    }
  } catch (py::error_already_set& e) {
    // Only Exception subclasses end the step list; anything else, such as KeyboardInterrupt,
    // propagates.
    if (!e.matches(PyExc_Exception)) throw;
  }
  return out;
}

py::object parse_init_info(py::object self, py::object device_id, py::object element,
                           py::object section_type) {
  (void)self;
  py::dict r;
  put(r, K("section_id"), device_id);
  put(r, K("section_name"), device_id);
  put(r, K("section_type"), section_type);
  put(r, K("description"), blank());
  put_log_keys(r, item(element, K("logfile")), kTaskLogKeys);
  put(r, K("source_file"), blank());
  put(r, K("source_line"), py::int_(0));
  return r;
}

// Never raises. A step that lacks a key read before its number (`name`, `starttime`,
// `stoptime`, `runtime`, `result`) gives an empty record, which the device drops, and uses no
// number: a record without an `id` would make the whole archive unreadable. A step that fails
// later keeps the keys it has.
py::object parse_step_info(py::object self, py::object step_id, py::object element,
                           py::object parent) {
  (void)step_id;
  py::dict r;
  bool numbered = false;
  try {
    // All five values read before number_record must be present; otherwise the step takes no
    // number.
    py::object name = item(element, K("name"));
    put(r, K("start_time"), item(element, K("starttime")));
    py::object stop_time = item(element, K("stoptime"));
    py::object run_time = item(element, K("runtime"));
    py::object result = item(element, K("result"));
    put(r, K("stop_time"), stop_time);
    put(r, K("run_time"), run_time);
    put(r, K("result"), result);
    number_record(self, r);
    numbered = true;
    put(r, K("section_name"), name);
    put(r, K("section_id"), name);
    // parent is the device record, which already has its id.
    put(r, K("parent_id"), get(parent, K("id")));
    put(r, K("parents"), ancestors(parent));
    put_log_keys(r, item(element, K("logfile")), kStepLogKeys);
    put(r, K("source_file"), blank());
    // Steps carry "" for source_line, where task and device records carry 0.
    put(r, K("source_line"), blank());
    put(r, K("section_type"), py::str("step"));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    // A step that fails after numbering keeps its id and the keys set so far.
    if (!numbered) return py::dict();
  }
  return r;
}

}  // namespace

GLUE_MODULE(scourel_reader, m) {
  glue::init(m);
  // The base class also supplies the constructor and the section index.
  py::object base =
      py::module_::import("torvane.log.commands.parser.base_parser").attr("BaseResultsParser");
  // The module's own imports, read per call so that tests and callers can replace them.
  m.attr("yaml") = py::module_::import("yaml");
  // get_yaml_data and parse look these up through glue::global on every call.
  m.attr("asyncio") = py::module_::import("asyncio");
  m.attr("futures") = py::module_::import("concurrent.futures");
  m.attr("partial") = py::module_::import("functools").attr("partial");
  m.attr("BaseResultsParser") = base;

  // ScourelReader has BaseResultsParser as its only base.
  glue::ClassBuilder b(m, "ScourelReader", py::make_tuple(base));
  auto cls = b.ref();
  b.def("get_yaml_data", glue::fast(get_yaml_data));
  // cls is captured so that parse always calls super from ScourelReader itself.
  b.def_coroutine("parse", glue::fast([cls](py::object self) -> Task {
                    return parse(self, py::reinterpret_borrow<py::object>(cls->get()));
                  }));
  b.def("_parse_job_summary", parse_job_summary, py::arg("element"));
  b.def("_parse_summary", parse_summary, py::arg("summary_element"));
  // The Python argument names are dataMap and _format, so keyword callers must use them.
  b.def("_parse_job_info", parse_job_info, py::arg("dataMap"), py::arg("_format"));
  b.def("_parse_job", parse_job, py::arg("dataMap"));
  b.def("_parse_script_info", parse_script_info, py::arg("script"));
  b.def("_parse_script", parse_script, py::arg("task_id"), py::arg("task"));
  // By default, parent is the text "script" and parents is None.
  b.def("_parse_testcase", parse_testcase, py::arg("device_id"), py::arg("device"),
        py::arg("parent") = "script", py::arg("parents") = py::none());
  b.def("_parse_section", parse_section, py::arg("device_id"), py::arg("element"),
        py::arg("with_initinfo") = false, py::arg("parent") = py::none(),
        py::arg("section_type") = "testsection", py::arg("parents") = py::none());
  b.def("_parse_step_info", parse_step_info, py::arg("step_id"), py::arg("element"),
        py::arg("parent_dict"));
  b.def("_parse_init_info", parse_init_info, py::arg("device_id"), py::arg("element"),
        py::arg("section_type") = "testsection");
  b.def("_parse_script_summary", parse_script_summary, py::arg("element"));
  b.build();
}
