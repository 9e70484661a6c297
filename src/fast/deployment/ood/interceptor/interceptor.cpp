// Live shift detection inside a model server: the handler that takes the
// messages of every chat request without ever making the request wait, and
// the live-embedding rings that its worker fills.
#include <iterator>
#include <string>

#include "handler_support.hpp"

namespace py = pybind11;

namespace {
using namespace interceptor;
using quorvel::Args;
using quorvel::get_attr;
using quorvel::set_attr;
using quorvel::steal;

constexpr const char* kModuleDoc =
    "Shift detection inside a model server: live chat messages are embedded on a worker "
    "thread into bounded per-model rings beside the reference embeddings of each recipe.";

constexpr const char* kHandlerDoc = R"(Keeps live embeddings of chat traffic beside each served model's references.

The model server calls init_models once with its recipe directories and
handle_chat_completion_request for every chat request. Requests only enqueue
their messages (a queue of 16, never waiting); a daemon worker thread embeds
them and stores each vector in a ring of MAX_EMBEDDINGS per served model and
modality. The host reads the stores from the attributes. When the interpreter
exits, the worker finishes the message in hand and stops; the exit waits for
it up to WORKER_EXIT_WAIT_SECONDS (at most threading.TIMEOUT_MAX; Ctrl-C does
not cut the wait short). Messages still queued then are marked done without
being embedded, and no further message is queued.)";

// Largest inline image address the worker decodes, in characters (about
// 7.5 MiB of image bytes); larger ones are refused before decoding.
constexpr long kMaxImageDataUrlLength = 10L * 1024 * 1024;

// The recognised chat request record: the model server's own when it is
// installed (its newer module path tried after its older one), else the
// host's stand-in. Only a module that is absent falls through; a module that
// exists but fails to import raises.
py::object chat_request_type() {
  const char* candidates[] = {"vllm.entrypoints.openai.protocol",
                              "vllm.entrypoints.openai.chat_completion.protocol",
                              "quorvel_sdk.dto.chat_completion"};
  const char* last = candidates[std::size(candidates) - 1];
  for (const char* path : candidates) {
    try {
      return py::module_::import(path).attr("ChatCompletionRequest");
    } catch (py::error_already_set& error) {
      // The last candidate has nothing to fall back on, so its errors go to the caller. A module
      // that lacks ChatCompletionRequest gives an AttributeError, which is rethrown for the
      // earlier candidates too.
      if (path == last || !error.matches(PyExc_ModuleNotFoundError)) throw;
      // The module or one of its packages is missing, not something it imports.
      py::object missing = error.value().attr("name");
      std::string name = missing.is_none() ? "" : missing.cast<std::string>();
      std::string wanted(path);
      // The error's name says which module was not found. For the first path, vllm or
      // vllm.entrypoints is one of the path's own packages and the loop goes on, while torch would
      // be something the module itself imports and is rethrown. The added dot keeps a name such as
      // vllm.entry from passing as a package of the path.
      if (name.empty() || (wanted != name && wanted.rfind(name + ".", 0) != 0)) throw;
    }
  }
  return py::none();  // not reached: the last candidate returns or raises
}

// ---------------------------------------------------------------------------
// Construction and the live-embedding store

void initialize(py::handle module, py::handle self) {
  set_attr(self, names().embedding_models, py::dict());
  set_attr(self, names().train_test_embeddings, py::dict());
  set_attr(self, names().live_embeddings, py::dict());
  set_attr(self, names().embedding_indices, py::dict());
  // store_embedding reads this from the instance each time, so a host that assigns another value
  // changes the limit from the next vector on.
  set_attr(self, names().max_embeddings, py::int_(1000));
  set_attr(self, names().live_messages_queue, module.attr("Queue")(py::arg("maxsize") = 16));
  set_attr(self, names().embedding_lock, module.attr("threading").attr("Lock")());
  // None stands for no worker yet; worker_alive tests for it before asking the thread anything.
  set_attr(self, names().embedding_thread, py::none());
  set_attr(self, names().model_map, py::dict());
  set_attr(self, names().text_prefixes, py::dict());
  // Serialises worker starts, so that overlapping requests start one worker.
  set_attr(self, names().start_lock, module.attr("threading").attr("Lock")());
}

