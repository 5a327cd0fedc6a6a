// The deliverable clock: ClockPub sends the simulation time in whole milliseconds over
// ZeroMQ publish/subscribe, ClockSub reads the newest value relative to a resettable
// origin. ZeroMQ is driven through the interpreter's binding `zmq`, so `context` and
// `socket` hold the binding's own objects and its errors reach the caller unchanged.
#include "kt.h"

namespace {

// ---------------------------------------------------------------------------
// try/except as the interpreter runs it. The body returns false with a Python error set
// (or throws); the handler sees the exception as the one being handled, so anything it
// raises chains onto it, and returns false to re-raise. Errors expected once per call
// (the would-block that ends a drain) never become C++ exceptions: throwing costs more
// than the receive.
template <class Body, class Handler>
void try_except(Body&& body, Handler&& handler) {
  try {
    if (body()) return;
  } KT_CATCH_ALL {
    KT_PASS_FORCED_UNWIND();
    kt::restore_cpp_exception();
  }
  PyObject *type, *value, *tb;
  kt::fetch_normalized(&type, &value, &tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  py::object exc = kt::steal(value);
  bool handled;
  {
    kt::Handling scope(exc.ptr());
    handled = handler(exc.ptr());
  }
  if (!handled) {
    // Re-raise as is: no new context, the original traceback.
    PyObject* traceback = PyException_GetTraceback(exc.ptr());
    PyObject* cls = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())));
    PyErr_Restore(cls, exc.release().ptr(), traceback);
    kt::throw_py();
  }
}

// Keeps a new reference from the C API in `out`; false when it is NULL (error set).
bool got(py::object& out, PyObject* result) {
  if (!result) return false;
  out = kt::steal(result);
  return true;
}

bool is_instance(PyObject* exc, PyObject* cls) {
  return PyErr_GivenExceptionMatches(exc, cls) != 0;
}

// logger.<level>(text)
void log(const kt::Ctx& ctx, PyObject* level, PyObject* text) {
  // The logger is looked up in the module namespace at each call, so a logger rebound there takes
  // effect at once.
  py::object logger = KT_GLOBAL(ctx.globals, "logger");
  kt::callm(level, {logger.ptr(), text});
}

py::object wall_time(const kt::Ctx& ctx) {
  py::object time = KT_GLOBAL(ctx.globals, "time");
  return kt::callm(KT_NAME("time"), {time.ptr()});
}

py::object zmq_name(const kt::Ctx& ctx, PyObject* name) {
  py::object zmq = KT_GLOBAL(ctx.globals, "zmq");
  return kt::getattr(zmq.ptr(), name);
}

py::object attr(const kt::Ctx& ctx, PyObject* name) { return kt::getattr(ctx.self, name); }

// "tcp://<host>:<port>" for `port` as str() gives it. The library parses the port
// leniently (70000 binds 4464, -1 binds 65535, "5555x" binds 5555) and the caller would
// be told the port it asked for: anything but a decimal number up to 65535 fails here,
// with the error the library gives for a port it does reject.
py::object endpoint(const kt::Ctx& ctx, const char* host, PyObject* port) {
  // Traced: 5555 gives four digits and passes, 70000 gives five digits but exceeds 65535, -1 stops
  // at the sign, and 5555.0 has six characters and fails on length alone. The limit of five
  // characters also keeps `value` at 99999 or less, so it cannot overflow.
  py::object text = kt::steal(PyObject_Str(port));
  py::object addr = kt::steal(PyUnicode_FromFormat("tcp://%s:%U", host, text.ptr()));
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
  if (!s) kt::throw_py();
  long value = 0;
  bool ok = n > 0 && n <= 5;
  for (Py_ssize_t i = 0; ok && i < n; ++i) {
    ok = s[i] >= '0' && s[i] <= '9';
    value = value * 10 + (s[i] - '0');
  }
  if (ok && value <= 65535) return addr;
  py::object error = zmq_name(ctx, KT_NAME("ZMQError"));
  py::object einval = zmq_name(ctx, KT_NAME("EINVAL"));
  py::object message = kt::steal(PyUnicode_FromFormat("Invalid argument (addr=%R)", addr.ptr()));
  // Builds the exception instance from the error number and message first, so that callers
  // catching ZMQError see its errno as they would for an error from the library.
  PyErr_SetObject(error.ptr(), kt::call(error.ptr(), {einval.ptr(), message.ptr()}).ptr());
  kt::throw_py();
}

