// Exposes the shared core to the tests.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <quorvel/core.hpp>
#include <quorvel/parallel.hpp>
#include <quorvel/tensor_memory.hpp>

namespace py = pybind11;
using quorvel::Args;
using quorvel::Param;

namespace {

// A gate that native code waits at without the GIL and another thread opens.
struct Gate {
  // Guards open; both the waiter and the opener hold it while they touch the flag.
  std::mutex mutex;
  std::condition_variable opened;
  // The state lives here and not in the condition variable, so an opening that comes before anyone
  // waits is kept for the next waiter.
  bool open = false;
};

// The gate is allocated once and never deleted, so no destructor runs at process exit while a
// thread may still be waiting on it. Initialisation of the local static is thread-safe.
Gate& gate() {
  static Gate* instance = new Gate();
  return *instance;
}

// Calling one of these lists with a parameter name gives the index into Args, so the lambdas below
// need not count positions. Starred entries are looked up without their stars, as in
// kCollect("args").
constexpr quorvel::ParamList kWorkerInit("self", "label");
constexpr quorvel::ParamList kWorkerValue("self", "value");
constexpr quorvel::ParamList kCollect("self", "*args", "flag", "**kwargs");
constexpr quorvel::ParamList kKeywordOnly("self", "*", "flag");
constexpr quorvel::ParamList kTensorValues("torch", "tensor", "expected");

// A class built through the core on top of `base`: its `run` reaches `step`
// through the instance, so a Python subclass's override is the one used.
py::object make_worker_class(py::module_ m, py::tuple bases) {
  return quorvel::ClassBuilder(m, "Worker", "A worker defined in C++.", bases)
      .method("__init__", kWorkerInit.params({{"label", py::str("plain")}}), nullptr,
              [](const Args& a) { a[kWorkerInit("self")].attr("label") = a[kWorkerInit("label")]; })
      .method("step", kWorkerValue.params(), "One step.",
              [](const Args& a) {
                return py::int_(a[kWorkerValue("value")].cast<long long>() + 1);
              })
      .method("run", kWorkerValue.params(), "Runs step through the instance.",
              [](const Args& a) {
                // The attribute lookup on the instance is what honours overrides: run(3) gives 4
                // with the step above, or whatever a subclass's step returns for 3.
                return a[kWorkerValue("self")].attr("step")(a[kWorkerValue("value")]);
              })
      .method("collect", kCollect.params({{"flag", py::bool_(false)}}),
              "Echoes how the arguments were bound.",
              [](const Args& a) {
                // For example, collect(1, 2, x=3) returns ((1, 2), False, {"x": 3}).
                return py::make_tuple(a[kCollect("args")], a[kCollect("flag")],
                                      a[kCollect("kwargs")]);
              })
      .method("only_by_keyword", kKeywordOnly.params(), "Echoes a keyword-only argument.",
              [](const Args& a) {
                // Takes a new reference, so the returned object owns its share independently of
                // the argument.
                return py::reinterpret_borrow<py::object>(a[kKeywordOnly("flag")]);
              })
      .class_method("create", {"cls", "label"}, "Makes an instance of the class it is called on.",
                    [](const Args& a) { return a[0](a[1]); })
      .static_method("double", {"value"}, "Twice the value.",
                     [](const Args& a) { return py::int_(a[0].cast<long long>() * 2); })
      .property("shout", "The label in capitals.",
                [](const Args& a) { return a[0].attr("label").attr("upper")(); })
      .property("length", nullptr, [](const Args& a) { return py::int_(py::len(a[0].attr("label"))); })
      .finish();
}

// What one parallel region did: how often each index ran, and on how many
// distinct threads (kernel thread ids, which are not reused soon after a
// thread ends, unlike std::thread ids).
struct RegionRecord {
  // Indexed by region index; a 1 in each place means that each index ran exactly once.
  std::vector<int> runs;
  std::set<size_t> threads;
  std::string error;  // what the region raised, if anything
};

// Runs a region of `count` indices; index `failing` throws, and with `inner`
// above zero every index runs a region of its own with that many indices.
RegionRecord run_region(size_t count, long long failing, size_t inner) {
  // Sized once here and never resized, because atomics can be neither copied nor moved. The
  // elements start at zero.
  std::vector<std::atomic<int>> runs(count);
  std::mutex mutex;
  RegionRecord record;
  // Captures locals of run_region by reference, so no call of it may outlive the region. It runs
  // without the GIL and must not touch Python objects.
  auto work = [&](size_t index) {
    {
      // The set is not thread-safe, hence the lock. Its scope ends before the nested region
      // starts, so outer indices do not wait for each other's inner work.
      std::lock_guard<std::mutex> lock(mutex);
      record.threads.insert(static_cast<size_t>(gettid()));
    }
    if (inner > 0) {
      // Each outer index has its own counters, so nested regions running at the same time cannot
      // mix their counts.
      std::vector<std::atomic<int>> inner_runs(inner);
      quorvel::run_in_parallel(inner, [&](size_t j) { inner_runs[j] += 1; });
      for (auto& ran : inner_runs) {
        if (ran != 1) throw std::runtime_error("an inner index did not run exactly once");
      }
    }
    // Counted before the deliberate throw, so the failing index still shows as run: with failing
    // 2, runs[2] is 1 and the message is "index 2 failed".
    runs[index] += 1;
    if (static_cast<long long>(index) == failing) {
      throw std::runtime_error("index " + std::to_string(index) + " failed");
    }
  };
  // The error is caught inside the callback and kept as plain text, which needs no GIL. The caller
  // gets a record in every such case, not an exception.
  quorvel::without_gil([&] {
    try {
      quorvel::run_in_parallel(count, work);
    } catch (const std::exception& error) {
      record.error = error.what();
    }
  });
  for (auto& ran : runs) record.runs.push_back(ran.load());
  return record;
}

}  // namespace

