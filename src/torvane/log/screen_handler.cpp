// torvane.log.threnn: the screen handler, which writes coloured or plain lines to a stream
// (standard output unless one is given).
#include "torvane/log/threnn_internal.hpp"

namespace torvane::log::threnn {

namespace {

// ScreenHandler.__init__(self, stream=None, coloured=True)
void screen_init(py::object self, py::object stream, py::object coloured) {
  // Only the generic initialisation: the stream handler's own would store stderr.
  handler_init_base(self);
  set_attr(self, TORVANE_NAME(stream), stream);
  set_attr(self, TORVANE_NAME(coloured), coloured);
}

void screen_coloured_set(py::object self, py::object value) {
  set_coloured(self, value, TORVANE_NAME(ColouredScreenFormatter), TORVANE_NAME(ScreenFormatter));
}

py::object screen_stream_get(py::object self) {
  py::object s = get_attr(self, TORVANE_NAME(_stream));
  if (!s.is_none()) return s;
  return get_attr(global(TORVANE_NAME(sys)), TORVANE_NAME(stdout));
}

void screen_stream_set(py::object self, py::object value) {
  set_attr(self, TORVANE_NAME(_stream), value);
}

py::object screen_str(py::object self) {
  py::object name =
      get_attr(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())), TORVANE_NAME(__name__));
  py::object stream_name = get_attr(get_attr(self, TORVANE_NAME(stream)), TORVANE_NAME(name));
  return py::str("< ") + py::str(name) + py::str(" - ") + py::str(stream_name) + py::str(" >");
}

}  // namespace

// ScreenHandler: coloured screen lines on the current standard output.
void build_screen_handler(py::module_& m) {
  glue::ClassBuilder b(m, "ScreenHandler",
                       py::make_tuple(glue::mod("logging").attr("StreamHandler")));
  b.def("__init__", tl::with_signature(tl::Signature<3>{"ScreenHandler.__init__",
                                                        {"self", "stream", "coloured"},
                                                        1,
                                                        {nullptr, Py_None, Py_True}},
                                       screen_init));
  b.def_property("coloured", coloured_get, screen_coloured_set);
  // Follows sys.stdout at every access unless a stream was given: output capture and
  // redirection that replace sys.stdout later are followed without touching the handler.
  b.def_property("stream", glue::fast(screen_stream_get), glue::fast(screen_stream_set));
  b.def("__str__", glue::fast(screen_str));
  // The framework's handle and emit, done natively while its steps are its own (see
  // handler_handle and stream_emit); any replaced step is called as it stands.
  auto cls = b.ref();
  b.def("emit",
        tl::one_param("ScreenHandler.emit", "record", [cls](py::object self, py::object record) {
          HandlerPlan p = handler_plan(cls->get().ptr(), self.ptr());
          stream_emit(p, self, record, py::handle());
          return py::none();
        }));
  b.def("handle",
        tl::one_param("ScreenHandler.handle", "record", [cls](py::object self, py::object record) {
          return handler_handle(cls->get(), stream_emit, self, record);
        }));
  py::object built = b.build();
  g_handler.screen_class = Py_NewRef(built.ptr());  // held: compared by address
  g_handler.screen_emit = own(built, "emit");
  g_handler.screen_stream = own(built, "stream");
}

}  // namespace torvane::log::threnn
