// The worker thread's body: takes one live message at a time, embeds its
// text and its inline images, and stores each vector through add_embedding.
// When the interpreter exits, it stops after the message in hand
// (worker_exit.cpp).
#include "handler_support.hpp"

namespace interceptor {
namespace {
using quorvel::AbandonedAtThreadEnd;
using quorvel::get_attr;
using quorvel::steal;

// One message's view of the handler's maps, read once when the message is taken.
struct Route {
  py::object name;          // the served model name
  py::object text_model;    // embedding model names, None when not configured
  py::object image_model;
  py::object text_prefix;
  py::object models;        // embedding model name -> loaded model
};

bool equals(py::handle value, PyObject* text) {
  int equal = PyObject_RichCompareBool(value.ptr(), text, Py_EQ);
  if (equal < 0) throw py::error_already_set();
  return equal == 1;
}

py::object text_form(py::handle value) {
  return steal(PyObject_Format(value.ptr(), names().empty_text));
}

void encode_and_store(py::handle self, const Route& route, py::handle model_name,
                      PyObject* modality, py::handle input) {
  py::object model, embedding;
  AbandonedAtThreadEnd held(model, embedding);
  model = steal(PyObject_GetItem(route.models.ptr(), model_name.ptr()));
  embedding = call_method(model, names().encode, {input});
  call_method(self, names().add_embedding, {route.name, modality, embedding});
}

void embed_text(py::handle module, py::handle self, const Route& route, py::handle content,
                const char* error_prefix, bool list_available_models) {
  py::object prefix, text, prefixed, keys;
  AbandonedAtThreadEnd held(prefix, text, prefixed, keys);
  prefix = text_form(route.text_prefix);
  text = text_form(content);
  prefixed = steal(PyUnicode_Concat(prefix.ptr(), text.ptr()));
  if (!contains(route.models, route.text_model)) {
    say(module, {"[red]Text embedding model ", Shown{route.text_model},
                 " not found in self.embedding_models[/red]"});
    if (list_available_models) {
      keys = call_method(route.models, names().keys);
      say(module, {"[red]Available models: ", Shown{keys}, "[/red]"});
    }
    return;
  }
  quorvel::catch_ordinary(
      [&] { encode_and_store(self, route, route.text_model, names().text, prefixed); },
      [&](const py::error_already_set& error) { report(module, {error_prefix}, error); });
}

// Decodes an inline image address ("data:image/...;base64,<data>") into an
// opened image. Addresses over the size cap are refused before decoding, and
// only the formats of IMAGE_FORMATS are opened; Pillow's decompression-bomb
// limit applies.
py::object open_inline_image(py::handle module, py::handle address) {
  const Names& k = names();
  Py_ssize_t length = PyUnicode_GetLength(address.ptr());
  if (length < 0) throw py::error_already_set();
  py::object limit = get_attr(module, k.max_image_address_length);
  if (py::int_(length) > py::reinterpret_borrow<py::int_>(limit)) {
    quorvel::raise(PyExc_ValueError, "inline image address of " + std::to_string(length) +
                                         " characters exceeds the limit of " +
                                         py::str(limit).cast<std::string>());
  }
  py::object halves, decode, data, stream, formats, open;
  AbandonedAtThreadEnd held(halves, decode, data, stream, formats, open);
  halves = steal(PyUnicode_Split(address.ptr(), k.comma, 1));
  if (PyList_GET_SIZE(halves.ptr()) != 2) {
    quorvel::raise(PyExc_ValueError, "inline image address has no comma");
  }
  decode = get_attr(get_attr(module, k.base64), k.b64decode);
  data = call_function(decode, {PyList_GET_ITEM(halves.ptr(), 1)});
  stream = call_function(get_attr(module, k.bytes_io), {data});
  formats = steal(PySequence_List(get_attr(module, k.image_formats).ptr()));
  open = get_attr(get_attr(module, k.image_module), k.open);
  return call_function(open, {stream, formats}, k.formats_keyword);
}

void embed_image(py::handle module, py::handle self, const Route& route, py::handle address) {
  py::object image;
  AbandonedAtThreadEnd held(image);
  quorvel::catch_ordinary(
      [&] {
        image = open_inline_image(module, address);
        if (!contains(route.models, route.image_model)) {
          say(module, {"[red]Image embedding model ", Shown{route.image_model},
                       " not found in self.embedding_models[/red]"});
          return;
        }
        quorvel::catch_ordinary(
            [&] { encode_and_store(self, route, route.image_model, names().image, image); },
            [&](const py::error_already_set& error) {
              report(module, {"[red]Error computing image embedding:[/red] "}, error);
            });
      },
      [&](const py::error_already_set& error) {
        report(module, {"[red]Error processing image:[/red] "}, error);
      });
}

void embed_part(py::handle module, py::handle self, const Route& route, py::handle part) {
  const Names& k = names();
  py::object type, text, no_image_url, image_url, address;
  AbandonedAtThreadEnd held(type, text, no_image_url, image_url, address);
  type = lookup(part, k.type, Py_None);
  if (equals(type, k.text)) {
    if (!quorvel::truth(route.text_model)) return;
    text = lookup(part, k.text, k.empty_text);
    embed_text(module, self, route, text, "[red]Error computing text embedding in list:[/red] ",
               false);
    return;
  }
  if (!equals(type, k.image_url) || !quorvel::truth(route.image_model)) return;
  no_image_url = py::dict();
  image_url = lookup(part, k.image_url, no_image_url);
  address = lookup(image_url, k.url, k.empty_text);
  if (!PyUnicode_Check(address.ptr())) {
    quorvel::raise(PyExc_TypeError, std::string("an image address must be text, not ") +
                                        Py_TYPE(address.ptr())->tp_name);
  }
  int inline_image =
      PyUnicode_Tailmatch(address.ptr(), k.image_address_start, 0, PY_SSIZE_T_MAX, -1);
  if (inline_image < 0) throw py::error_already_set();
  // Web addresses are never fetched.
  if (inline_image == 1) embed_image(module, self, route, address);
}

// Everything done for one message; errors that no inner guard takes end the
// message and are reported by the caller.
void process_message(py::handle module, py::handle self, py::handle message) {
  const Names& k = names();
  Route route;
  py::object model_map, no_entry, entry, prefixes, content, parts, part;
  AbandonedAtThreadEnd held(route.name, route.text_model, route.image_model, route.text_prefix,
                            route.models, model_map, no_entry, entry, prefixes, content, parts,
                            part);
  route.name = lookup(message, k.model, Py_None);
  model_map = get_attr(self, k.model_map);
  no_entry = py::dict();
  entry = lookup(model_map, route.name, no_entry);
  route.text_model = lookup(entry, k.text, Py_None);
  route.image_model = lookup(entry, k.image, Py_None);
  prefixes = get_attr(self, k.text_prefixes);
  route.text_prefix = lookup(prefixes, route.name, k.default_text_prefix);
  if (route.text_model.is_none() && quorvel::truth(model_map)) {
    say(module, {"[yellow]Shift detection skipped for model ", Shown{route.name}, "[/yellow]"});
    return;
  }
  route.models = get_attr(self, k.embedding_models);

  content = lookup(message, k.content, Py_None);
  if (PyUnicode_Check(content.ptr())) {
    if (quorvel::truth(route.text_model)) {
      embed_text(module, self, route, content, "[red]Error computing text embedding:[/red] ",
                 true);
    }
    return;
  }
  if (!PyList_Check(content.ptr())) return;
  parts = steal(PyObject_GetIter(content.ptr()));
  while (PyObject* next = PyIter_Next(parts.ptr())) {
    part = steal(next);
    embed_part(module, self, route, part);
  }
  if (PyErr_Occurred()) throw py::error_already_set();
}

void mark_done(py::handle module, py::handle queue) {
  quorvel::catch_ordinary([&] { call_method(queue, names().task_done); },
                          [&](const py::error_already_set& error) {
                            report(module, {"[red]Error marking task as done:[/red] "}, error);
                          });
}

// The next message, or a null object after an empty poll or a reported error.
py::object take(py::handle module, py::handle self, py::object& queue) {
  const Names& k = names();
  return quorvel::catch_ordinary(
      [&]() -> py::object {
        queue = get_attr(self, k.live_messages_queue);
        PyObject* stack[] = {queue.ptr(), k.one_second};
        PyObject* message = PyObject_VectorcallMethod(
            k.get, stack, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, k.timeout_keyword);
        if (message != nullptr) return steal(message);
        if (!take_pending_error(module, k.empty)) throw py::error_already_set();
        return py::object();  // an empty poll
      },
      [&](const py::error_already_set& error) -> py::object {
        report(module, {"[red]Error getting message from queue:[/red] "}, error);
        // A queue that fails at once would otherwise be polled in a tight loop,
        // flooding the console and holding a core: wait out one poll time.
        wait_unless_stopped(std::chrono::seconds(1));
        return py::object();
      });
}

}  // namespace

void discard_queued(py::handle module, py::handle self) {
  const Names& k = names();
  for (;;) {
    py::object queue, item;
    AbandonedAtThreadEnd held(queue, item);
    quorvel::catch_ordinary(
        [&] {
          queue = get_attr(self, k.live_messages_queue);
          PyObject* stack[] = {queue.ptr()};
          PyObject* taken = PyObject_VectorcallMethod(
              k.get_nowait, stack, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
          if (taken != nullptr) {
            item = steal(taken);
          } else if (!take_pending_error(module, k.empty)) {
            throw py::error_already_set();
          }
        },
        [&](const py::error_already_set& error) {
          report(module, {"[red]Error getting message from queue:[/red] "}, error);
        });
    if (!item) return;
    mark_done(module, queue);
  }
}

void live_embedding_worker(py::handle module, py::handle self) {
  WatchedAtExit watched(module, self);
  while (!stop_requested()) {
    py::object queue, message;
    AbandonedAtThreadEnd held(queue, message);
    message = take(module, self, queue);
    if (!message) continue;
    if (stop_requested()) {  // taken after the stop: left unprocessed
      mark_done(module, queue);
      break;
    }
    try {
      quorvel::catch_ordinary([&] { process_message(module, self, message); },
                              [&](const py::error_already_set& error) {
                                report(module, {"[red]Error processing live message:[/red] "},
                                       error);
                              });
    } catch (const std::exception&) {
      // An interrupt or exit request ends the worker, after the message in
      // hand is marked done; the next request starts a new worker, unless
      // exit has begun: then no one takes what is left, so it is let go here.
      // Should the interpreter end the thread inside these calls, the error
      // being handled is let go of by its held copy rather than released.
      py::error_already_set ending = quorvel::python_error(std::current_exception());
      AbandonedAtThreadEnd held_ending(ending);
      mark_done(module, queue);
      if (stop_requested()) discard_queued(module, self);
      throw;
    }
    mark_done(module, queue);
  }
  discard_queued(module, self);
}

}  // namespace interceptor
