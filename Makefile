# Set-up and checks. `make test` and `make demo` each create the virtual
# environment and install everything they need on a fresh machine.
PYTHON ?= python3
VENV ?= .venv
PY := $(VENV)/bin/python
DEPS_STAMP := $(VENV)/.requirements-installed

export HF_HUB_OFFLINE := 1
export TRANSFORMERS_OFFLINE := 1
export HF_DATASETS_OFFLINE := 1

.PHONY: test demo bench install clean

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

clean:
	rm -rf build host/build $(VENV)
