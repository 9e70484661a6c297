// Adapter initialisation: candidate layers, layer scoring, rank estimation,
// the LoRA configuration and the run directory.
#include <quorvel/core.hpp>

namespace py = pybind11;

namespace {
using quorvel::Args;

// Matched as substrings of the dotted path, so "lm_head" excludes both "lm_head" and
// "model.lm_head".
constexpr const char* kExcludedLayers[] = {"embed_tokens", "lm_head"};

// Walks the module tree depth first and returns the dotted paths of Linear and Conv1d layers in
// the order of named_children(). A path is excluded when it contains a pattern anywhere.
py::object get_linear_module_paths(const py::module_& module, py::handle model,
                                   py::handle base_path, py::handle exclude_patterns) {
  quorvel::expect_str(base_path, "base_path");
  py::list paths;
  // None or an empty collection excludes nothing. A list becomes a set here, and the recursive
  // calls pass that set on. A bare string would be split into its characters, so callers must pass
  // a collection.
  py::set patterns = quorvel::truth(exclude_patterns) ? py::set(py::reinterpret_borrow<py::object>(exclude_patterns))
                                                       : py::set();
  py::object nn = module.attr("nn");
  py::object linear = nn.attr("Linear");
  py::object conv1d = nn.attr("Conv1d");
  // An empty base path marks the top level, where names get no leading dot: "model" first, then
  // "model.layers" one level down.
  bool at_root = py::len(base_path) == 0;
  for (py::handle pair : model.attr("named_children")()) {
    py::tuple name_and_child = py::tuple(py::reinterpret_borrow<py::object>(pair));
    if (name_and_child.size() != 2) {
      quorvel::raise(PyExc_ValueError, "named_children() must yield (name, module) pairs");
    }
    py::object name = name_and_child[0];
    py::object child = name_and_child[1];
    py::object current_path =
        at_root ? name : py::str(base_path) + py::str(".") + py::str(name);
    bool excluded = false;
    for (py::handle pattern : patterns) {
      // On a str this is Python's "in", a substring test. A pattern that is not a str raises a
      // TypeError, reported here as -1.
      int found = PySequence_Contains(current_path.ptr(), pattern.ptr());
      if (found < 0) throw py::error_already_set();
      if (found) {
        excluded = true;
        break;
      }
    }
    // Skipping before the recursion drops the whole subtree, not just this module.
    if (excluded) continue;
    // Subclasses of Linear and Conv1d count too. A match is a leaf of the walk: its own children
    // are not visited.
    if (py::isinstance(child, linear) || py::isinstance(child, conv1d)) {
      paths.append(current_path);
      continue;
    }
    // The recursion goes through the module attribute, so a replacement set from Python also
    // serves the nested levels.
    for (py::handle inner : module.attr("get_linear_module_paths")(child, current_path, patterns)) {
      paths.append(inner);
    }
  }
  return std::move(paths);
}

void cleanup_gpu_memory(const py::module_& module) {
  quorvel::free_gpu_memory(module.attr("gc"), module.attr("torch"));
}

// Calls the function by its Python name, not the C++ one above, so a replacement set on the module
// takes effect.
void free_gpu_memory_through(const py::module_& module) { module.attr("cleanup_gpu_memory")(); }

// Runs `body`, then `cleanup` however `body` ends. A failing clean-up never
// hides an error that `body` raised: that error goes on, the clean-up's is
// logged.
template <class Body, class Cleanup>
void run_with_cleanup(const py::module_& module, Body&& body, Cleanup&& cleanup) {
  try {
    body();
  } catch (...) {
    // The first error is stored before the clean-up runs, because the clean-up executes Python
    // code of its own and may raise as well.
    py::error_already_set pending = quorvel::python_error(std::current_exception());
    try {
      cleanup();
    } catch (...) {
      py::error_already_set secondary = quorvel::python_error(std::current_exception());
      quorvel::get_logger(module.attr("__name__").cast<std::string>())
          .attr("error")("Clean-up after a failed initialisation step also failed: %s",
                         secondary.value());
    }
    throw pending;
  }
  // Reached only when body succeeded. It lies outside the try block, so the clean-up runs once and
  // its own error goes to the caller.
  cleanup();
}

// Works like Python's "a, b, c = values", with the same ValueError texts, and accepts any
// iterable.
py::object unpack_three(py::handle values) {
  py::list items;
  for (py::handle item : values) {
    items.append(item);
    // Stopping at the fourth item means that a long or endless iterator is not read to its end.
    if (items.size() > 3) quorvel::raise(PyExc_ValueError, "too many values to unpack (expected 3)");
  }
  if (items.size() < 3) {
    quorvel::raise(PyExc_ValueError, "not enough values to unpack (expected 3, got " +
                                         std::to_string(items.size()) + ")");
  }
  return std::move(items);
}

// Python's "a < b" reduced to a bool; an error raised by the comparison is passed on.
py::object compare_less(py::handle a, py::handle b) {
  int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
  if (result < 0) throw py::error_already_set();
  return py::bool_(result == 1);
}

// max(min(n_test_samples, number of batches), 1), with the batch count read first.
py::object batch_count(py::handle batch_source, py::handle init_args) {
  // With 200 batches and n_test_samples 64 the result is 64, and with 10 batches it is 10. An
  // empty source or a request of 0 gives 1. A source without a length raises here.
  py::int_ length(py::len(batch_source));
  py::object requested = init_args.attr("n_test_samples");
  py::object bounded = quorvel::truth(compare_less(length, requested)) ? py::object(length) : requested;
  py::int_ one(1);
  return quorvel::truth(compare_less(bounded, one)) ? py::object(one) : bounded;
}

// The most sensitive share of the scored layers, at least one (none when
// nothing was scored), in ranked order; ties keep the score map's order.
py::list select_layers(py::handle args, py::handle scores) {
  // A fraction, not a number out of 100: 0.25 keeps a quarter, while 25 would exceed the number of
  // layers and keep them all.
  py::object share = args.attr("layer_selection_percentage");
  py::list score_tuples;
  for (py::handle item : scores.attr("items")()) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    score_tuples.append(py::make_tuple(pair[0], pair[1]["sensitivity"]));
  }
  py::object builtins = py::module_::import("builtins");
  // The key is the score alone, so paths are never compared with each other.
  py::object ranked = builtins.attr("sorted")(
      score_tuples, py::arg("key") = py::module_::import("operator").attr("itemgetter")(1),
      py::arg("reverse") = true);
  PyObject* product = PyNumber_Multiply(py::int_(score_tuples.size()).ptr(), share.ptr());
  if (product == nullptr) throw py::error_already_set();
  // int() cuts towards zero: 10 layers at 0.25 give 2.5 and so 2, while 3 layers at 0.1 give 0.3
  // and so 0, which the next step raises to 1.
  py::object count = builtins.attr("int")(py::reinterpret_steal<py::object>(product));
  if (quorvel::truth(compare_less(count, py::int_(1)))) count = py::int_(1);
  py::int_ available(score_tuples.size());
  // The cap must follow the lower bound. With nothing scored, the count goes from 0 to 1 and back
  // to 0, so the result is an empty list.
  if (quorvel::truth(compare_less(available, count))) count = available;
  py::list final_paths;
  // Both bounds have been applied, so the count lies between 0 and the number of scored layers and
  // fits size_t.
  size_t keep = count.cast<size_t>();
  size_t index = 0;
  for (py::handle pair : ranked) {
    if (index++ >= keep) break;
    final_paths.append(pair.cast<py::tuple>()[0]);
  }
  return final_paths;
}

