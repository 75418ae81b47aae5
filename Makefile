# Top-level commands. Every target installs what is missing first.
JOBS ?= $(shell nproc)
BUILD := build/release
ASAN := build/asan
TSAN := build/tsan
CMAKE_GEN := -G Ninja

.PHONY: all deps test-deps build test check-layers test-fast test-web test-asan test-tsan run bench clean

all: build

# What the build and `make run` need; the test targets add what the tests need besides
# (scripts/install-deps says which packages each list holds).
deps:
	@scripts/install-deps run

test-deps:
	@scripts/install-deps test

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# The one-way rules of the layout, the whole suite, the web interface, then the same suite
# under AddressSanitizer + UndefinedBehaviorSanitizer.
test: check-layers test-fast test-web test-asan test-tsan

check-layers: test-deps
	scripts/check-layers

test-fast: test-deps build
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure --timeout 300

# The web interface: its modules under node, then the page in Debian's chromium against
# engines of the release build.
test-web: test-deps build
	node --test tests/webui/unit/
	QM_BUILD_DIR=$(BUILD) node --test --test-concurrency=1 tests/webui/browser/

test-asan: test-deps
	cmake -S . -B $(ASAN) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DQM_SANITIZE=address
	cmake --build $(ASAN) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(ASAN) -j $(JOBS) --output-on-failure --timeout 600

# Service and desktop code that shares data between threads also runs under ThreadSanitizer
# (with the developer commands of engine/tools/live, which were service code before the
# re-housing, and the backtest tool, which makes synthetic pairs side by side).
test-tsan: test-deps
	cmake -S . -B $(TSAN) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DQM_SANITIZE=thread
	cmake --build $(TSAN) -j $(JOBS) --target service_tests live_tests desktop_tests backtest_tests
	TSAN_OPTIONS=halt_on_error=1 ctest --test-dir $(TSAN) -j $(JOBS) --output-on-failure --timeout 600 \
	  -L '^(service|live|desktop|backtest)_tests$$'

run: build
	scripts/run

bench: test-deps
	cmake -S . -B build/bench $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release
	cmake --build build/bench -j $(JOBS)
	scripts/bench build/bench

clean:
	rm -rf build
