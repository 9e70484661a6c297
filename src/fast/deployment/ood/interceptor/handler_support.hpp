// What the shift-detection handler's request path, worker and reference
// loading share: interned names, console lines built from outside values, and
// error reports that never raise.
//
// The worker is a daemon thread, which the interpreter ends at exit by
// unwinding its stack without the GIL if it wakes then. So these helpers, and
// the worker's own frames, keep every Python reference that lives across a
// call into Python in a named variable that is abandoned on that path
// (quorvel::AbandonedAtThreadEnd), and call Python by vectorcall, which leaves
// no argument tuple behind in a frame of their own.
#pragma once

#include <chrono>
#include <initializer_list>

#include <quorvel/core.hpp>

namespace interceptor {
namespace py = pybind11;

// Interned attribute and key names, made once for the life of the process.
struct Names {
  // Handler attributes.
  PyObject* embedding_models = quorvel::intern("embedding_models");
  PyObject* train_test_embeddings = quorvel::intern("train_test_embeddings");
  PyObject* live_embeddings = quorvel::intern("live_embeddings");
  PyObject* embedding_indices = quorvel::intern("embedding_indices");
  PyObject* max_embeddings = quorvel::intern("MAX_EMBEDDINGS");
  PyObject* live_messages_queue = quorvel::intern("live_messages_queue");
  PyObject* embedding_lock = quorvel::intern("embedding_lock");
  PyObject* embedding_thread = quorvel::intern("embedding_thread");
  PyObject* model_map = quorvel::intern("vllm_to_embedding_model_map");
  PyObject* text_prefixes = quorvel::intern("text_prefixes");
  PyObject* start_lock = quorvel::intern("_start_lock");
  // Handler methods, reached through the instance so that overrides apply.
  PyObject* add_embedding = quorvel::intern("add_embedding");
  PyObject* add_live_message = quorvel::intern("add_live_message");
  PyObject* start_worker = quorvel::intern("start_live_embedding_worker");
  PyObject* worker = quorvel::intern("live_embedding_worker");
  // Requests, messages and content parts.
  PyObject* messages = quorvel::intern("messages");
  PyObject* model = quorvel::intern("model");
  PyObject* content = quorvel::intern("content");
  PyObject* type = quorvel::intern("type");
  PyObject* text = quorvel::intern("text");
  PyObject* image = quorvel::intern("image");
  PyObject* image_url = quorvel::intern("image_url");
  PyObject* url = quorvel::intern("url");
  PyObject* live = quorvel::intern("live");
  // Methods of the queue, the threads, the models and the stored vectors.
  PyObject* get = quorvel::intern("get");
  PyObject* get_nowait = quorvel::intern("get_nowait");
  PyObject* put_nowait = quorvel::intern("put_nowait");
  PyObject* task_done = quorvel::intern("task_done");
  PyObject* is_alive = quorvel::intern("is_alive");
  PyObject* encode = quorvel::intern("encode");
  PyObject* tolist = quorvel::intern("tolist");
  PyObject* append = quorvel::intern("append");
  PyObject* keys = quorvel::intern("keys");
  PyObject* timeout_keyword = PyTuple_Pack(1, quorvel::intern("timeout"));
  PyObject* one_second = PyLong_FromLong(1);
  PyObject* empty_text = quorvel::intern("");
  PyObject* comma = quorvel::intern(",");
  PyObject* default_text_prefix = quorvel::intern("query: ");
  PyObject* image_address_start = quorvel::intern("data:image");
  // Module attributes read at call time, and what is called on them.
  PyObject* full = quorvel::intern("Full");
  PyObject* empty = quorvel::intern("Empty");
  PyObject* print = quorvel::intern("print");
  PyObject* escape = quorvel::intern("escape");
  PyObject* traceback = quorvel::intern("traceback");
  PyObject* print_exception = quorvel::intern("print_exception");
  PyObject* base64 = quorvel::intern("base64");
  PyObject* b64decode = quorvel::intern("b64decode");
  PyObject* bytes_io = quorvel::intern("BytesIO");
  PyObject* image_module = quorvel::intern("Image");
  PyObject* open = quorvel::intern("open");
  PyObject* formats_keyword = PyTuple_Pack(1, quorvel::intern("formats"));
  PyObject* max_image_address_length = quorvel::intern("MAX_IMAGE_DATA_URL_LENGTH");
  PyObject* image_formats = quorvel::intern("IMAGE_FORMATS");
};

const Names& names();

// An outside value in a console line: its text form (format(value, "")),
// escaped so that the console shows it as it is instead of reading it as markup.
struct Shown {
  py::handle value;
};

// One piece of a console line: fixed markup, a count, or a shown value. The
// line is built inside the call that prints it, so the caller holds no
// temporary texts across the print.
struct Piece {
  Piece(const char* text) : markup(text) {}                  // NOLINT: markup reads as itself
  Piece(Shown shown) : value(shown.value) {}                 // NOLINT
  Piece(Py_ssize_t number) : count(number), counted(true) {}  // NOLINT