// The dtype sets only the type used for computation; the weights themselves are stored as 4-bit
// nf4 with double quantisation.
py::object four_bit_config(const py::module_& module, py::handle dtype) {
  return module.attr("BitsAndBytesConfig")(
      py::arg("load_in_4bit") = true, py::arg("bnb_4bit_quant_type") = "nf4",
      py::arg("bnb_4bit_compute_dtype") = dtype, py::arg("bnb_4bit_use_double_quant") = true);
}

void write_json(const py::module_& module, const py::object& path, py::handle document) {
  py::object text = module.attr("json").attr("dumps")(document, py::arg("indent") = 4);
  quorvel::write_text_whole(path, text);
}

// Must run after the layers and the rank are settled: adapter.json is a dump of args, and
// initialize_adapter writes its choices into that same object.
void write_run_directory(const py::module_& module, const py::object& run_dir,
                         const py::object& console, py::handle args, py::handle train_args,
                         const py::object& scores, const py::list& final_paths,
                         const py::object& rank_scores, const py::object& model) {
  console.attr("print")("[bold cyan]Creating a fresh run environment...[/bold cyan]");
  py::object join = module.attr("os").attr("path").attr("join");
  py::object init_dir = join(run_dir, "init");
  py::object output_dir = join(run_dir, "output");
  py::object config_dir = join(output_dir, "_quorvel", "config");
  for (const py::object& directory : {init_dir, output_dir, config_dir}) {
    quorvel::make_directories(directory);
  }
  quorvel::write_text_whole(join(config_dir, "adapter.json"),
                            args.attr("model_dump_json")(py::arg("indent") = 4));
  quorvel::write_text_whole(join(config_dir, "train.json"),
                            train_args.attr("model_dump_json")(py::arg("indent") = 4));

  py::object layers_dir = join(output_dir, "_quorvel");
  quorvel::make_directories(layers_dir);
  // Calling dict() makes a shallow copy, so is_selected is added to the copy and the records in
  // scores stay as they were.
  py::object copy = py::module_::import("builtins").attr("dict");
  py::dict score_layer_info;
  for (py::handle item : scores.attr("items")()) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    py::dict record = copy(pair[1]);
    // Every scored layer is written, in the order of scores, and this flag tells the chosen ones
    // from the rest.
    record["is_selected"] = py::bool_(final_paths.contains(pair[0]));
    score_layer_info[pair[0]] = record;
  }
  py::object scores_dir = join(layers_dir, "scores");
  quorvel::make_directories(scores_dir);
  py::dict relevance;
  relevance["layers"] = score_layer_info;
  write_json(module, join(scores_dir, "layer_relevance.json"), relevance);
  write_json(module, join(scores_dir, "intrinsic_dims.json"), rank_scores);

  // The loader returns a wrapper, so the model to save is its "model" attribute. Its files go to
  // init, apart from the JSON files under output.
  model.attr("model").attr("save_pretrained")(init_dir);
}

