// Reference embeddings of a chat dataset: text and image embedding matrices
// with the role code of every row, for the shift statistics to compare live
// traffic against.
#include <string>

#include <quorvel/core.hpp>

namespace py = pybind11;

namespace {
using namespace quorvel;

constexpr const char* kLoadDoc = R"(Load a sentence-transformers model.

model_name_or_path is a local model directory or a model hub identifier (text);
it is handed to SentenceTransformer as its only argument, and the constructor's
errors reach the caller unchanged.)";

constexpr const char* kComputeDoc = R"(Embed the text and images of a chat dataset.

Every row goes through preprocessor(row), whose record has `messages` (each with
`role.value` and `content`) and optionally `images`. Each message text is
embedded with text_prefix in front by the text model, each image by the image
model. Items are buffered until texts and images together reach
memory_batch_size, then embedded in slices of at most compute_batch_size; at
most max_samples vectors are kept per modality, and once both modalities have
that many the dataset is not read further.

Returns (text_matrix, image_matrix, text_roles, image_roles): NumPy matrices
with one row per kept item and plain lists of their role codes; a modality
with no kept item is None in both places. Role words that Role_2_Int lacks,
and every image, get the code of Role2Int.USER.)";

// A parameter is looked up by name, as in `a[kLoad("model_name_or_path")]`, and the same list
// defines the function at the end of the module. A renamed parameter therefore has to change here,
// in the function body and, when it has one, in its default.
constexpr ParamList kLoad("model_name_or_path");
constexpr ParamList kCompute("dataset", "preprocessor", "text_model_name", "image_model_name",
                             "text_prefix", "max_samples", "memory_batch_size",
                             "compute_batch_size");

// Interned names of the row loop; they live as long as the process.
struct Names {
  PyObject* messages = intern("messages");
  PyObject* role = intern("role");
  PyObject* value = intern("value");
  PyObject* content = intern("content");
  PyObject* images = intern("images");
  PyObject* encode = intern("encode");
  PyObject* empty = intern("");
  // A vectorcall takes its keyword names as a tuple, while the values stand in the argument array
  // after the positional ones. Both tuples are built once, so the loops need not build them for
  // each call.
  PyObject* show_progress_bar_keyword = PyTuple_Pack(1, intern("show_progress_bar"));
  PyObject* advance_keyword = PyTuple_Pack(1, intern("advance"));
  PyObject* one = PyLong_FromLong(1);
};

// Made on the first call and deliberately not destroyed: releasing Python references during static
// destruction could come after the interpreter has ended.
const Names& names() {
  static const Names* interned = new Names();
  return *interned;
}

void append(py::handle list, py::handle item) {
  if (PyList_Append(list.ptr(), item.ptr()) != 0) throw py::error_already_set();
}