  const char* markup = nullptr;
  py::handle value;
  Py_ssize_t count = 0;
  bool counted = false;
};

// Prints one markup line, the pieces joined, through the module's `print` (rich's).
void say(py::handle module, std::initializer_list<Piece> pieces);

// Prints `prefix` followed by the error's text (escaped), then the traceback
// on standard error. A failure of the report itself is swallowed (after a
// plain fallback line on standard error): reporting never raises an ordinary
// error, so no request can turn a report into a crash.
void report(py::handle module, std::initializer_list<Piece> prefix,
            const py::error_already_set& error);

// Whether the pending Python error is an instance of the module's attribute
// `name` (an exception class); a match is cleared, anything else stays pending.
// Common outcomes (a full queue, an empty poll) are told this way, without a
// C++ throw.
bool take_pending_error(py::handle module, PyObject* name);

// What a put without waiting did with the item.
enum class Offer { queued, full, refused };
// Whether an item is still put once the process has begun to exit.
enum class WhenExiting { put, refuse };

// queue.put_nowait(item). With WhenExiting::refuse, an item offered once the
// process has begun to exit is refused: the workers take nothing more then,
// and an item that no one takes would keep queue.join() waiting for ever. On a
// plain queue.Queue this is decided under the queue's mutex, which the
// worker's last takes hold too, so no item slips in behind them.
Offer put_without_waiting(py::handle module, py::handle queue, py::handle item,
                          WhenExiting when_exiting);

// mapping.get(key, fallback); a plain dict is read directly.
py::object lookup(py::handle mapping, py::handle key, py::handle fallback);

// key in mapping.
bool contains(py::handle mapping, py::handle key);

// method(owner, *arguments) by vectorcall; at most three arguments.
py::object call_method(py::handle owner, PyObject* method,
                       std::initializer_list<py::handle> arguments = {});

// callable(*arguments) by vectorcall; at most four arguments, the last ones
// passed by the names in `keyword_names` (a tuple) when given.
py::object call_function(py::handle callable, std::initializer_list<py::handle> arguments,
                         PyObject* keyword_names = nullptr);

// Runs `body` with `lock` held (acquired on entry, released on every exit).
template <class Body>
void with_lock(py::handle lock, Body&& body) {
  quorvel::with_context(lock, [&](py::handle) { body(); });
}

// Stopping the workers at interpreter exit.

// The default of the module's WORKER_EXIT_WAIT_SECONDS.
inline constexpr double kExitWaitSeconds = 5.0;

// Whether the process has begun to exit: workers stop, and none starts.
bool stop_requested();

// Once exit has begun nothing more is embedded: what is left on the handler's
// queue, the exit hook's wake-up item included, is taken and marked done, so
// that a join() on the queue (a host flushing it at exit) returns. The request
// path queues nothing more by then.
void discard_queued(py::handle module, py::handle self);

// Waits up to `timeout` without the GIL; a stop request ends the wait early.
void wait_unless_stopped(std::chrono::milliseconds timeout);

// Makes the running worker (this thread, with its handler) known to the exit
// hook for as long as it lives; the first worker registers the hook.
class WatchedAtExit {
 public:
  WatchedAtExit(py::handle module, py::handle self);
  ~WatchedAtExit();
  WatchedAtExit(const WatchedAtExit&) = delete;
  WatchedAtExit& operator=(const WatchedAtExit&) = delete;

 private:
  py::object entry_;
  quorvel::ThreadEndCheck thread_end_;
};

// The methods of ShiftDetectionRequestHandler, one file each for the live
// worker and the reference loading.
void live_embedding_worker(py::handle module, py::handle self);
void init_models(py::handle module, py::handle self, py::handle recipe_paths);

}  // namespace interceptor
