// Reads a recipe's preprocessor definition and loads a dataset by path.
#include <quorvel/core.hpp>

namespace py = pybind11;

namespace {
using quorvel::Args;

// The whole text of a file, read as UTF-8; the file is closed on every path.
py::object read_text(const py::module_& module, const py::object& path) {
  // The encoding is given explicitly because the default for text files can depend on the locale.
  py::object file = module.attr("open")(path, "r", py::arg("encoding") = "utf-8");
  py::object text;
  // `text` is declared outside the callback so that what was read survives the closing of the
  // file.
  quorvel::with_context(file, [&](py::object entered) { text = entered.attr("read")(); });
  return text;
}

// The preprocessor's function name: a recipe is code, so only a plain
// identifier is handed on to be looked up in it.
py::object function_name(const py::object& meta) {
  // A definition without this key raises KeyError here.
  py::object name = meta["fn_name"];
  // Tests for exactly str, so the isidentifier and repr used below are str's own. A JSON null is
  // refused with "must be text, not NoneType".
  if (!PyUnicode_CheckExact(name.ptr())) {
    quorvel::raise(PyExc_TypeError, std::string("preprocessor meta file: \"fn_name\" must be text, not ") +
                                        Py_TYPE(name.ptr())->tp_name);
  }
  // "build_rows" passes, while "", "a.b" and "f()" raise. Keywords such as "class" also count as
  // identifiers here.
  if (!quorvel::truth(name.attr("isidentifier")())) {
    quorvel::raise(PyExc_ValueError, "preprocessor meta file: \"fn_name\" " +
                                         py::repr(name).cast<std::string>() +
                                         " is not a Python identifier");
  }
  return name;
}

// Both recipe files are read and the metadata is parsed before any function is built, so a missing
// file or malformed JSON ends the call early.
void get_data_loaders(const py::module_& module, py::handle dataset_path, py::handle recipe_path) {
  py::object join = module.attr("os").attr("path").attr("join");
  py::object source_path = join(recipe_path, "preprocessor", "code.py");
  py::object meta_path = join(recipe_path, "preprocessor", "meta.json");

  py::object source = read_text(module, source_path);
  py::object meta = module.attr("json").attr("loads")(read_text(module, meta_path));
  // function_name is evaluated as an argument, so a bad name raises before load_code_from_string
  // is entered.
  module.attr("load_code_from_string")(py::arg("source_code") = source,
                                       py::arg("function_name") = function_name(meta));
  // Comes last, so a recipe that fails to build costs no dataset loading.
  module.attr("load_dataset")(dataset_path);
}

// The same list supplies the registered parameters and the names by which the lambda below picks
// its arguments; a renamed parameter has to change in both places.
constexpr quorvel::ParamList kGetDataLoaders("dataset_path", "recipe_path");

}  // namespace

QUORVEL_MODULE(batch_feed, m) {
  m.doc() = "Recipe preprocessor and dataset reader.";
  m.attr("os") = py::module_::import("os");
  m.attr("json") = py::module_::import("json");
  // io.open is the same function as Python's built-in open; read_text fetches it from the module
  // at each call.
  m.attr("open") = py::module_::import("io").attr("open");
  m.attr("load_code_from_string") =
      py::module_::import("quorvel_sdk.fast.inspect").attr("load_code_from_string");
  m.attr("load_dataset") = py::module_::import("datasets").attr("load_dataset");

  // Captured by value below, so the registered function keeps its own reference to the module
  // after this initializer returns.
  py::module_ module = m;
  quorvel::define_function(
      m, "get_data_loaders", kGetDataLoaders.params(),
      "Build the recipe's preprocessing function and load the dataset.\n\n"
      "Reads <recipe_path>/preprocessor/code.py and the function name under \"fn_name\" in\n"
      "<recipe_path>/preprocessor/meta.json, builds the function with load_code_from_string\n"
      "and loads the dataset with datasets.load_dataset(dataset_path). Returns None; the\n"
      "first error reaches the caller unchanged.",
      [module](const Args& a) {
        get_data_loaders(module, a[kGetDataLoaders("dataset_path")],
                         a[kGetDataLoaders("recipe_path")]);
      });
}
