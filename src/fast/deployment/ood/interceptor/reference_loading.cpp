// init_models: each recipe's shift-detection configuration, its training and
// test reference embeddings, and every embedding model they name (each once).
#include "handler_support.hpp"

namespace interceptor {
namespace {
using quorvel::get_attr;
using quorvel::set_attr;
using quorvel::steal;

constexpr const char* kTaskDescription = "[green]Configuring shift detection...";
constexpr const char* kDefaultTextPrefix = "query: ";

// What init_models builds; installed on the handler only when the call completes.
struct Built {
  py::dict models;      // embedding model name -> loaded model
  py::dict references;  // served model name -> modality -> train, train_roles, test
  py::dict model_map;   // served model name -> {"text": name, "image": name}
  py::dict prefixes;    // served model name -> text prefix
};

struct RecipeConfig {
  py::object text_model;
  py::object image_model;
  py::object text_prefix;
};

py::object join_path(py::handle module, py::handle directory, std::initializer_list<const char*> parts) {
  py::object join = module.attr("os").attr("path").attr("join");
  py::list arguments;
  arguments.append(directory);
  for (const char* part : parts) arguments.append(py::str(part));
  return join(*py::tuple(arguments));
}

// The configuration's embedding section; the file is read as UTF-8.
RecipeConfig read_config(py::handle module, py::handle path) {
  py::object file = py::module_::import("io").attr("open")(path, py::arg("encoding") = "utf-8");
  py::object document;
  quorvel::with_context(file, [&](py::handle opened) {
    document = module.attr("json").attr("load")(opened);
  });
  py::object section = document["embeddings"];
  RecipeConfig config;
  config.text_model = section["text_model_name"];
  config.image_model = section["image_model_name"];
  config.text_prefix = section.attr("get")("text_prefix", kDefaultTextPrefix);
  return config;
}

// Archives are loaded without pickles: a reference file cannot run code.
py::object load_archive(py::handle module, py::handle path) {
  return module.attr("np").attr("load")(path, py::arg("allow_pickle") = false);
}

void close_quietly(py::handle archive) {
  if (!archive) return;
  quorvel::catch_ordinary([&] { archive.attr("close")(); }, [](const py::error_already_set&) {});
}

// The loaded model of that name, constructed (with the ONNX backend) the first
// time the call needs it.
void ensure_model(py::handle module, Built& built, py::handle name) {
  if (contains(built.models, name)) return;
  built.models[name] = module.attr("SentenceTransformer")(name, py::arg("backend") = "onnx");
}

py::dict reference(py::handle train, py::handle train_roles, py::handle test) {
  py::dict entry;
  entry["train"] = train;
  entry["train_roles"] = train_roles;
  entry["test"] = test;
  return entry;
}

// Loads one recipe into `built`. Returns whether one of its models is loaded:
// only then does the served model get a model-map entry and a text prefix.
bool load_modalities(py::handle module, Built& built, py::handle served_name,
                     const RecipeConfig& config, py::handle train, py::handle test) {
  bool model_ready = false;
  py::dict entry;
  built.references[served_name] = entry;
  if (contains(train, py::str("text_embeddings"))) {
    quorvel::catch_ordinary(
        [&] {
          py::object matrix = train["text_embeddings"];
          py::object roles = train["text_roles"];
          ensure_model(module, built, config.text_model);
          model_ready = true;
          entry["text"] = reference(matrix, roles, test["text_embeddings"]);
        },
        [&](const py::error_already_set& error) {
          report(module,
                 {"[red]Error processing text embeddings for ", Shown{served_name}, ":[/red] "},
                 error);
        });
  }
  // A null image model name means the recipe has no image modality.
  if (!config.image_model.is_none() && contains(train, py::str("image_embeddings"))) {
    quorvel::catch_ordinary(
        [&] {
          py::object matrix = train["image_embeddings"];
          ensure_model(module, built, config.image_model);
          model_ready = true;
          py::object roles = train["image_roles"];
          entry["image"] = reference(matrix, roles, test["image_embeddings"]);
        },
        [&](const py::error_already_set& error) {
          report(module,
                 {"[red]Error processing image embeddings for ", Shown{served_name}, ":[/red] "},
                 error);
        });
  }
  return model_ready;
}

void load_recipe(py::handle module, Built& built, py::handle progress, py::handle task,
                 py::handle served_name, py::handle directory) {
  py::object train_path =
      join_path(module, directory, {"data", "distribution", "train", "embeddings.npz"});
  py::object test_path =
      join_path(module, directory, {"data", "distribution", "test", "embeddings.npz"});
  py::object config_path = join_path(module, directory, {"data", "distribution", "test_config.json"});

  RecipeConfig config;
  bool configured = quorvel::catch_ordinary(
      [&] {
        config = read_config(module, config_path);
        return true;
      },
      [&](const py::error_already_set& error) {
        report(module, {"[red]Error loading config for ", Shown{served_name}, ":[/red] "}, error);
        return false;
      });
  if (!configured) return;

  py::object train;
  py::object test;
  bool loaded = quorvel::catch_ordinary(
      [&] {
        train = load_archive(module, train_path);
        test = load_archive(module, test_path);
        return true;
      },
      [&](const py::error_already_set& error) {
        close_quietly(train);
        report(module, {"[red]Error loading embeddings for ", Shown{served_name}, ":[/red] "},
               error);
        return false;
      });
  if (!loaded) return;

  bool model_ready = false;
  try {
    model_ready = load_modalities(module, built, served_name, config, train, test);
    progress.attr("update")(task, py::arg("advance") = 1);
  } catch (...) {
    close_quietly(train);
    close_quietly(test);
    throw;
  }
  close_quietly(train);
  close_quietly(test);
  if (!model_ready) return;
  py::dict names_of_models;
  names_of_models["text"] = config.text_model;
  names_of_models["image"] = config.image_model;
  built.model_map[served_name] = names_of_models;
  built.prefixes[served_name] = config.text_prefix;
}

}  // namespace

void init_models(py::handle module, py::handle self, py::handle recipe_paths) {
  quorvel::catch_ordinary(
      [&] {
        Built built;
        py::object progress = module.attr("Progress")();
        quorvel::with_context(progress, [&](py::handle) {
          Py_ssize_t total = py::len(recipe_paths.attr("keys")());
          py::object task =
              progress.attr("add_task")(kTaskDescription, py::arg("total") = total);
          py::object served_names = steal(PyObject_GetIter(recipe_paths.ptr()));
          while (PyObject* next = PyIter_Next(served_names.ptr())) {
            py::object served_name = steal(next);
            py::object directory = steal(PyObject_GetItem(recipe_paths.ptr(), served_name.ptr()));
            load_recipe(module, built, progress, task, served_name, directory);
          }
          if (PyErr_Occurred()) throw py::error_already_set();
        });
        // Under the store lock, so a store under way never sees the next-slot
        // map replaced halfway.
        with_lock(get_attr(self, names().embedding_lock), [&] {
          set_attr(self, names().embedding_models, built.models);
          set_attr(self, names().train_test_embeddings, built.references);
          set_attr(self, names().model_map, built.model_map);
          set_attr(self, names().text_prefixes, built.prefixes);
          set_attr(self, names().embedding_indices, py::dict());
        });
      },
      [&](const py::error_already_set& error) {
        report(module, {"[red]Error initializing models:[/red] "}, error);
      });
}

}  // namespace interceptor
