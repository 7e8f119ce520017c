# The two commands of the README:
#   make run   installs what is missing, builds, and starts quillfen with config/default.yaml
#   make test  installs what is missing, builds, and runs the whole test suite
BUILD_DIR ?= build
BUILD_TYPE ?= Release
JOBS ?= $(shell nproc)

.PHONY: deps configure build run test bench clean format test-release test-asan tsan fuzz-build \
        fuzz fuzz-replay fuzz-smoke

deps:
	./scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)

build: configure
	cmake --build $(BUILD_DIR) --target quillfen -j $(JOBS)

# Started from the repository root, so the configuration search finds config/default.yaml.
run: build
	./$(BUILD_DIR)/quillfen --config config/default.yaml

# The whole suite twice: on the Release build (what `make run` ships), then built with
# AddressSanitizer and UndefinedBehaviorSanitizer, where any report fails the run. Both builds
# also replay every fuzz target's corpus (fuzz_replay_* cases), so the inputs that once crashed
# a target are checked without clang. Real fuzzing stays in `make fuzz`.
test: test-release test-asan

test-release: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)
	if [ -f tests/e2e/package-lock.json ]; then cd tests/e2e && npm ci --no-audit --no-fund; fi
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

# ---- Sanitizers --------------------------------------------------------------------------------
# Each sanitized build is the same tree in its own directory, at -O1 with assertions on.
# Reports go to files under <dir>/sanitizer-reports (a child process's report would otherwise
# vanish into a test's captured output); any file there fails the run, even when every test
# passed. Leak detection is on and every finding stops the process. The suppression files under
# tests/sanitizers name only the uninstrumented image libraries (libvips, GLib, Tesseract), whose
# process-long allocations and thread pools are not ours to report.
ASAN_BUILD_DIR ?= build-asan
TSAN_BUILD_DIR ?= build-tsan
SANITIZER_CMAKE_FLAGS = -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" -DQUILLFEN_BUILD_BENCH=OFF

# check_reports <build-dir>: fails, printing them, when sanitizer reports were written.
define check_reports
	@if ls $(1)/sanitizer-reports/* >/dev/null 2>&1; then \
	  echo "Sanitizer reports in $(1)/sanitizer-reports:"; cat $(1)/sanitizer-reports/*; exit 1; \
	fi
endef

test-asan: deps
	cmake -S . -B $(ASAN_BUILD_DIR) $(SANITIZER_CMAKE_FLAGS) -DQUILLFEN_SANITIZE=address,undefined
	cmake --build $(ASAN_BUILD_DIR) -j $(JOBS)
	if [ -f tests/e2e/package-lock.json ] && [ ! -d tests/e2e/node_modules ]; then \
	  cd tests/e2e && npm ci --no-audit --no-fund; fi
	rm -rf $(ASAN_BUILD_DIR)/sanitizer-reports && mkdir -p $(ASAN_BUILD_DIR)/sanitizer-reports
	ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:check_initialization_order=1:log_path=$(abspath $(ASAN_BUILD_DIR))/sanitizer-reports/asan \
	LSAN_OPTIONS=suppressions=$(abspath tests/sanitizers/lsan.supp):print_suppressions=0 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:log_path=$(abspath $(ASAN_BUILD_DIR))/sanitizer-reports/ubsan \
	  ctest --test-dir $(ASAN_BUILD_DIR) --output-on-failure -j $(JOBS)
	$(call check_reports,$(ASAN_BUILD_DIR))

# ThreadSanitizer: its own target (not part of `make test`: a third build of everything).
tsan: deps
	cmake -S . -B $(TSAN_BUILD_DIR) $(SANITIZER_CMAKE_FLAGS) -DQUILLFEN_SANITIZE=thread
	cmake --build $(TSAN_BUILD_DIR) -j $(JOBS)
	if [ -f tests/e2e/package-lock.json ] && [ ! -d tests/e2e/node_modules ]; then \
	  cd tests/e2e && npm ci --no-audit --no-fund; fi
	rm -rf $(TSAN_BUILD_DIR)/sanitizer-reports && mkdir -p $(TSAN_BUILD_DIR)/sanitizer-reports
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(abspath tests/sanitizers/tsan.supp):print_suppressions=0:log_path=$(abspath $(TSAN_BUILD_DIR))/sanitizer-reports/tsan \
	  ctest --test-dir $(TSAN_BUILD_DIR) --output-on-failure -j $(JOBS)
	$(call check_reports,$(TSAN_BUILD_DIR))

# ---- Fuzzing (libFuzzer, clang) -----------------------------------------------------------------
# Targets and corpora under fuzz/<target>/; `make fuzz` runs each for FUZZ_SECONDS,
# `make test` replays each corpus and runs each for FUZZ_SMOKE_SECONDS.
FUZZ_BUILD_DIR ?= build-fuzz
FUZZ_SECONDS ?= 180
FUZZ_SMOKE_SECONDS ?= 15

fuzz-build: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DQUILLFEN_SANITIZE=fuzzer-no-link,address,undefined -DQUILLFEN_BUILD_FUZZ=ON \
	  -DQUILLFEN_BUILD_TESTS=OFF -DQUILLFEN_BUILD_BENCH=OFF
	cmake --build $(FUZZ_BUILD_DIR) --target fuzz_targets -j $(JOBS)

fuzz-replay: fuzz-build
	./fuzz/run.sh $(FUZZ_BUILD_DIR) replay

fuzz-smoke: fuzz-build
	./fuzz/run.sh $(FUZZ_BUILD_DIR) fuzz $(FUZZ_SMOKE_SECONDS)

fuzz: fuzz-build
	./fuzz/run.sh $(FUZZ_BUILD_DIR) fuzz $(FUZZ_SECONDS)

bench: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)
	./bench/run.sh $(BUILD_DIR)

format:
	find src tests bench -name '*.cpp' -o -name '*.hpp' | xargs clang-format -i

clean:
	rm -rf $(BUILD_DIR) $(ASAN_BUILD_DIR) $(TSAN_BUILD_DIR) $(FUZZ_BUILD_DIR)