// Builds {"text": {"live": []}, "image": {"live": []}} with new dicts and lists on each call, so
// that no two models share a ring.
py::dict empty_rings() {
  py::dict rings;
  for (PyObject* modality : {names().text, names().image}) {
    py::dict ring;
    ring[py::handle(names().live)] = py::list();
    rings[py::handle(modality)] = ring;
  }
  return rings;
}

// The slot to be used next, kept per modality; both begin at the start of the ring.
py::dict zero_indices() {
  py::dict indices;
  indices[py::handle(names().text)] = py::int_(0);
  indices[py::handle(names().image)] = py::int_(0);
  return indices;
}

// A vector with a tolist method, such as a numpy array, is stored as what that method returns.
// Anything else is stored as the same object, so later changes to it by the caller show up in the
// ring.
py::object stored_form(py::handle embedding) {
  py::object tolist = quorvel::get_attr_or_none(embedding, names().tolist);
  if (tolist.is_none()) return py::reinterpret_borrow<py::object>(embedding);
  return call_function(tolist, {});
}

py::object item(py::handle owner, py::handle key) {
  return steal(PyObject_GetItem(owner.ptr(), key.ptr()));
}

void set_item(py::handle owner, py::handle key, py::handle value) {
  if (PyObject_SetItem(owner.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
}

Py_ssize_t ring_length(py::handle model_rings, PyObject* modality) {
  return py::len(item(item(model_rings, modality), names().live));
}

// Puts one vector into its ring and moves the next slot on, creating the model's entries when they
// are absent. The caller must hold embedding_lock: reading the index, writing the slot and saving
// the index are separate steps, and two threads interleaving them could write to the same slot.
// That lock is a plain threading.Lock, so nothing called from here may take it again on the same
// thread.
void store_embedding(py::handle module, py::handle self, py::handle name, py::handle modality,
                     py::handle embedding) {
  const Names& k = names();
  py::object live, indices, model_rings, ring, model_indices, index, stored, capacity, next;
  quorvel::AbandonedAtThreadEnd held(live, indices, model_rings, ring, model_indices, index,
                                     stored, capacity, next);
  live = get_attr(self, k.live_embeddings);
  if (!contains(live, name)) set_item(live, name, empty_rings());
  indices = get_attr(self, k.embedding_indices);
  // Rings and indices are checked apart: a model whose index entry is gone starts again at slot 0
  // but keeps the vectors it has.
  if (!contains(indices, name)) set_item(indices, name, zero_indices());

  model_rings = item(live, name);
  // With the entries made by empty_rings, a modality other than text or image raises KeyError
  // here, before the vector is stored.
  ring = item(item(model_rings, modality), k.live);
  model_indices = item(indices, name);
  index = item(model_indices, modality);
  stored = stored_form(embedding);

  capacity = get_attr(self, k.max_embeddings);
  // The next slot wraps at the capacity: with 1000, slot 41 leads to 42 and slot 999 to 0. A
  // capacity of 0 raises ZeroDivisionError here, before the vector is stored.
  next = steal(PyNumber_Remainder(steal(PyNumber_Add(index.ptr(), py::int_(1).ptr())).ptr(),
                                  capacity.ptr()));
  int has_room = PyObject_RichCompareBool(py::int_(py::len(ring)).ptr(), capacity.ptr(), Py_LT);
  if (has_room < 0) throw py::error_already_set();
  // While the ring grows, the vector goes to its end and the index only keeps step. Starting from
  // empty with a capacity of 3, the appends leave the index at 1, 2 and 0, so the fourth vector
  // replaces the first, which is the oldest.
  if (has_room == 1) {
    if (PyList_Check(ring.ptr())) {
      if (PyList_Append(ring.ptr(), stored.ptr()) != 0) throw py::error_already_set();
    } else {
      call_method(ring, k.append, {stored});
    }
    // Saved only once the vector is in place, so a failed append leaves the index where it was.
    set_item(model_indices, modality, next);
  } else {
    set_item(ring, index, stored);
    set_item(model_indices, modality, next);
    // Printed after ring and index are both updated, so a console that fails raises an error but
    // loses no vector. The index shown is the slot just overwritten, not the next one.
    say(module, {"[yellow]Round-robin replacement for ", Shown{modality}, " embedding at index ",
                 Shown{index}, " for model ", Shown{name}, ".[/yellow]"});
  }
  // The lengths are read from the rings after the store, so the counts include the new vector.
  say(module, {"[green]Model: ", Shown{name}, " | Text: ", ring_length(model_rings, k.text),
               " embeddings | Image: ", ring_length(model_rings, k.image), " embeddings[/green]"});
}

// ---------------------------------------------------------------------------
// Request intake and worker start

void add_live_message(py::handle module, py::handle self, py::handle message) {
  // This check stands outside the guarded part, so an error it raises reaches the caller, while
  // ordinary errors from queueing are only reported.
  quorvel::expect_dict(message, "message");
  quorvel::catch_ordinary(
      [&] {
        py::object queue = get_attr(self, names().live_messages_queue);
        switch (put_without_waiting(module, queue, message, WhenExiting::refuse)) {
          case Offer::queued:
            return;
          case Offer::full:
            say(module, {"[red]Live messages queue is full. Dropping message.[/red]"});
            return;
          case Offer::refused:  // exit has begun: lost, as are the messages still queued
            return;
        }
      },
      [&](const py::error_already_set& error) {
        report(module, {"[red]Error adding live message:[/red] "}, error);
      });
}

// False before the first start and again after a worker has ended, so a dead worker is replaced by
// the next start call unless exit has begun.
bool worker_alive(py::handle self) {
  py::object thread = get_attr(self, names().embedding_thread);
  return !thread.is_none() && quorvel::truth(call_method(thread, names().is_alive));
}

void start_live_embedding_worker(py::handle module, py::handle self) {
  quorvel::catch_ordinary(
      [&] {
        if (stop_requested()) {
          // No new worker once exit began. A message queued just before then
          // would be taken by no one, and keep the queue's join() waiting.
          discard_queued(module, self);
          return;
        }
        // This first check takes no lock, so requests do not queue up on start_lock while a worker
        // is running.
        if (worker_alive(self)) return;
        with_lock(get_attr(self, names().start_lock), [&] {
          if (worker_alive(self)) return;  // another request started one meanwhile
          py::object thread = module.attr("threading").attr("Thread")(
              py::arg("target") = get_attr(self, names().worker), py::arg("daemon") = true,
              py::arg("name") = "shift-detection-worker");
          // Stored before it is started. A request that sees it in between finds it not alive,
          // waits for the lock and then finds it running, since start() returns only once the
          // thread has begun. If start() raises, the stored thread is still not alive and the next
          // request tries again.
          set_attr(self, names().embedding_thread, thread);
          thread.attr("start")();
        });
      },
      [&](const py::error_already_set& error) {
        report(module, {"[red]Error starting live embedding worker:[/red] "}, error);
      });
}

// Hands the messages to add_live_message in order, and only after the last one makes sure that a
// worker runs. An error in the middle ends the loop: earlier messages stay queued, later ones are
// not offered, and the worker start is left to a later request.
void handle_chat_completion_request(py::handle module, py::handle self, py::handle request) {
  const Names& k = names();
  quorvel::catch_ordinary(
      [&] {
        py::object messages = get_attr(request, k.messages);
        py::object iterator = steal(PyObject_GetIter(messages.ptr()));
        while (PyObject* next = PyIter_Next(iterator.ptr())) {
          py::object message = steal(next);
          // Writes into the message object the iterator gave, not into a copy, so other holders of
          // that message see the key too. A message without item assignment raises here, which
          // ends the loop for the whole request.
          set_item(message, k.model, get_attr(request, k.model));
          call_method(self, k.add_live_message, {message});
        }
        // PyIter_Next returns null both at the end and on failure; only a pending error tells the
        // two apart.
        if (PyErr_Occurred()) throw py::error_already_set();
        call_method(self, k.start_worker);
      },
      [&](const py::error_already_set& error) {
        report(module, {"[red]Error handling chat completion request:[/red] "}, error);
      });
}

// Each list names a method's parameters in order, and calling it with a name gives the index of
// that argument in Args. A name used in a binding below therefore has to appear in its list.
constexpr quorvel::ParamList kSelfOnly("self");
constexpr quorvel::ParamList kInitModels("self", "recipe_paths");
constexpr quorvel::ParamList kAddEmbedding("self", "vllm_model_name", "modal_type", "embedding");
constexpr quorvel::ParamList kAddLiveMessage("self", "message");
constexpr quorvel::ParamList kHandleRequest("self", "request");

}  // namespace

// Fills the module with what the handler's functions look up on it by name, then builds the class
// and one handler. The attributes must be in place before that handler is created at the end,
// because its __init__ takes Queue and threading from the module.
QUORVEL_MODULE(interceptor, m) {
  m.doc() = kModuleDoc;
  m.attr("os") = py::module_::import("os");
  m.attr("json") = py::module_::import("json");
  m.attr("base64") = py::module_::import("base64");
  m.attr("threading") = py::module_::import("threading");
  m.attr("traceback") = py::module_::import("traceback");
  py::module_ queue = py::module_::import("queue");
  m.attr("Queue") = queue.attr("Queue");
  m.attr("Full") = queue.attr("Full");
  m.attr("Empty") = queue.attr("Empty");
  m.attr("BytesIO") = py::module_::import("io").attr("BytesIO");
  m.attr("np") = py::module_::import("numpy");
  m.attr("Progress") = py::module_::import("rich.progress").attr("Progress");
  // Every console line of the handler goes through rich's print, markup included.
  m.attr("print") = py::module_::import("rich").attr("print");
  m.attr("escape") = py::module_::import("rich.markup").attr("escape");
  m.attr("SentenceTransformer") =
      py::module_::import("sentence_transformers").attr("SentenceTransformer");
  m.attr("Image") = py::module_::import("PIL.Image");
  // Resolved once, at import, so a server package that is present but fails to import makes the
  // import of this module fail as well.
  m.attr("ChatCompletionRequest") = chat_request_type();
  m.attr("MAX_IMAGE_DATA_URL_LENGTH") = py::int_(kMaxImageDataUrlLength);
  m.attr("IMAGE_FORMATS") = py::make_tuple("PNG", "JPEG", "WEBP", "GIF");
  m.attr("WORKER_EXIT_WAIT_SECONDS") = py::float_(kExitWaitSeconds);

  // Copied into the lambdas below, so each method holds its own reference to the module whose
  // attributes it reads.
  py::module_ module = m;
  py::object handler_class =
      quorvel::ClassBuilder(m, "ShiftDetectionRequestHandler", kHandlerDoc)
          .method("__init__", kSelfOnly.params(), nullptr,
                  [module](const Args& a) { initialize(module, a[kSelfOnly("self")]); })
          .method("init_models", kInitModels.params(),
                  "Load each recipe's shift-detection configuration, reference embeddings and "
                  "embedding models, then install them (replacing what an earlier call "
                  "installed; the live rings stay, their next slots start over).",
                  [module](const Args& a) {
                    init_models(module, a[kInitModels("self")], a[kInitModels("recipe_paths")]);
                  })
          .method("add_embedding", kAddEmbedding.params(),
                  "Store one vector in the ring of a served model and modality (\"text\" or "
                  "\"image\"), overwriting the oldest once the ring holds MAX_EMBEDDINGS.",
                  [module](const Args& a) {
                    // The lock covers the console lines as well as the ring, so a slow console
                    // holds up other callers of add_embedding on the same handler.
                    with_lock(get_attr(a[kAddEmbedding("self")], names().embedding_lock), [&] {
                      store_embedding(module, a[kAddEmbedding("self")],
                                      a[kAddEmbedding("vllm_model_name")],
                                      a[kAddEmbedding("modal_type")], a[kAddEmbedding("embedding")]);
                    });
                  })
          .method("live_embedding_worker", kSelfOnly.params(),
                  "The worker thread's body: embed queued messages until the interpreter exits.",
                  [module](const Args& a) { live_embedding_worker(module, a[kSelfOnly("self")]); })
          .method("start_live_embedding_worker", kSelfOnly.params(),
                  "Start the daemon worker thread unless one is alive.",
                  [module](const Args& a) {
                    start_live_embedding_worker(module, a[kSelfOnly("self")]);
                  })
          .method("add_live_message", kAddLiveMessage.params(),
                  "Queue one message without waiting; a full queue drops it with a red line.",
                  [module](const Args& a) {
                    add_live_message(module, a[kAddLiveMessage("self")],
                                     a[kAddLiveMessage("message")]);
                  })
          .method("handle_chat_completion_request", kHandleRequest.params(),
                  "Tag each message of the request with its model name, queue it, and make sure "
                  "a worker runs. Never waits and never raises for what the request holds.",
                  [module](const Args& a) {
                    handle_chat_completion_request(module, a[kHandleRequest("self")],
                                                   a[kHandleRequest("request")]);
                  })
          .finish();
  // Creating the handler makes its queue and locks but starts no thread; the worker comes with the
  // first call of start_live_embedding_worker. Importers of this name share one handler, and with
  // it one set of rings.
  m.attr("quorvel_shift_detection_handler") = handler_class();
}