// self.context = zmq.Context(); self.socket = self.context.socket(kind)
void open_socket(const kt::Ctx& ctx, PyObject* kind_name) {
  // The context is stored on the object before the socket is created. If creating the socket
  // fails, close() still finds a context to terminate.
  py::object context_cls = zmq_name(ctx, KT_NAME("Context"));
  kt::setattr(ctx.self, KT_NAME("context"), kt::call(context_cls.ptr(), {}).ptr());
  py::object context = attr(ctx, KT_NAME("context"));
  py::object kind = zmq_name(ctx, kind_name);
  kt::setattr(ctx.self, KT_NAME("socket"),
              kt::callm(KT_NAME("socket"), {context.ptr(), kind.ptr()}).ptr());
}

// if self.socket: self.socket.close(); if self.context: self.context.term()
void close_both(const kt::Ctx& ctx) {
  // The socket has to be closed first, because terminating a context waits for its open sockets.
  // Both attributes start as None, which is false, so closing an object that was never started
  // does nothing.
  py::object socket = attr(ctx, KT_NAME("socket"));
  if (kt::truth(socket.ptr())) {
    socket = attr(ctx, KT_NAME("socket"));
    kt::callm(KT_NAME("close"), {socket.ptr()});
  }
  py::object context = attr(ctx, KT_NAME("context"));
  if (kt::truth(context.ptr())) {
    context = attr(ctx, KT_NAME("context"));
    kt::callm(KT_NAME("term"), {context.ptr()});
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// ClockPub

KT_METHOD(ClockPub, __init__,
          "Initialize the clock publisher.\n\n"
          "        Args:\n"
          "            port: ZeroMQ port to publish on (int, default 5555)\n        ",
          {"port", 5555}) {
  kt::setattr(ctx.self, KT_NAME("port"), a[0]);
  kt::setattr(ctx.self, KT_NAME("context"), Py_None);
  kt::setattr(ctx.self, KT_NAME("socket"), Py_None);
  kt::setattr(ctx.self, KT_NAME("start_time"), Py_None);
  kt::setattr(ctx.self, KT_NAME("enabled"), Py_False);
  return kt::borrow(Py_None);
}

KT_METHOD(ClockPub, start, "Start the clock publisher.") {
  try_except(
      [&] {
        open_socket(ctx, KT_NAME("PUB"));
        py::object socket = attr(ctx, KT_NAME("socket"));
        py::object port = attr(ctx, KT_NAME("port"));
        kt::callm(KT_NAME("bind"), {socket.ptr(), endpoint(ctx, "*", port.ptr()).ptr()});
        kt::setattr(ctx.self, KT_NAME("start_time"), wall_time(ctx).ptr());
        kt::setattr(ctx.self, KT_NAME("enabled"), Py_True);
        port = attr(ctx, KT_NAME("port"));
        log(ctx, KT_NAME("info"),
            kt::steal(PyUnicode_FromFormat("Clock publisher started on port %S", port.ptr()))
                .ptr());
        return true;
      },
      [&](PyObject* exc) {
        if (!is_instance(exc, PyExc_Exception)) return false;
        log(ctx, KT_NAME("error"),
            kt::steal(PyUnicode_FromFormat("Failed to start clock publisher: %S", exc)).ptr());
        kt::setattr(ctx.self, KT_NAME("enabled"), Py_False);
        return true;
      });
  return kt::borrow(Py_None);
}

KT_METHOD(ClockPub, restart, "Restart the clock publisher (reset start time).") {
  // On a publisher that is not enabled this changes nothing and logs nothing.
  if (kt::truth(attr(ctx, KT_NAME("enabled")).ptr())) {
    kt::setattr(ctx.self, KT_NAME("start_time"), wall_time(ctx).ptr());
    log(ctx, KT_NAME("info"), KT_NAME("Clock publisher restarted"));
  }
  return kt::borrow(Py_None);
}

KT_METHOD(ClockPub, publish,
          "Publish simulation time in milliseconds.\n\n"
          "        Args:\n"
          "            sim_time: Current simulation time in seconds (float)\n        ",
          {"sim_time"}) {
  if (!kt::truth(attr(ctx, KT_NAME("enabled")).ptr()) ||
      !kt::truth(attr(ctx, KT_NAME("socket")).ptr()))
    return kt::borrow(Py_None);
  try_except(
      [&] {
        // int(sim_time * 1000): exact for integers, truncation toward zero for floats
        py::object product, ms, socket, text, sent;
        if (!got(product, PyNumber_Multiply(a[0], KT_INT(1000))) ||
            !got(ms, PyNumber_Long(product.ptr())) ||
            !got(socket, PyObject_GetAttr(ctx.self, KT_NAME("socket"))) ||
            !got(text, PyObject_Str(ms.ptr())))
          return false;
        py::object noblock = zmq_name(ctx, KT_NAME("NOBLOCK"));
        PyObject* args[] = {socket.ptr(), text.ptr(), noblock.ptr()};
        return got(sent, PyObject_VectorcallMethod(KT_NAME("send_string"), args,
                                                   3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
      },
      [&](PyObject* exc) {
        // A message that cannot be queued at once is dropped without a word.
        if (is_instance(exc, zmq_name(ctx, KT_NAME("Again")).ptr())) return true;
        if (!is_instance(exc, PyExc_Exception)) return false;
        log(ctx, KT_NAME("warning"),
            kt::steal(PyUnicode_FromFormat("Clock publish failed: %S", exc)).ptr());
        return true;
      });
  return kt::borrow(Py_None);
}

KT_METHOD(ClockPub, close, "Close the clock publisher.") {
  // The attributes still hold the closed objects afterwards. Clearing `enabled` is what makes
  // later publish() and restart() calls do nothing.
  close_both(ctx);
  kt::setattr(ctx.self, KT_NAME("enabled"), Py_False);
  return kt::borrow(Py_None);
}

// ---------------------------------------------------------------------------
// ClockSub

KT_METHOD(ClockSub, __init__,
          "Initialize the clock subscriber.\n\n"
          "        Args:\n"
          "            port: ZeroMQ port to subscribe to (int, default 5555)\n        ",
          {"port", 5555}) {
  py::object zero = kt::pyint(0);
  kt::setattr(ctx.self, KT_NAME("port"), a[0]);
  kt::setattr(ctx.self, KT_NAME("context"), Py_None);
  kt::setattr(ctx.self, KT_NAME("socket"), Py_None);
  kt::setattr(ctx.self, KT_NAME("last_clock"), zero.ptr());
  kt::setattr(ctx.self, KT_NAME("_offset"), zero.ptr());
  return kt::borrow(Py_None);
}

KT_METHOD(ClockSub, start, "Start the clock subscriber.") {
  open_socket(ctx, KT_NAME("SUB"));
  py::object socket = attr(ctx, KT_NAME("socket"));
  py::object port = attr(ctx, KT_NAME("port"));
  // The loopback address reaches a publisher bound on every interface without
  // depending on how the resolver names the local host.
  kt::callm(KT_NAME("connect"), {socket.ptr(), endpoint(ctx, "127.0.0.1", port.ptr()).ptr()});

  PyObject* const empty = KT_ONCE(PyBytes_FromStringAndSize("", 0));
  PyObject* const timeout_ms = KT_INT(10);
  socket = attr(ctx, KT_NAME("socket"));
  py::object subscribe = zmq_name(ctx, KT_NAME("SUBSCRIBE"));
  kt::callm(KT_NAME("setsockopt"), {socket.ptr(), subscribe.ptr(), empty});
  socket = attr(ctx, KT_NAME("socket"));
  py::object rcvtimeo = zmq_name(ctx, KT_NAME("RCVTIMEO"));
  kt::callm(KT_NAME("setsockopt"), {socket.ptr(), rcvtimeo.ptr(), timeout_ms});

  port = attr(ctx, KT_NAME("port"));
  log(ctx, KT_NAME("info"),
      kt::steal(PyUnicode_FromFormat("Clock subscriber started, connecting to port %S", port.ptr()))
          .ptr());
  return kt::borrow(Py_None);
}

KT_METHOD(ClockSub, get_clock,
          "Get current elapsed milliseconds.\n\n"
          "        Returns:\n"
          "            int: Elapsed milliseconds\n        ") {
  // Called by name through the object, so an override in a subclass is used.
  kt::callm(KT_NAME("_drain_messages"), {ctx.self});
  // min(self._offset, self.last_clock): the origin follows the clock down, never up
  py::object offset = attr(ctx, KT_NAME("_offset"));
  py::object last = attr(ctx, KT_NAME("last_clock"));
  int lower = PyObject_RichCompareBool(last.ptr(), offset.ptr(), Py_LT);
  if (lower < 0) kt::throw_py();
  // Suppose the origin is 5000 and the clock 5200: the origin stays and the result is 200. If the
  // publisher then starts over and sends 300, the origin drops to 300 and the result is 0; a later
  // 450 gives 150. Without this step the result would stay 0 until the clock had passed 5000
  // again.
  kt::setattr(ctx.self, KT_NAME("_offset"), lower ? last.ptr() : offset.ptr());
  // max(self.last_clock - self._offset, 0)
  last = attr(ctx, KT_NAME("last_clock"));
  offset = attr(ctx, KT_NAME("_offset"));
  py::object adjusted = kt::steal(PyNumber_Subtract(last.ptr(), offset.ptr()));
  py::object zero = kt::pyint(0);
  // The origin was just lowered to at most last_clock, so a negative difference needs an attribute
  // to change between the two steps; it is then returned as 0.
  int negative = PyObject_RichCompareBool(zero.ptr(), adjusted.ptr(), Py_GT);
  if (negative < 0) kt::throw_py();
  return negative ? zero : adjusted;
}

KT_METHOD(ClockSub, reset_origin, "Reset the clock origin to the latest received timestamp.") {
  // Draining first matters: with last_clock at 1000 and 1020 and 1040 still queued, the origin
  // becomes 1040. Taken before the drain it would be 1000, and the next reading would already show
  // 40.
  kt::callm(KT_NAME("_drain_messages"), {ctx.self});
  kt::setattr(ctx.self, KT_NAME("_offset"), attr(ctx, KT_NAME("last_clock")).ptr());
  return kt::borrow(Py_None);
}

KT_METHOD(ClockSub, close, "Close the clock subscriber.") {
  close_both(ctx);
  return kt::borrow(Py_None);
}

KT_METHOD(ClockSub, _drain_messages, "Drain all pending clock messages from the socket.") {
  // Before start() there is no socket, and last_clock keeps its value.
  if (attr(ctx, KT_NAME("socket")).ptr() == Py_None) return kt::borrow(Py_None);
  // Each message overwrites last_clock, so with "100", "120" and "140" queued only 140 remains.
  // The loop has no limit on the number of messages; it ends when a receive finds the queue empty
  // or an error is raised.
  for (;;) {
    py::object text;
    bool empty = false;
    try_except(
        [&] {
          py::object socket = attr(ctx, KT_NAME("socket"));
          py::object noblock = zmq_name(ctx, KT_NAME("NOBLOCK"));
          PyObject* args[] = {socket.ptr(), noblock.ptr()};
          return got(text, PyObject_VectorcallMethod(KT_NAME("recv_string"), args,
                                                     2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
        },
        [&](PyObject* exc) {
          // Would-block is the normal end of the loop. For another error `empty` stays false,
          // which makes try_except re-raise it to the caller.
          empty = is_instance(exc, zmq_name(ctx, KT_NAME("Again")).ptr());
          return empty;
        });
    // A text that is no integer, such as "12.5", raises ValueError from the conversion below;
    // last_clock then keeps the value of the message before it.
    if (empty) break;
    // int(text): the interpreter's own literal rules (whitespace, sign, underscores)
    kt::setattr(ctx.self, KT_NAME("last_clock"), kt::steal(PyNumber_Long(text.ptr())).ptr());
  }
  return kt::borrow(Py_None);
}

// ---------------------------------------------------------------------------
// Module set-up

namespace {

const char kModuleDoc[] =
    "Clock synchronization module for simulation and policy synchronization.\n\n"
    "This module provides ZeroMQ-based clock synchronization between simulation\n"
    "and policy inference to resolve timing issues when simulation rates vary.\n";

void setup_clock(PyObject* module) {
  PyObject* globals = PyModule_GetDict(module);
  kt::bind(module, "__doc__", kt::pystr(kModuleDoc).ptr());
  kt::bind(module, "time", kt::import_module(globals, "time").ptr());
  kt::bind(module, "zmq", kt::import_module(globals, "zmq").ptr());
  kt::bind(module, "logger", kt::import_from(globals, "loguru", "logger").ptr());

  py::object pub =
      kt::make_class(module, "ClockPub",
                     "Clock publisher that publishes elapsed milliseconds via ZeroMQ.\n\n"
                     "    Used by the simulation to broadcast timing information.\n    ",
                     {&ClockPub___init___def, &ClockPub_start_def, &ClockPub_restart_def,
                      &ClockPub_publish_def, &ClockPub_close_def});
  kt::bind(module, "ClockPub", pub.ptr());

  py::object sub = kt::make_class(
      module, "ClockSub",
      "Clock subscriber that receives elapsed milliseconds via ZeroMQ.\n\n"
      "    Used by the policy to get synchronized timing information.\n    ",
      {&ClockSub___init___def, &ClockSub_start_def, &ClockSub_get_clock_def,
       &ClockSub_reset_origin_def, &ClockSub_close_def, &ClockSub__drain_messages_def});
  kt::bind(module, "ClockSub", sub.ptr());
}

}  // namespace

KT_MODULE(clock, setup_clock);
