# The two commands of the README:
#   make run   installs what is missing, builds, and starts quillfen with config/default.yaml
#   make test  installs what is missing, builds, and runs the whole test suite
BUILD_DIR ?= build
BUILD_TYPE ?= Release
JOBS ?= $(shell nproc)

.PHONY: deps configure build run test bench clean format

deps:
	./scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)

build: configure
	cmake --build $(BUILD_DIR) --target quillfen -j $(JOBS)

# Started from the repository root, so the configuration search finds config/default.yaml.
run: build
	./$(BUILD_DIR)/quillfen --config config/default.yaml

test: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)
	if [ -f tests/e2e/package-lock.json ]; then cd tests/e2e && npm ci --no-audit --no-fund; fi
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

bench: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)
	./bench/run.sh $(BUILD_DIR)

format:
	find src tests bench -name '*.cpp' -o -name '*.hpp' | xargs clang-format -i

clean:
	rm -rf $(BUILD_DIR)
