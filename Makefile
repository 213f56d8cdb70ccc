# Front door: `make test` and `make run` set up everything from a fresh Debian 12.
BUILD_DIR ?= build
ASAN_DIR  ?= build-asan
TSAN_DIR  ?= build-tsan
FUZZ_DIR  ?= build-fuzz
FUZZ_SECONDS ?= 30
JOBS      ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps test-deps configure build test test-plain test-asan test-tsan fuzz fuzz-build format-check format run demo bench lint clean

all: build

deps:
	@scripts/install-deps.sh

# Only the tests need these: Chromium and playwright-core for the browser tests.
test-deps: deps
	@scripts/install-test-deps.sh

# Line tables only: backtraces keep file and line, and the build takes about a
# third less time than with full debug info.
configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DHALDRIX_WERROR=ON $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: deps test-deps format-check test-plain test-asan test-tsan fuzz

test-plain: build test-deps
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

# Same suite under AddressSanitizer + UndefinedBehaviorSanitizer.
test-asan: deps test-deps
	cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHALDRIX_WERROR=ON \
	  -DHALDRIX_SANITIZE=address -DHALDRIX_BUILD_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(ASAN_DIR) -j $(JOBS)
	ctest --test-dir $(ASAN_DIR) --output-on-failure -j $(JOBS)

# The threaded units under ThreadSanitizer: only their test programs are
# built and run, so this costs minutes, not a third full build.
TSAN_TESTS := base_tests connection_tests commands_tests httpclient_tests credentials_tests \
	logging_tests
test-tsan: deps test-deps
	cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHALDRIX_WERROR=ON \
	  -DHALDRIX_SANITIZE=thread -DHALDRIX_BUILD_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(TSAN_DIR) -j $(JOBS) --target $(TSAN_TESTS)
	@set -e; for t in $(TSAN_TESTS); do \
	  echo "== $$t (ThreadSanitizer)"; \
	  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 $$TSAN_OPTIONS" \
	    timeout 900 $(TSAN_DIR)/tests/$$t --gtest_brief=1; \
	done

# libFuzzer targets (clang 19, ASan+UBSan) in a build of their own: each runs
# its committed seeds and crash inputs once, then fuzzes for FUZZ_SECONDS.
FUZZ_TARGETS := websocket_message canonical_json image_decode ini_config credential_file \
	cloud_settings roster_visits local_api setup_body options
fuzz-build: deps test-deps
	cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++-19 \
	  -DHALDRIX_WERROR=ON -DHALDRIX_FUZZ=ON -DHALDRIX_BUILD_TESTS=OFF -DHALDRIX_BUILD_BENCH=OFF \
	  -DHALDRIX_FUZZ_SECONDS=$(FUZZ_SECONDS) $(CMAKE_FLAGS)
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target $(addprefix fuzz_,$(FUZZ_TARGETS))

fuzz: fuzz-build
	ctest --test-dir $(FUZZ_DIR) --output-on-failure -j $(JOBS) -L fuzz

format-check: deps
	@scripts/format.sh --check

format: deps
	@scripts/format.sh

# clang-tidy 19 with .clang-tidy over src/; any finding fails. (clang reads
# libstdc++ 12 in C++23 mode and warns about its own use of a deprecated
# helper in std::stable_sort.)
lint: configure test-deps
	run-clang-tidy-19 -clang-tidy-binary clang-tidy-19 -quiet -p $(BUILD_DIR) -j $(JOBS) \
	  -extra-arg=-Wno-deprecated-declarations -warnings-as-errors='*' '$(CURDIR)/src/'

run: build
	exec $(BUILD_DIR)/haldrix-gateway $(ARGS)

# The development cloud, a virtual printer and the gateway together; prints
# one badge and shows where its label landed (root gives the printer a
# network namespace of its own).
demo: build
	@scripts/demo.sh $(BUILD_DIR) "$(NAME)"

bench: build
	@for b in $(BUILD_DIR)/bench/bench_*; do echo "== $$b"; $$b; done

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR) $(TSAN_DIR) $(FUZZ_DIR)
