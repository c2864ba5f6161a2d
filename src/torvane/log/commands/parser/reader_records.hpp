// Record and counter helpers shared by the results readers.
//
// Every reader turns its report into the same kinds of records: section records numbered from
// the reader-wide `_sequence_number` and linked to their parent through `parent_id` and
// `parents`, task records, and result counters in a fixed key order. The readers differ in
// their key orders and in what they read from their reports, never in how a record is numbered,
// linked or counted: that lives here once, in the static library that every module links. Add
// what another reader needs here rather than copying it into a reader.
//
// Mapping access keeps Python's semantics: the report mappings are usually exact dicts (as the
// JSON and YAML loaders make them) and take the dict API; anything else goes through its own
// Python methods, so a mapping type of a subclass or a wrong type fails as Python code would
// (`None.get` is an AttributeError, `None["x"]` a TypeError). A dict lookup may run Python code
// (a key that is not an exact str compares through its __eq__): every value read is returned as
// a strong reference, and nothing decided before such a call is kept past it.
//
// GIL held for everything here. Functions return new references and throw
// py::error_already_set with the Python error set.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <utility>
#include <vector>

#include "glue/calls.hpp"
#include "glue/fast_paths.hpp"
#include "glue/glue.hpp"

namespace reader_records {
namespace py = pybind11;

// An interned Python string (glue::interned), for record keys and method names that are used on
// every record: dicts then find them by identity.
#define READER_KEY(text) (py::handle(::glue::interned<text>()))

// ---------------------------------------------------------------------------------------------
// Python values

// bool(v): an object whose __bool__ or __len__ raises passes that error on.
using glue::truthy;

// isinstance(v, dict): the readers' test for "a mapping" in a report.
inline bool is_dict(py::handle v) { return PyDict_Check(v.ptr()); }

// str(v)
py::str text_of(py::handle v);

// dir / name: a report file inside the archive's directory (a path object).
py::object child_path(py::handle dir, const char* name);

// a == b with Python's rich comparison.
bool equal(py::handle a, py::handle b);

// ---------------------------------------------------------------------------------------------
// Mappings, with Python semantics (a key that is present with None counts as present)

// mapping.get(key, fallback)
py::object get(py::handle mapping, py::handle key, py::handle fallback);
// mapping.get(key)
inline py::object get(py::handle mapping, py::handle key) { return get(mapping, key, py::none()); }
// mapping[key]
py::object item(py::handle mapping, py::handle key);
// key in mapping
bool has(py::handle mapping, py::handle key);
// mapping[key] = value
void put(py::handle mapping, py::handle key, py::handle value);
// mapping.pop(key, fallback)
py::object pop(py::handle mapping, py::handle key, py::handle fallback);
// del mapping[key]
void remove(py::handle mapping, py::handle key);
// mapping.update(other)
void update(py::handle mapping, py::handle other);

// list.append(value); `list` must be a list.
void append(py::handle list, py::handle value);
// list += iterable (list.extend); `list` must be a list.
void extend(py::handle list, py::handle iterable);

// self.<name>(*args, **dict(zip(kwnames, kwargs))): a reader's step, looked up on the reader at
// call time so that a subclass or a patched method is honoured.
py::object call_method(py::handle self, py::handle name, std::initializer_list<py::handle> args);
using Keyword = std::pair<py::handle, py::handle>;  // (name, value)
py::object call_method_kw(py::handle self, py::handle name, std::initializer_list<py::handle> args,
                          std::initializer_list<Keyword> kwargs);
inline py::object call_method_kw(py::handle self, py::handle name,
                                 std::initializer_list<py::handle> args, py::handle kwname,
                                 py::handle kwvalue) {
  return call_method_kw(self, name, args, {Keyword{kwname, kwvalue}});
}

// fn(*args) and fn(*args, **dict(zip(kwnames, kwargs))): a step as glue::own_step found it
// (its `found` when it is not ours), called with what call_method would pass after `self`.
// A reader asks glue::own_step right before each step runs and acts on that one answer:
// the step's C++ body when it is ours, else a call of what the lookup found, so a step is
// looked up once per call, as Python looks up a method, on both sides of the switch.
py::object call(py::handle fn, std::initializer_list<py::handle> args);
py::object call_kw(py::handle fn, std::initializer_list<py::handle> args,
                   std::initializer_list<Keyword> kwargs);

// The entry `cls.<name>` of the class namespace (a staticmethod as that object), for
// glue::own_step. It keeps a reference of its own to it for the life of the process: the check
// compares identities, and an entry freed once its class attribute was replaced could have its
// address taken by the replacement, which would then pass for the compiled one.
py::handle step_function(py::handle cls, const char* name);

// The collector held off while a reader builds its records (see glue::CollectorPause): a walk
// makes hundreds of thousands of dicts and lists next to a loaded report of millions of objects.
using glue::CollectorPause;

// Bounds a walk that follows the report's own nesting (steps in steps, sections in sections):
// one guard per level, made before the level is read. Past the interpreter's recursion limit,
// past `kMaxNesting` levels even when that limit has been raised far above its default, or
// when what is left of the thread's C stack is less than a share of that stack kept in reserve
// (a quarter, and at most 256 KiB), the guard raises RecursionError, and the parse
// fails instead of the viewer: each level costs C stack, which, unlike the interpreter's own
// frames, cannot grow, and how much depends on the build and the thread. `what` ends the message
// ("maximum recursion depth exceeded while reading steps").
class NestingGuard {
 public:
  static constexpr int kMaxNesting = 2000;
  explicit NestingGuard(const char* what);
  ~NestingGuard();
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;

