# `make test` and `make demo` set everything up on a fresh machine: the
# virtual environment, the build tools, the package and its dependencies.
PYTHON ?= python3
VENV ?= .venv
PY := $(VENV)/bin/python
# Compiled objects stay out of the source tree, one build folder per checkout.
BUILD_DIR ?= $(or $(TMPDIR),/tmp)/kavro-build-$(shell printf '%s' '$(CURDIR)' | cksum | cut -d' ' -f1)
EXTRAS ?= test,template,shell

.PHONY: all test demo install venv bench clean

all: test

$(VENV)/.tools-3:
	$(PYTHON) -m venv $(VENV)
	$(PY) -m pip install --quiet --upgrade pip
	$(PY) -m pip install --quiet "scikit-build-core>=0.10" "pybind11>=3.1" cmake ninja "setuptools>=68.1" wheel
	touch $@

venv: $(VENV)/.tools-3

# The tool set's compiled modules, then the host framework's stand-ins (a
# distribution of their own) that provide the packages around them and the
# console script. In this order a reinstall never removes a stand-in file.
install: venv
	$(PY) -m pip install --quiet --no-build-isolation \
		--config-settings=build-dir=$(BUILD_DIR) \
		--config-settings=cmake.define.KAVRO_WERROR=ON \
		--config-settings=cmake.define.KAVRO_TEST_MODULES_DIR=$(BUILD_DIR)/test-modules \
		".[$(EXTRAS)]"
	$(PY) -m pip install --quiet --no-build-isolation ./standins
	rm -rf standins/build standins/*.egg-info

test: install
	KAVRO_TEST_MODULES=$(BUILD_DIR)/test-modules $(PY) -m pytest

demo: install
	$(PY) demo/run_demo.py

bench: install
	$(PY) benchmarks/bench_migrate.py

clean:
	rm -rf $(VENV) $(BUILD_DIR)