// Runs one probe over the batches, then removes its hooks and frees GPU
// memory however the run ends. Returns what `read_result` gives.
py::object run_probe(const py::module_& module, const py::object& probe, const py::object& batches,
                     const py::object& num_samples, const char* read_result) {
  // Both probes must offer process_data and remove_hooks; read_result names the method that
  // differs, compute_scores for the scorer and estimate_rank for the estimator.
  py::object result;
  run_with_cleanup(
      module,
      [&] {
        probe.attr("process_data")(batches, py::arg("num_samples") = num_samples);
        // The result is read inside the body, while the hooks are still in place; the clean-up
        // then removes them so that the next probe on the same model starts without them.
        result = probe.attr(read_result)();
      },
      [&] {
        probe.attr("remove_hooks")();
        free_gpu_memory_through(module);
      });
  return result;
}

constexpr quorvel::ParamList kInitialize("args", "train_args", "init_args", "model_path",
                                          "dataset_path", "recipe_path", "run_id", "run_dir");
constexpr quorvel::ParamList kLinearPaths("model", "base_path", "exclude_patterns");

// Changes args in place: target_modules is set twice, and rank, alpha and rank_pattern are set
// when the rank is "auto". Big objects are set to None as soon as they are done with, because
// freeing GPU memory cannot reclaim what is still referenced.
py::object initialize_adapter(const py::module_& module, const Args& a) {
  py::handle args = a[kInitialize("args")];
  py::handle train_args = a[kInitialize("train_args")];
  py::handle init_args = a[kInitialize("init_args")];
  py::object model_path = py::reinterpret_borrow<py::object>(a[kInitialize("model_path")]);
  py::object dataset_path = py::reinterpret_borrow<py::object>(a[kInitialize("dataset_path")]);
  py::object recipe_path = py::reinterpret_borrow<py::object>(a[kInitialize("recipe_path")]);
  py::object run_id = py::reinterpret_borrow<py::object>(a[kInitialize("run_id")]);
  py::object run_dir = py::reinterpret_borrow<py::object>(a[kInitialize("run_dir")]);
  quorvel::expect_str(model_path, "model_path");
  quorvel::expect_str(dataset_path, "dataset_path");
  quorvel::expect_str(recipe_path, "recipe_path");
  quorvel::expect_optional_str(run_id, "run_id");
  quorvel::expect_optional_str(run_dir, "run_dir");
  // Without a run directory the work below would be thrown away at its end.
  if (run_dir.is_none()) {
    quorvel::raise(PyExc_TypeError, "initialize_adapter needs run_dir, the directory to write the run into");
  }

  py::object torch = module.attr("torch");
  py::object console = module.attr("Console")();
  py::object result;
  // Locals of the body are destroyed before the clean-up runs, on success and on error alike, so
  // the final memory release no longer finds these references in the way.
  run_with_cleanup(
      module,
      [&] {
        // Any dtype other than "fp16" or "bf16" stays at float32.
        py::object dtype = torch.attr("float32");
        if (py::object(train_args.attr("dtype")).equal(py::str("fp16"))) {
          dtype = torch.attr("float16");
        } else if (py::object(train_args.attr("dtype")).equal(py::str("bf16"))) {
          dtype = torch.attr("bfloat16");
        }

        console.attr("print")("[bold cyan]Detecting possible LoRA modules...[/bold cyan]");
        py::object empty_model = module.attr("load_empty_model")(model_path);
        py::list excluded;
        for (const char* pattern : kExcludedLayers) excluded.append(pattern);
        // base_path is left at its default "", so the walk starts at the root and the paths are
        // full module names.
        py::object linear_paths = module.attr("get_linear_module_paths")(
            empty_model, py::arg("exclude_patterns") = excluded);
        // A first value with every candidate layer; the ranked selection replaces it after
        // scoring.
        args.attr("target_modules") = linear_paths;
        empty_model = py::none();
        free_gpu_memory_through(module);
        // Checked before the real model is loaded, so an unsuitable model fails before the costly
        // steps.
        if (py::len(linear_paths) == 0) {
          quorvel::raise(PyExc_ValueError,
                         "no linear or Conv1d layer outside embed_tokens and lm_head in " +
                             model_path.cast<std::string>() + ": nothing to adapt");
        }

        // None loads the analysis model without quantisation; any other value selects the 4-bit
        // configuration.
        py::object bnb_config = train_args.attr("quantization_bits").is_none()
                                    ? py::object(py::none())
                                    : four_bit_config(module, dtype);
        py::object quant_model =
            module.attr("load_model")(model_path, py::arg("peft_config") = py::none(),
                                      py::arg("bnb_config") = bnb_config, py::arg("dtype") = dtype);

        console.attr("print")(
            "[bold green]Analyzing layer sensitivity based on training data...[/bold green]");
        // A model with a processor uses the tokenizer inside it; otherwise the model's own
        // tokenizer is taken.
        py::object tokenizer = quorvel::truth(quant_model.attr("processor"))
                                   ? quant_model.attr("processor").attr("tokenizer")
                                   : quant_model.attr("tokenizer");
        py::list loaded = unpack_three(module.attr("load_dataset")(
            dataset_path, tokenizer, recipe_path,
            py::arg("processor") = quant_model.attr("processor")));
        // With a batch size of 1, the number of batches equals the number of samples, so the limit
        // from batch_count counts samples. There is no shuffling, so both probes read the data in
        // the same order.
        py::object batches = module.attr("DataLoader")(loaded[0], py::arg("batch_size") = 1,
                                                       py::arg("collate_fn") = loaded[2]);
        // The loader keeps its own references to the dataset and the collate function, so the list
        // can be emptied here.
        loaded = py::list();
        tokenizer = py::none();
        py::object num_samples = batch_count(batches, init_args);

        py::object scorer = module.attr("LayerOutputSensitivity")(
            py::arg("model") = quant_model.attr("model"), py::arg("selected_layers") = linear_paths,
            py::arg("accum_dtype") = torch.attr("float16"));
        py::object scores = run_probe(module, scorer, batches, num_samples, "compute_scores");
        // The scorer was built on quant_model, and keeping it would keep that model alive past its
        // release below.
        scorer = py::none();

        py::list final_paths = select_layers(args, scores);
        args.attr("target_modules") = final_paths;

        // Rank estimation covers only the selected layers, so it has to follow select_layers. It
        // reuses the loaded model and the same batches.
        py::object rank_estimator = module.attr("EmpiricalRankEstimator4Bit")(
            py::arg("model") = quant_model.attr("model"), py::arg("selected_layers") = final_paths);
        py::object rank_scores = run_probe(module, rank_estimator, batches, num_samples, "estimate_rank");
        rank_estimator = py::none();
        batches = py::none();

        // Read even when args gives a fixed rank, so the estimator's result must always hold this
        // key.
        py::object recommended = rank_scores["recommended_rank"];
        if (py::object(args.attr("rank")).equal(py::str("auto"))) {
          args.attr("rank") = recommended;
          // Twice the rank: a recommended rank of 16 gives alpha 32, a LoRA scale of 32 / 16 = 2
          // for layers at that rank.
          args.attr("alpha") = py::object(rank_scores["recommended_rank"]) * py::int_(2);
          py::dict rank_pattern;
          py::object layers = rank_scores["layers"];
          for (py::handle path : layers) {
            // Gives each layer its own rank in place of the general one. Alpha stays shared, so
            // with alpha 32 a layer of rank 8 is scaled by 32 / 8 = 4.
            rank_pattern[path] = rank_scores["layers"][path]["recommended_rank"];
          }
          args.attr("rank_pattern") = rank_pattern;
        }
        // The analysis model goes before the final one is loaded, so that the two need not fit in
        // memory together.
        quant_model = py::none();
        free_gpu_memory_through(module);

        console.attr("print")("[bold cyan]Selected " + std::to_string(py::len(final_paths)) +
                              " layers for LoRA adaptation with rank " +
                              py::str(args.attr("rank")).cast<std::string>() + ".[/bold cyan]");

        // With init_lora_weights true, PEFT starts the B matrices at zero, so the new adapter
        // leaves the model's output unchanged until it is trained.
        py::object lora_config = module.attr("LoraConfig")(
            py::arg("r") = args.attr("rank"), py::arg("lora_alpha") = args.attr("alpha"),
            py::arg("lora_dropout") = args.attr("dropout"), py::arg("target_modules") = final_paths,
            py::arg("init_lora_weights") = true, py::arg("rank_pattern") = args.attr("rank_pattern"));
        // This load uses the 4-bit configuration whatever quantization_bits says, unlike the
        // analysis load above.
        py::object model =
            module.attr("load_model")(model_path, lora_config, four_bit_config(module, dtype), dtype);

        write_run_directory(module, run_dir, console, args, train_args, scores, final_paths,
                            rank_scores, model);
        model = py::none();
        // The pair goes back as it was passed in, so run_id may be None. It is set only after the
        // directory has been written in full.
        result = py::make_tuple(run_id, run_dir);
      },
      [&] { free_gpu_memory_through(module); });
  return result;
}

}  // namespace

