# `make test` and `make demo` set everything up on a fresh machine: the
# virtual environment, the build tools, the package and its dependencies.
PYTHON ?= python3
VENV ?= .venv
PY := $(VENV)/bin/python
# Compiled objects stay out of the source tree, one build folder per checkout.
BUILD_DIR ?= $(or $(TMPDIR),/tmp)/kavro-build-$(shell printf '%s' '$(CURDIR)' | cksum | cut -d' ' -f1)
EXTRAS ?= test,template,shell
# ON builds every module with AddressSanitizer and UndefinedBehaviorSanitizer
# (see `sanitize` below, which sets it for an environment of its own).
SANITIZE ?= OFF

# `make sanitize`: the same package, sanitized, in its own environment and
# build folder, so the normal build and `make test` never load it.
SANITIZE_VENV ?= .venv-sanitize
SANITIZE_BUILD_DIR ?= $(BUILD_DIR)-sanitize
# The modules are built by this compiler so that the runtime preloaded into
# the interpreter is the one they were linked against.
SANITIZE_CXX ?= $(CXX)
# A sanitized compile takes close to 1 GB of memory: a few at a time.
SANITIZE_JOBS ?= 4
# Each AddressSanitizer finding, in any process of the run, is written to a
# file here. The undefined-behaviour runtime takes no such path when both are
# loaded (its reports go to standard error), so the test run keeps standard
# error uncaptured at the descriptor level: a report of the test process
# itself stays on screen, a child's reaches the test that reads its output.
SANITIZE_REPORTS ?= $(SANITIZE_BUILD_DIR)/reports
# The sanitizer runtime goes first; the C++ runtime with it, since the
# interpreter does not load one itself and the runtime can only take over
# C++ exceptions from one that is there when it starts.
SANITIZE_PRELOAD = $(shell $(SANITIZE_CXX) -print-file-name=libasan.so) $(shell $(SANITIZE_CXX) -print-file-name=libstdc++.so.6)

.PHONY: all test demo install venv bench clean sanitize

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
		--config-settings=cmake.define.KAVRO_SANITIZE=$(SANITIZE) \
		$(if $(filter ON,$(SANITIZE)),--config-settings=cmake.define.CMAKE_CXX_COMPILER=$(SANITIZE_CXX) \
			--config-settings=install.strip=false) \
		--config-settings=cmake.define.KAVRO_TEST_MODULES_DIR=$(BUILD_DIR)/test-modules \
		".[$(EXTRAS)]"
	$(PY) -m pip install --quiet --no-build-isolation ./standins
	rm -rf standins/build standins/*.egg-info

# Extra pytest arguments: `make test ARGS="-k shell"`.
test: install
	KAVRO_TEST_MODULES=$(BUILD_DIR)/test-modules $(PY) -m pytest $(ARGS)

# The interpreter is not built with the sanitizers, so their runtime is
# preloaded into it; every process a test starts (child interpreters, the
# `kavro` script, pip, bash) inherits it. Leak detection is off: the
# interpreter keeps much of its memory until exit on purpose.
sanitize:
	CMAKE_BUILD_PARALLEL_LEVEL=$(SANITIZE_JOBS) \
	$(MAKE) install VENV=$(SANITIZE_VENV) BUILD_DIR=$(SANITIZE_BUILD_DIR) SANITIZE=ON
	@for lib in $(SANITIZE_PRELOAD); do \
		case "$$lib" in /*) ;; *) echo "sanitize: $(SANITIZE_CXX) does not provide $$lib" >&2; exit 1;; esac; \
	done
	rm -rf $(SANITIZE_REPORTS) && mkdir -p $(SANITIZE_REPORTS)
	LD_PRELOAD="$(SANITIZE_PRELOAD)" \
	ASAN_OPTIONS=detect_leaks=0:log_path=$(SANITIZE_REPORTS)/asan \
	UBSAN_OPTIONS=print_stacktrace=1 \
	KAVRO_TEST_MODULES=$(SANITIZE_BUILD_DIR)/test-modules \
	$(SANITIZE_VENV)/bin/python -m pytest --capture=sys; \
	status=$$?; \
	for report in $(SANITIZE_REPORTS)/*; do \
		[ -e "$$report" ] || continue; echo "== $$report"; cat "$$report"; status=1; \
	done; \
	exit $$status

demo: install
	$(PY) demo/run_demo.py

bench: install
	$(PY) benchmarks/bench_migrate.py

clean:
	rm -rf $(VENV) $(BUILD_DIR) $(SANITIZE_VENV) $(SANITIZE_BUILD_DIR)
