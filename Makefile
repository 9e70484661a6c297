# Set-up and checks. `make test` and `make demo` each create the virtual
# environment and install everything they need on a fresh machine.
PYTHON ?= python3
VENV ?= .venv
PY := $(VENV)/bin/python
DEPS_STAMP := $(VENV)/.requirements-installed

export HF_HUB_OFFLINE := 1
export TRANSFORMERS_OFFLINE := 1
export HF_DATASETS_OFFLINE := 1

.PHONY: test demo bench install sanitize clean

$(PY):
	$(PYTHON) -m venv $(VENV)
	$(PY) -m pip install --quiet --upgrade pip

$(DEPS_STAMP): requirements/runtime.txt requirements/build.txt requirements/test.txt | $(PY)
	$(PY) -m pip install --quiet -r requirements/test.txt
	touch $@

# The native build keeps its objects in build/, so an unchanged module is not
# rebuilt; ccache is used when the machine has it.
install: $(DEPS_STAMP)
	$(PY) -m pip install --quiet --no-build-isolation --no-deps ./host
	$(PY) -m pip install --quiet --no-build-isolation --no-deps .

test: install
	$(PY) -m pytest tests

demo: install
	$(PY) examples/demo.py

# Benchmark-only baselines come from their own requirements file, constrained
# to the runtime pins.
bench: install
	$(PY) -m pip install --quiet -r requirements/bench.txt
	$(PY) bench/run_all.py

# The native-heavy modules' tests under AddressSanitizer and UBSan. The modules
# are built in build/sanitize and put ahead of the installed ones on the path.
# The interpreter itself is not instrumented: the ASan runtime is preloaded
# (with the C++ runtime, whose exceptions it must intercept), leak detection,
# which would report the interpreter's own allocations, is off, and PyCryptodome
# loads its libraries without RTLD_DEEPBIND, which ASan cannot serve. Reports go
# to build/sanitize/reports (a test's captured stderr would swallow them) and
# are printed when the run fails.
SANITIZE_BUILD := build/sanitize
SANITIZE_TESTS := tests/test_core.py tests/test_twosample.py tests/test_outlier_trees.py \
	tests/test_thread_start_failure.py tests/test_args.py tests/test_metric_history.py \
	$(wildcard tests/test_launcher_*.py) $(wildcard tests/test_interceptor*.py) \
	tests/test_activation.py tests/test_forward_metrics.py tests/test_gradient.py \
	tests/test_magnitude.py tests/test_upload.py tests/test_statistic.py
SANITIZE_REPORTS := $(abspath $(SANITIZE_BUILD))/reports

sanitize: install
	PATH="$(abspath $(VENV))/bin:$$PATH" cmake -S . -B $(SANITIZE_BUILD) -G Ninja \
		-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_SANITIZE=ON \
		-DPython_EXECUTABLE="$(abspath $(PY))" -Dpybind11_DIR="$$($(PY) -m pybind11 --cmakedir)"
	PATH="$(abspath $(VENV))/bin:$$PATH" cmake --build $(SANITIZE_BUILD) --parallel 4
	PATH="$(abspath $(VENV))/bin:$$PATH" cmake --install $(SANITIZE_BUILD) --prefix $(SANITIZE_BUILD)/site
	rm -rf $(SANITIZE_REPORTS) && mkdir -p $(SANITIZE_REPORTS)
	QUORVEL_SANITIZE=1 PYTHONPATH="$(abspath $(SANITIZE_BUILD))/site" \
		LD_PRELOAD="$$($(CXX) -print-file-name=libasan.so) $$($(CXX) -print-file-name=libstdc++.so)" \
		ASAN_OPTIONS=detect_leaks=0:log_path=$(SANITIZE_REPORTS)/asan \
		UBSAN_OPTIONS=print_stacktrace=1:log_path=$(SANITIZE_REPORTS)/ubsan \
		PYCRYPTODOME_DISABLE_DEEPBIND=1 \
		$(PY) -m pytest $(SANITIZE_TESTS) || { cat $(SANITIZE_REPORTS)/* 2>/dev/null; exit 1; }
	@if [ -n "$$(ls $(SANITIZE_REPORTS))" ]; then cat $(SANITIZE_REPORTS)/*; exit 1; fi

clean:
	rm -rf build host/build $(VENV)
