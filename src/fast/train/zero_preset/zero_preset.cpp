// The built-in DeepSpeed configuration preset.
#include <quorvel/core.hpp>

namespace py = pybind11;

namespace {

// ZeRO stage 1 with AdamW and a warm-up/decay schedule; "auto" values are
// filled in by whoever consumes the configuration.
constexpr const char* kZeroStage1 = R"json(
{
  "bf16": {
    "enabled": "auto"
  },
  "fp16": {
    "enabled": "auto",
    "loss_scale": 0,
    "loss_scale_window": 1000,
    "initial_scale_power": 16,
    "hysteresis": 2,
    "min_loss_scale": 1
  },
  "optimizer": {
    "type": "AdamW",
    "params": {
      "lr": "auto",
      "weight_decay": "auto",
      "torch_adam": true,
      "adam_w_mode": true
    }
  },
  "scheduler": {
    "type": "WarmupDecayLR",
    "params": {
      "warmup_min_lr": "auto",
      "warmup_max_lr": "auto",
      "warmup_num_steps": "auto",
      "total_num_steps": "auto"
    }
  },
  "zero_optimization": {
    "stage": 1,
    "allgather_partitions": true,
    "allgather_bucket_size": 2e8,
    "overlap_comm": true,
    "reduce_scatter": false,
    "reduce_bucket_size": "auto",
    "contiguous_gradients": true
  },
  "gradient_accumulation_steps": "auto",
  "gradient_clipping": "auto",
  "steps_per_print": 2000,
  "train_batch_size": "auto",
  "train_micro_batch_size_per_gpu": "auto",
  "wall_clock_breakdown": false
}
)json";

}  // namespace

// Parses the JSON text once, when the module is first imported, and stores the result as a plain
// Python dict. Every importer shares that one mutable dict, so code that fills in the "auto"
// strings in place changes the preset for the whole process; copy it deeply first.
QUORVEL_MODULE(zero_preset, m) {
  m.doc() = "DeepSpeed configuration presets.";
  py::object json = py::module_::import("json");
  // strip drops the newlines that the raw string literal has at both ends. json.loads then fixes
  // the Python types: 2e8 becomes the float 200000000.0, while 1000 stays an int.
  m.attr("zero_preset1") = json.attr("loads")(py::str(kZeroStage1).attr("strip")());
}