// The result is a new list with its own references, so it stays valid whatever happens to the
// source list afterwards.
py::list slice(py::handle list, Py_ssize_t from, Py_ssize_t to) {
  PyObject* items = PyList_GetSlice(list.ptr(), from, to);
  if (items == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::list>(items);
}

// One modality: its model, what it has embedded so far and what waits in its buffer.
struct Modality {
  py::object model;
  py::list vectors;
  py::list roles;
  py::list buffer;
  py::list buffer_roles;
  // It may end above max_samples, because the last slice is counted whole while its surplus
  // vectors are cut. With max_samples 5 and slices of 2 it goes 2, 4, 6, and 5 vectors remain.
  long long collected = 0;  // items handed to encode
};

// A memory_batch_size of 1 or less is accepted: whatever a row buffers is then embedded right
// after that row.
struct Limits {
  long long max_samples;
  long long memory_batch_size;
  long long compute_batch_size;
};

// Embeds the modality's buffer in slices of compute_batch_size until the
// buffer is used up or max_samples vectors are kept. A modality that already
// has max_samples vectors embeds nothing more: its items would be cut anyway.
// The in-loop flush empties the buffer afterwards; the final one leaves it.
void flush(Modality& modality, const Limits& limits, bool in_loop) {
  const Names& k = names();
  if (modality.collected < limits.max_samples) {
    // A step of zero would leave the loop below standing still. The check runs when there is
    // something to embed, so a bad value raises after the models are loaded, and not at all if no
    // modality needs a flush.
    if (limits.compute_batch_size < 1) {
      raise(PyExc_ValueError, "compute_batch_size must be at least 1, got " +
                                  std::to_string(limits.compute_batch_size));
    }
    Py_ssize_t size = PyList_GET_SIZE(modality.buffer.ptr());
    // Capping the step at the buffer's size keeps the cast and the sum `from + step` in range even
    // for a huge batch size. Five items with a batch size of 2 give the slices 0-2, 2-4 and 4-5;
    // with a batch size of 100 they give the single slice 0-5.
    Py_ssize_t step = limits.compute_batch_size < size ? static_cast<Py_ssize_t>(limits.compute_batch_size) : size;
    for (Py_ssize_t from = 0; from < size; from += step) {
      Py_ssize_t to = from + step < size ? from + step : size;
      py::list items = slice(modality.buffer, from, to);
      // The receiver comes first, then the items, then the value of show_progress_bar. The count
      // of 2 passed below covers the receiver and the items but not the keyword's value.
      PyObject* arguments[] = {modality.model.ptr(), items.ptr(), Py_False};
      py::object encoded = steal(PyObject_VectorcallMethod(
          k.encode, arguments, 2, k.show_progress_bar_keyword));
      Py_ssize_t returned = 0;
      // Iterating a returned matrix yields its rows, so the list gains one entry per item. The
      // vectors are appended before their number is known; a mismatch raises below, and the
      // exception discards the whole result.
      for (py::handle vector : encoded) {
        append(modality.vectors, vector);
        ++returned;
      }
      // A model that returns another number of vectors would pair rows with the wrong roles.
      if (returned != to - from) {
        raise(PyExc_ValueError, "encode returned " + std::to_string(returned) + " vectors for " +
                                    std::to_string(to - from) + " items");
      }
      // List slice bounds are clamped to the length, so assigning at PY_SSIZE_T_MAX extends the
      // list at its end. Using the same `from` and `to` as for the items keeps roles[i] the role
      // of vectors[i].
      if (PyList_SetSlice(modality.roles.ptr(), PY_SSIZE_T_MAX, PY_SSIZE_T_MAX,
                          slice(modality.buffer_roles, from, to).ptr()) != 0) {
        throw py::error_already_set();
      }
      modality.collected += to - from;
      // Up to this point `collected` equals the number of vectors held, so `keep` is never beyond
      // the list's end. Both lists are cut at the same place to stay paired, and the rest of the
      // buffer is not embedded.
      if (modality.collected >= limits.max_samples) {
        auto keep = static_cast<Py_ssize_t>(limits.max_samples);
        if (PyList_SetSlice(modality.vectors.ptr(), keep, PY_SSIZE_T_MAX, nullptr) != 0 ||
            PyList_SetSlice(modality.roles.ptr(), keep, PY_SSIZE_T_MAX, nullptr) != 0) {
          throw py::error_already_set();
        }
        break;
      }
    }
  }
  // This also runs for a modality that is already full. Its items would otherwise pile up and keep
  // the buffered count above memory_batch_size, forcing a flush on every further row while the
  // other modality is still filling.
  if (in_loop) {
    modality.buffer = py::list();
    modality.buffer_roles = py::list();
  }
}

// The record's images, or a null object when it has none: an `images` that
// cannot be read counts as absent, and so does an empty or false value. A
// sized value is empty by its length, so that an array of images needs no
// truth value of its own; a true value without a length is refused.
py::object images_of(py::handle record) {
  py::object images = catch_ordinary([&] { return get_attr(record, names().images); },
                                     [](const py::error_already_set&) { return py::object(); });
  if (!images) return images;
  // None ends here, having no length and being false. An empty list has a length, passes this line
  // and is caught by the next one.
  if (!has_length(images) && !truth(images)) return py::object();
  if (py::len(images) == 0) return py::object();  // TypeError for a value without a length
  return images;
}

// Reads one chat record into the buffers.
void buffer_record(py::handle record, Modality& text, Modality& image, py::handle role_codes,
                   py::handle user_code, py::handle text_prefix) {
  const Names& k = names();
  // The whole row is buffered before the caller looks at the sizes, so a row with many messages
  // can take the buffers well past memory_batch_size.
  for (py::handle message : get_attr(record, k.messages)) {
    py::object word = get_attr(get_attr(message, k.role), k.value);
    py::object code;
    // A plain dict is read directly; any other mapping put in its place is asked through its own
    // `get`. Either way an unknown word yields user_code.
    if (PyDict_CheckExact(role_codes.ptr())) {
      PyObject* found = PyDict_GetItemWithError(role_codes.ptr(), word.ptr());
      // A null result means either a missing key or a failed lookup, such as an unhashable role
      // value; only the error indicator tells them apart. A found code is a borrowed reference,
      // hence the borrow below.
      if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
      code = py::reinterpret_borrow<py::object>(found != nullptr ? found : user_code.ptr());
    } else {
      code = role_codes.attr("get")(word, user_code);
    }
    // Formatting yields a str for content of other types too, which the concatenation needs
    // because it accepts nothing else. With the prefix "query: " the text "Hello" is buffered as
    // "query: Hello".
    py::object content = steal(PyObject_Format(get_attr(message, k.content).ptr(), k.empty));
    append(text.buffer, steal(PyUnicode_Concat(text_prefix.ptr(), content.ptr())));
    // One code goes in for each text, so both buffers have equal length; flush relies on that when
    // it slices them with the same bounds.
    append(text.buffer_roles, code);
  }
  py::object images = images_of(record);
  if (!images) return;
  for (py::handle picture : images) {
    append(image.buffer, picture);
    append(image.buffer_roles, user_code);
  }
}

// The class is read from the module at each call, so replacing the module's SentenceTransformer
// attribute takes effect on the next load.
py::object load_sentence_transformer(const py::module_& module, const Args& a) {
  py::handle name = a[kLoad("model_name_or_path")];
  expect_str(name, "model_name_or_path");
  return module.attr("SentenceTransformer")(name);
}

// The kept vectors are stacked into one array, a row each. With no vectors the result is None
// rather than an array without a second dimension.
py::object matrix(const py::module_& module, const Modality& modality) {
  if (PyList_GET_SIZE(modality.vectors.ptr()) == 0) return py::none();
  return module.attr("np").attr("array")(modality.vectors);
}

// Arguments are checked first, then both models are loaded, then rows are read into the two
// buffers, which flush moves into the kept vectors. What is still buffered after the last row is
// embedded before the matrices are built.
py::object compute_embeddings(const py::module_& module, const Args& a) {
  const Names& k = names();
  py::handle dataset = a[kCompute("dataset")];
  py::handle preprocessor = a[kCompute("preprocessor")];
  py::handle text_model_name = a[kCompute("text_model_name")];
  py::handle image_model_name = a[kCompute("image_model_name")];
  py::handle text_prefix = a[kCompute("text_prefix")];
  // A length is required besides iteration because the progress bar's total is taken from it.
  expect_sized_iterable(dataset, "dataset");
  expect_callable(preprocessor, "preprocessor");
  expect_str(text_model_name, "text_model_name");
  expect_str(image_model_name, "image_model_name");
  expect_str(text_prefix, "text_prefix");
  expect_int(a[kCompute("max_samples")], "max_samples");
  expect_int(a[kCompute("memory_batch_size")], "memory_batch_size");
  expect_int(a[kCompute("compute_batch_size")], "compute_batch_size");
  const Limits limits{saturated_int(a[kCompute("max_samples")]),
                      saturated_int(a[kCompute("memory_batch_size")]),
                      saturated_int(a[kCompute("compute_batch_size")])};
  // Rejected before the models are loaded, which is the costly step. Zero is allowed: flush then
  // embeds nothing and all four results are None.
  if (limits.max_samples < 0) {
    raise(PyExc_ValueError,
          "max_samples must not be negative, got " + std::to_string(limits.max_samples));
  }

  // Looked up on the module rather than called directly, so a replaced loader is used for both
  // models.
  py::object load = module.attr("load_sentence_transformer");
  Modality text;
  text.model = load(text_model_name);
  Modality image;
  image.model = load(image_model_name);

  py::object role_codes = module.attr("Role_2_Int");
  py::object user_code = module.attr("Role2Int").attr("USER").attr("value");
  py::object progress_type = module.attr("Progress");
  py::tuple columns = py::make_tuple(module.attr("SpinnerColumn")()) +
                      py::tuple(progress_type.attr("get_default_columns")()) +
                      py::make_tuple(module.attr("TimeElapsedColumn")());
  py::object progress = progress_type(*columns);

  with_context(progress, [&](py::handle) {
    py::object task = progress.attr("add_task")("Processing dataset",
                                                py::arg("total") = py::len(dataset));
    py::object update = progress.attr("update");
    // The empty first slot belongs to PY_VECTORCALL_ARGUMENTS_OFFSET: it lets the callee overwrite
    // the entry before the arguments for the time of the call, so that a bound method can put its
    // `self` there without copying the array.
    PyObject* advance[] = {nullptr, task.ptr(), k.one};
    for (py::handle row : dataset) {
      py::object record = preprocessor(row);
      buffer_record(record, text, image, role_codes, user_code, text_prefix);
      auto buffered = static_cast<long long>(PyList_GET_SIZE(text.buffer.ptr()) +
                                             PyList_GET_SIZE(image.buffer.ptr()));
      // The two buffers count together: with a limit of 32, 30 texts and 2 images flush both. A
      // buffer without items is skipped, so its model is not called.
      if (buffered >= limits.memory_batch_size) {
        if (PyList_GET_SIZE(text.buffer.ptr()) > 0) flush(text, limits, true);
        if (PyList_GET_SIZE(image.buffer.ptr()) > 0) flush(image, limits, true);
      }
      // The bar advances before the test for the end, so the row that completes the samples is
      // counted too.
      steal(PyObject_Vectorcall(update.ptr(), advance + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                k.advance_keyword));
      // Both modalities must be full. A dataset without images is therefore read to its end even
      // when the texts reached max_samples early, unless max_samples is 0, which stops after the
      // first row.
      if (text.collected >= limits.max_samples && image.collected >= limits.max_samples) break;
    }
  });

  // The rows since the last flush may have stayed below memory_batch_size; without these two calls
  // their items would be missing from the result.
  if (PyList_GET_SIZE(text.buffer.ptr()) > 0) flush(text, limits, false);
  if (PyList_GET_SIZE(image.buffer.ptr()) > 0) flush(image, limits, false);

  bool has_text = PyList_GET_SIZE(text.vectors.ptr()) > 0;
  bool has_images = PyList_GET_SIZE(image.vectors.ptr()) > 0;
  return py::make_tuple(matrix(module, text), matrix(module, image),
                        has_text ? py::object(text.roles) : py::none(),
                        has_images ? py::object(image.roles) : py::none());
}

}  // namespace