QUORVEL_MODULE(initialize, m) {
  m.doc() = "Adapter initialisation: choose the adapter's layers and rank, write the run directory.";
  // The functions above fetch these names from the module at call time, so each attribute must
  // keep its name, and one replaced from Python takes effect on the next call. A package that
  // cannot be imported makes the import of this module fail.
  m.attr("os") = py::module_::import("os");
  m.attr("json") = py::module_::import("json");
  py::module_ torch = py::module_::import("torch");
  m.attr("torch") = torch;
  py::module_ typing = py::module_::import("typing");
  for (const char* name : {"List", "Set", "Union"}) m.attr(name) = typing.attr(name);
  m.attr("nn") = torch.attr("nn");
  m.attr("DataLoader") = py::module_::import("torch.utils.data").attr("DataLoader");
  m.attr("BitsAndBytesConfig") = py::module_::import("transformers").attr("BitsAndBytesConfig");
  m.attr("LoraConfig") = py::module_::import("peft").attr("LoraConfig");
  m.attr("modeling_utils") = py::module_::import("transformers.modeling_utils");
  m.attr("Console") = py::module_::import("rich.console").attr("Console");
  py::module_ records = py::module_::import("quorvel_sdk.dto.adapter");
  for (const char* name : {"TrainArgs", "AdapterArgs", "InitArgs"}) m.attr(name) = records.attr(name);
  py::module_ loaders = py::module_::import("quorvel_sdk.utils.model");
  m.attr("load_empty_model") = loaders.attr("load_empty_model");
  m.attr("load_model") = loaders.attr("load_model");
  m.attr("load_dataset") = py::module_::import("quorvel_sdk.fast.train.dataset").attr("load_dataset");
  m.attr("EmpiricalRankEstimator4Bit") =
      py::module_::import("quorvel_sdk.fast.train.rank.intrinsic_dim").attr("EmpiricalRankEstimator4Bit");
  m.attr("LayerOutputSensitivity") =
      py::module_::import("quorvel_sdk.fast.train.layer_scorer.activation").attr("LayerOutputSensitivity");
  m.attr("gc") = py::module_::import("gc");

  py::module_ module = m;
  // The C++ code calls this function and get_linear_module_paths by these Python names, so a
  // rename here must be made there too.
  quorvel::define_function(m, "cleanup_gpu_memory", {}, "Utility function to clean up GPU memory.",
                           [module](const Args&) { cleanup_gpu_memory(module); });
  // Called without patterns, the function excludes nothing; the embedding and head layers are left
  // out only because initialize_adapter passes them.
  quorvel::define_function(
      m, "get_linear_module_paths",
      kLinearPaths.params({{"base_path", py::str("")}, {"exclude_patterns", py::none()}}),
      "Retrieves linear/conv1d submodules from the given model.",
      [module](const Args& a) {
        return get_linear_module_paths(module, a[kLinearPaths("model")], a[kLinearPaths("base_path")],
                                       a[kLinearPaths("exclude_patterns")]);
      });
  // run_dir defaults to None, but the call then raises a TypeError, so callers have to give it.
  quorvel::define_function(
      m, "initialize_adapter",
      kInitialize.params({{"run_id", py::none()}, {"run_dir", py::none()}}),
      "High-level API to set up an adapter for your model with minimal fuss.",
      [module](const Args& a) { return initialize_adapter(module, a); });
}