QUORVEL_MODULE(core_probe, m) {
  // m is captured by value because the lambda is called long after this module body has returned.
  quorvel::define_function(m, "make_worker_class", {"bases"}, nullptr, [m](const Args& a) {
    return make_worker_class(m, a[0].cast<py::tuple>());
  });

  quorvel::define_function(m, "check", {"kind", "value", {"parameter", py::str("value")}}, nullptr,
                           [](const Args& a) -> py::object {
    std::string kind = a[0].cast<std::string>();
    std::string name = a[2].cast<std::string>();
    // Points into name, which must stay alive and unchanged until the checks are done.
    const char* p = name.c_str();
    // The expect_ branches return None when the value passes, while "float" and "switch" return
    // the converted value so that a test can compare it.
    if (kind == "int") quorvel::expect_int(a[1], p);
    else if (kind == "str") quorvel::expect_str(a[1], p);
    else if (kind == "list") quorvel::expect_list(a[1], p);
    else if (kind == "dict") quorvel::expect_dict(a[1], p);
    else if (kind == "optional int") quorvel::expect_optional_int(a[1], p);
    else if (kind == "optional str") quorvel::expect_optional_str(a[1], p);
    else if (kind == "optional list") quorvel::expect_optional_list(a[1], p);
    else if (kind == "optional dict") quorvel::expect_optional_dict(a[1], p);
    else if (kind == "optional float") quorvel::expect_optional_float(a[1], p);
    else if (kind == "float") return py::float_(quorvel::as_float(a[1], p));
    else if (kind == "switch") return py::bool_(quorvel::truth(a[1]));
    else quorvel::raise(PyExc_ValueError, "unknown kind " + kind);
    return py::none();
  });

  // Calls `function`; an ordinary error comes back as ("caught", error),
  // or is re-raised when `reraise` is true.
  quorvel::define_function(m, "guarded", {"function", {"reraise", py::bool_(false)}}, nullptr,
                           [](const Args& a) {
    // Evaluated before catch_ordinary, so an error from the truth test itself propagates and is
    // not reported as coming from function.
    bool reraise = quorvel::truth(a[1]);
    return quorvel::catch_ordinary(
        [&]() -> py::object { return py::make_tuple("returned", a[0]()); },
        [&](py::error_already_set& error) -> py::object {
          if (reraise) throw error;
          return py::make_tuple("caught", error.value());
        });
  });

  quorvel::define_function(m, "native_failure", {"kind"}, nullptr, [](const Args& a) {
    // The handler takes a Python error, so the C++ exceptions thrown here reach it only after the
    // core has translated them. A kind other than "range" or "argument" gives the runtime_error.
    return quorvel::catch_ordinary(
        [&]() -> py::object {
          std::string kind = a[0].cast<std::string>();
          if (kind == "range") throw std::out_of_range("index past the end");
          if (kind == "argument") throw std::invalid_argument("bad value");
          throw std::runtime_error("native trouble");
        },
        [](py::error_already_set& error) -> py::object { return error.value(); });
  });

  // `with manager as entered: body(entered)`; returns whether the body finished.
  quorvel::define_function(m, "within", {"manager", "body"}, nullptr, [](const Args& a) {
    py::handle body = a[1];
    // What body returns is dropped; only whether it finished comes back.
    return py::bool_(quorvel::with_context(a[0], [&](py::object entered) { body(entered); }));
  });

  quorvel::define_function(
      m, "write_whole", {"path", "data", {"replace_link", py::bool_(false)}}, nullptr,
      [](const Args& a) {
        // The cast accepts bytes, copied as they are, or str, encoded as UTF-8.
        std::string data = a[1].cast<std::string>();
        quorvel::write_file_whole(quorvel::file_system_path(a[0]), data,
                                  quorvel::truth(a[2]) ? quorvel::AtLink::kReplace
                                                       : quorvel::AtLink::kWriteThrough);
      });

  quorvel::define_function(m, "write_text", {"path", "text"}, nullptr,
                           [](const Args& a) { quorvel::write_text_whole(a[0], a[1]); });

  quorvel::define_function(m, "free_gpu_memory", {"gc_module", "torch_module"}, nullptr,
                           [](const Args& a) { quorvel::free_gpu_memory(a[0], a[1]); });

  // Waits without the GIL until open_gate() is called; false on time-out.
  quorvel::define_function(m, "wait_at_gate", {"seconds"}, nullptr, [](const Args& a) {
    // Converted while the GIL is still held, since this reads a Python object.
    double seconds = quorvel::as_float(a[0], "seconds");
    // The opener is Python code and needs the GIL to call open_gate, so waiting with it held would
    // block the opener until the time-out.
    bool opened = quorvel::without_gil([seconds] {
      std::unique_lock<std::mutex> lock(gate().mutex);
      // The predicate filters out spurious wake-ups and lets a gate that is already open pass at
      // once, even with zero seconds. On time-out the result is the flag's last value.
      bool result = gate().opened.wait_for(lock, std::chrono::duration<double>(seconds),
                                           [] { return gate().open; });
      // Closes the gate again under the same lock, so one opening lets one waiter through: if two
      // are woken, the second finds the flag false and goes on waiting. After a time-out the flag
      // is already false.
      gate().open = false;
      return result;
    });
    return py::bool_(opened);
  });

  quorvel::define_function(
      m, "parallel_region", {"count", {"failing", py::int_(-1)}, {"inner", py::int_(0)}}, nullptr,
      [](const Args& a) {
        // count and inner are unsigned, so a negative number fails in the cast; failing is signed
        // so that its default of -1 matches no index. The Python containers are built only after
        // the region has ended and the GIL is held again.
        RegionRecord record = run_region(a[0].cast<size_t>(), a[1].cast<long long>(),
                                         a[2].cast<size_t>());
        py::list runs;
        for (int ran : record.runs) runs.append(py::int_(ran));
        py::set threads;
        for (size_t thread : record.threads) threads.add(py::int_(thread));
        // The cast to py::object gives both branches a common type, as none and str do not convert
        // to each other.
        py::object error = record.error.empty() ? py::object(py::none()) : py::str(record.error);
        return py::make_tuple(runs, threads, error);
      });

  // The elements of a tensor as the core reads them from its memory, or None
  // when the core leaves the tensor to torch.
  quorvel::define_function(m, "tensor_values", kTensorValues.params(), nullptr,
                           [](const Args& a) -> py::object {
    auto values = quorvel::host_doubles(a[kTensorValues("torch")], a[kTensorValues("tensor")],
                                        a[kTensorValues("expected")].cast<int64_t>());
    // None is kept apart from an empty tensor, which gives an empty list.
    if (!values) return py::none();
    py::list elements;
    for (double value : *values) elements.append(py::float_(value));
    return std::move(elements);
  });

  quorvel::define_function(m, "open_gate", {}, nullptr, [](const Args&) {
    {
      // Setting the flag under the mutex keeps a waiter from missing it between testing the
      // predicate and going to sleep.
      std::lock_guard<std::mutex> lock(gate().mutex);
      gate().open = true;
    }
    // Notified after the lock is released, so a woken waiter does not run straight into a held
    // mutex.
    gate().opened.notify_all();
  });

  // Catches an ordinary error, prints its traceback and returns it.
  quorvel::define_function(m, "report", {"function"}, nullptr, [](const Args& a) {
    return quorvel::catch_ordinary([&]() -> py::object { return a[0](); },
                                   [](py::error_already_set& error) -> py::object {
                                     quorvel::print_traceback(error);
                                     return error.value();
                                   });
  });

  // The same for an error raised by native code, which has no traceback yet.
  quorvel::define_function(m, "report_native_error", {}, nullptr, [](const Args&) {
    // attr is lazy: the lookup happens when the accessor is converted to py::object on return, and
    // None has no such attribute, so an AttributeError is raised without any Python frame.
    return quorvel::catch_ordinary([]() -> py::object { return py::none().attr("missing"); },
                                   [](py::error_already_set& error) -> py::object {
                                     quorvel::print_traceback(error);
                                     return py::str(quorvel::error_text(error));
                                   });
  });

  quorvel::define_function(m, "logger", {"name"}, nullptr,
                           [](const Args& a) { return quorvel::get_logger(a[0].cast<std::string>()); });
  quorvel::define_function(m, "default_for_unknown_parameter", {}, nullptr, [](const Args&) {
    // kWorkerValue has only self and value, so this default names a parameter that is not in the
    // list. The result is dropped because only the call matters.
    kWorkerValue.params({{"missing", py::none()}});
  });
  quorvel::define_function(m, "console", {}, nullptr, [](const Args&) { return quorvel::new_console(); });
}