 private:
  static thread_local int depth_;
};

// ---------------------------------------------------------------------------------------------
// Numbering and links

// reader._sequence_number += 1 (Python `+` on whatever the attribute holds); returns the new
// value.
py::object next_sequence_number(py::handle reader);

// record["sequence_number"] = number; record["id"] = str(number).
void put_number(py::handle record, py::handle number);

// str(number), made directly for an int of the int type itself that fits a long long.
py::str decimal_text(py::handle number);

// Takes the next number for `record` and stores it as above; returns the number.
py::object number_record(py::handle reader, py::handle record);

// parent["parents"] + [parent["sequence_number"]]: a new list of the ancestors' numbers,
// outermost first, ending with the parent's own.
py::object ancestors(py::handle parent);

// ancestors(record), where a record made without ancestors (a step called on its own, its
// `parents` None) starts the list with its own number.
py::object ancestors_or_own(py::handle record);

// True when a record under `parent` takes its links from it: the parent is truthy and its
// `sequence_number` is present and truthy.
bool is_numbered_parent(py::handle parent);

// ancestors(parent) when is_numbered_parent(parent), else a new empty list.
py::object ancestors_if_numbered(py::handle parent);

// ---------------------------------------------------------------------------------------------
// Job information

// The job_info entries that a reader takes from itself, in the order that both XML report
// readers (legacy report, Robot output) write them after their report's own fields:
// archive_location (str of the archive's `file`), job (the `suite_name` already in `info`),
// related_id, component, branch, created_by and meta_info (the reader's object, not a copy).
void put_reader_job_fields(py::handle reader, py::handle info);

// ---------------------------------------------------------------------------------------------
// Counters

// The counter keys in the alphabetical order that several readers write (device-clean and
// Robot Framework results).
inline constexpr const char* kAlphabeticalCounters[] = {
    "abort", "applicable_tasks", "block",  "error", "fail", "never_ran", "pass", "passx",
    "skip",  "total_tasks",      "unknown"};

// A new dict with `keys`, each the int 0, in this order.
py::dict zero_counters(std::span<const char* const> keys);

// counters[key] = counters[key] + amount (Python `+`, the key keeps its place).
void count_into(py::handle counters, py::handle key, py::handle amount);

// One counter filled from a report's summary mapping: `counter` takes the report's
// `report_key`, or the int 0 when the report lacks that key.
struct CounterSource {
  const char* counter;
  const char* report_key;
};
// Stores each source's counter into `counters`, in the order given.
void copy_counters(py::handle counters, py::handle report_summary,
                   std::span<const CounterSource> sources);

// ---------------------------------------------------------------------------------------------
// Report files

// Loads one YAML document from `stream` with PyYAML's safe loading: its libyaml loader
// (`yaml.CSafeLoader`) when the package has the libyaml loaders (`yaml.CLoader`), else
// `yaml.safe_load`. A report is outside input: the full loader would build whatever Python
// object a tag names. `yaml` is the reader module's own reference, read per call.
//
// The loaders share an anchored node between its aliases, so what they build is a graph, while
// the readers, the results cache and the viewer's replies take it for a tree: a few aliases of
// aliases make a small file into billions of values, and a list or mapping that holds itself
// makes every walk endless. A document whose aliases do either, or that nests too deep for a
// reply, fails to load with `yaml.YAMLError` (see refuse_alias_expansion).
py::object safe_yaml_load(py::handle yaml, py::handle stream);

// Raises `yaml.YAMLError` naming `source` when `document` is not a tree once its aliases are
// expanded: when a list or mapping contains itself, when the expanded tree would hold more than
// kAliasExpansion times the values of the document as loaded (and more than
// kAliasExpansionFloor), or when it nests deeper than kYamlNesting levels, through aliases or
// not: the report's values go into the results cache and the viewer's replies, whose JSON
// encoder stops at the interpreter's recursion limit (1000 by default, with the reply's own
// levels and the server's stack on top). One pass over the loaded graph that counts each shared
// list or mapping once; without aliases it visits every value once and looks nothing up.
inline constexpr uint64_t kAliasExpansion = 10;
inline constexpr uint64_t kAliasExpansionFloor = 100000;
inline constexpr size_t kYamlNesting = 500;
void refuse_alias_expansion(py::handle yaml, py::handle document, py::handle source);

// open(path) in the platform's default text encoding, `load(file)`, and the file closed
// whether or not loading succeeds.
py::object load_text_file(py::handle path, const std::function<py::object(py::handle)>& load);

// A file-like object over `data` (bytes) whose read() hands out everything that is left, up to
// 1 GiB, whatever size it is asked for. ElementTree.parse(source) then feeds expat the document
// in one piece: fed the 64 KiB blocks that it reads from a file, the expat of this interpreter
// (2.5.0) scans a token that is not finished yet again for every block, so that one large token
// (a 64 MB attribute) costs minutes of processor.
py::object whole_reads(py::bytes data);

// The whole of the file at `path`, as bytes.
py::bytes read_bytes(py::handle path);

// ---------------------------------------------------------------------------------------------
// Worker processes
//
// A reader that loads its report in a worker process takes a pool of one worker for that one
// load: the worker's memory goes with it, and a page of archives parsed at once forks one
// process per archive, not one per processor for each. The worker dies with the viewer
// (PR_SET_PDEATHSIG), even when the viewer is killed, and SIGTERM and SIGINT end it: forked
// from a viewer whose event loop handles them, it would otherwise ignore them and hand them to
// the viewer's own loop.
//
//   module init:   def_worker_start(m);
//   parse:         py::object pool = worker_process_pool(glue::mod(kModule));
//                  ... loop.run_in_executor(pool, picklable_call) ... pool.shutdown(wait=True),
//                  or end_worker_process_pool(pool) when the await is cancelled

// Defines `_start_worker(parent_pid)` in the reader module `m`: the pool's initializer, which
// runs in the worker, by reference (module and name) under every start method.
void def_worker_start(py::module_& m);

// concurrent.futures.ProcessPoolExecutor(max_workers=1, initializer=module._start_worker,
// initargs=(os.getpid(),)); the class is looked up when called.
py::object worker_process_pool(py::handle module);

// Ends the pool's worker at once, without waiting for what it runs, and shuts the pool down:
// for a load that is called off (cancelled), whose worker could otherwise run for minutes
// while the viewer waits to stop.
void end_worker_process_pool(py::handle pool);

// ---------------------------------------------------------------------------------------------
// Date-times

// isinstance(v, datetime.datetime) (a bare date is not one).
bool is_datetime(py::handle v);
// A datetime.datetime of that very type with no tzinfo: made, shown and let go by the
// interpreter's own code only.
bool is_naive_datetime(py::handle v);
// dt.isoformat()
py::str iso_text(py::handle dt);

}  // namespace reader_records