QUORVEL_MODULE(embeddings, m) {
  m.doc() = "Text and image embeddings of chat datasets, with role codes, for shift monitoring.";
  py::module_ logging = py::module_::import("logging");
  m.attr("np") = py::module_::import("numpy");
  py::object sentence_transformer = py::module_::import("sentence_transformers").attr("SentenceTransformer");
  // The functions read their collaborators from the module's attributes when they are called, so
  // these names must be set under exactly this spelling.
  m.attr("SentenceTransformer") = sentence_transformer;
  // The module that defines the model class, whose logger reports every model load.
  m.attr("logger") = py::module_::import(sentence_transformer.attr("__module__").cast<std::string>().c_str())
                         .attr("logger");
  py::module_ rich_progress = py::module_::import("rich.progress");
  m.attr("Progress") = rich_progress.attr("Progress");
  m.attr("SpinnerColumn") = rich_progress.attr("SpinnerColumn");
  m.attr("TimeElapsedColumn") = rich_progress.attr("TimeElapsedColumn");
  py::object roles = py::module_::import("quorvel_sdk.dto.model").attr("Role2Int");
  m.attr("Role2Int") = roles;

  // The keys are matched exactly. A word such as "tool" is not among them and gets the USER code
  // in buffer_record.
  py::dict role_codes;
  role_codes["system"] = roles.attr("SYSTEM").attr("value");
  role_codes["user"] = roles.attr("USER").attr("value");
  role_codes["assistant"] = roles.attr("ASSISTANT").attr("value");
  m.attr("Role_2_Int") = role_codes;

  // Messages below ERROR, such as the notice of each model load, are dropped. The levels on the
  // two package loggers further down also reach their child loggers that have no level of their
  // own.
  m.attr("logger").attr("setLevel")("ERROR");
  logging.attr("getLogger")("sentence_transformers").attr("setLevel")(logging.attr("ERROR"));
  logging.attr("getLogger")("transformers").attr("setLevel")(logging.attr("ERROR"));

  py::module_ module = m;
  quorvel::define_function(m, "load_sentence_transformer", kLoad.params(), kLoadDoc,
                           [module](const Args& a) { return load_sentence_transformer(module, a); });
  // With these defaults, 32 buffered texts are embedded in 16 calls of encode with 2 texts each.
  quorvel::define_function(
      m, "compute_embeddings",
      kCompute.params({{"text_model_name", py::str("intfloat/multilingual-e5-small")},
                       {"image_model_name", py::str("sentence-transformers/clip-ViT-B-32")},
                       {"text_prefix", py::str("query: ")},
                       {"max_samples", py::int_(2000)},
                       {"memory_batch_size", py::int_(32)},
                       {"compute_batch_size", py::int_(2)}}),
      kComputeDoc, [module](const Args& a) { return compute_embeddings(module, a); });
}
