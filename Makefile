# make run:  install what is missing of the build set, build corvane in Release,
#            start it with its defaults.
# make test: install what is missing of the test set, build, run every test; the static checks
#            (format, clang-tidy, headers that compile alone, lint of the scripts);
#            then the unit and integration tests again under AddressSanitizer and UBSan (clang),
#            every fuzz target over its seed corpus plus a short bounded run, and
#            the unit and integration tests under ThreadSanitizer.
# make fuzz: every fuzz target for FUZZ_SECONDS each (longer, not part of test).
# make install: build corvane, install binary, systemd unit, example configuration
#   and documents under PREFIX (default /usr/local; DESTDIR is honoured).
# make package: build corvane and the Debian package into $(BUILD)/package.
# make bench: build the benchmarks, measure scrape cost, throughput and start-up (root).
# make fleet: a simulated fleet of 10, 50 and 100 hosts scraped by two sharded
#             Prometheus agents into a central server: measured and checked, then
#             150 hosts measured only (root).
#
# Two sets of packages (scripts/install-deps.sh): run, install, package and the
# corvane target need only the build set (compiler, CMake, the libraries), and a
# build folder they configure first leaves the tests and benchmarks out; every
# other target installs the test set and turns the tests and benchmarks on.
BUILD ?= build
# Scrapes at 2000 devices before the RSS reading; 1000 for the RSS target (about ten minutes more).
BENCH_SOAK ?= 200
# One clang build serves both the sanitizer pass and the fuzz targets: the
# libraries carry ASan, UBSan and libFuzzer's coverage hooks at once, which
# spares CI a third full build.
SAN_BUILD ?= build-sanitize
# CI builds treat warnings as errors (.ci/run sets CI).
WERROR ?= $(if $(CI),ON,OFF)
CMAKE_FLAGS ?=
PREFIX ?= /usr/local
FUZZ_SECONDS ?= 60
# The scratch builds need no benchmarks; clang for sanitizers and libFuzzer.
CLANG_FLAGS = -DCMAKE_CXX_COMPILER=clang++ -DCORVANE_BUILD_BENCH=OFF -DCORVANE_WERROR=$(WERROR)
# A real Prometheus server and a browser add no coverage of our own code under
# the sanitizers; everything else runs there.
SAN_EXCLUDE ?= e2e|browser|fuzz|release
# ThreadSanitizer: the fork-join readers, the rate limiter, the server's shared
# state. The load test's thousands of requests and the packaging add no thread
# of their own and take many times longer there.
TSAN_BUILD ?= build-tsan
TSAN_EXCLUDE ?= e2e|browser|fuzz|load|package|release
export TSAN_OPTIONS ?= halt_on_error=1:second_deadlock_stack=1
export ASAN_OPTIONS ?= detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS ?= print_stacktrace=1:halt_on_error=1

.PHONY: all deps deps-build build run test test-unit check test-sanitize test-fuzz test-tsan fuzz clean \
        install package corvane bench bench-deps fleet

all: build

deps:
	./scripts/install-deps.sh test

deps-build:
	./scripts/install-deps.sh build

CONFIGURE = cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_WERROR=$(WERROR)
# The build set has no GoogleTest or Google Benchmark: a folder first configured
# for corvane alone builds neither. CMAKE_FLAGS come last and win.
CONFIGURE_BUILD_SET = $(CONFIGURE) -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_BENCH=OFF $(CMAKE_FLAGS)
CONFIGURE_TEST_SET = $(CONFIGURE) -DCORVANE_BUILD_TESTS=ON -DCORVANE_BUILD_BENCH=ON $(CMAKE_FLAGS)

$(BUILD)/build.ninja:
	$(CONFIGURE_TEST_SET)

# A folder that corvane alone configured is turned over to the tests here.
build: deps $(BUILD)/build.ninja
	grep -qx 'CORVANE_BUILD_TESTS:BOOL=ON' $(BUILD)/CMakeCache.txt || $(CONFIGURE_TEST_SET)
	cmake --build $(BUILD)

# The default log directory is the service's own; a user who cannot write there
# would get one "Failed to write to log" line per entry.
LOG_DIR = $(shell sed -n 's|^set(CORVANE_LOG_DIR "\(.*\)")$$|\1|p' cmake/paths.cmake)
run: corvane
	@if [ "$$(id -u)" -ne 0 ] && ! [ -w $(LOG_DIR) ] && \
	    ! { [ ! -e $(LOG_DIR) ] && [ -w $(dir $(LOG_DIR)) ]; }; then \
	  echo "make run: $(LOG_DIR) is not writable for $$(id -un); set log_path" \
	    "(or \"-\" for standard error) in a file given with --config, see" \
	    "Troubleshooting in docs/operations.md" >&2; \
	fi
	$(abspath $(BUILD))/corvane

# Order matters on a small machine: one build at a time.
test: test-unit
	$(MAKE) check
	$(MAKE) test-sanitize
	$(MAKE) test-fuzz
	$(MAKE) test-tsan

test-unit: build
	ctest --test-dir $(BUILD) --output-on-failure

# Formatting, clang-tidy (names and bug patterns) over src/, every header
# compiled on its own, and shellcheck and pyflakes3 over the scripts.
check: build
	./scripts/check-scripts.sh
	./scripts/check-format.sh
	./scripts/check-tidy.sh $(BUILD)
	cmake --build $(BUILD) --target corvane_header_check

$(SAN_BUILD)/build.ninja:
	cmake -S . -B $(SAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CLANG_FLAGS) \
	  -DCORVANE_SANITIZE=address,undefined -DCORVANE_BUILD_FUZZ=ON

test-sanitize: deps $(SAN_BUILD)/build.ninja
	cmake --build $(SAN_BUILD)
	ctest --test-dir $(SAN_BUILD) --output-on-failure -LE '$(SAN_EXCLUDE)'

test-fuzz: deps $(SAN_BUILD)/build.ninja
	cmake --build $(SAN_BUILD) --target corvane_fuzz
	ctest --test-dir $(SAN_BUILD) --output-on-failure -L fuzz

$(TSAN_BUILD)/build.ninja:
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CLANG_FLAGS) \
	  -DCORVANE_SANITIZE=thread

test-tsan: deps $(TSAN_BUILD)/build.ninja
	cmake --build $(TSAN_BUILD)
	ctest --test-dir $(TSAN_BUILD) --output-on-failure -LE '$(TSAN_EXCLUDE)'

# Each target for FUZZ_SECONDS, new inputs kept in the build folder's scratch corpus.
fuzz: deps $(SAN_BUILD)/build.ninja
	cmake --build $(SAN_BUILD) --target corvane_fuzz
	set -e; for f in $(SAN_BUILD)/fuzz/*_fuzz; do \
	  name=$$(basename $$f _fuzz); \
	  mkdir -p $(SAN_BUILD)/tests/fuzz/corpus/$$name $(SAN_BUILD)/tests/fuzz/fuzz-artifacts; \
	  seeds=; if [ -d tests/fuzz/corpus/$$name ]; then seeds=tests/fuzz/corpus/$$name; fi; \
	  $$f -max_total_time=$(FUZZ_SECONDS) -max_len=4096 -timeout=10 -print_final_stats=1 \
	    -artifact_prefix=$(SAN_BUILD)/tests/fuzz/fuzz-artifacts/$$name- \
	    $(SAN_BUILD)/tests/fuzz/corpus/$$name $$seeds; \
	done

corvane: deps-build
	test -f $(BUILD)/build.ninja || $(CONFIGURE_BUILD_SET)
	cmake --build $(BUILD) --target corvane

install: corvane
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

package: corvane
	cpack --config $(BUILD)/CPackConfig.cmake -B $(BUILD)/package

# wrk, nginx and gnuplot only for the benchmark; never their recommended packages.
bench-deps: deps
	@command -v wrk >/dev/null && command -v nginx >/dev/null && command -v gnuplot >/dev/null || { \
	  sudo=; [ "$$(id -u)" -eq 0 ] || sudo=sudo; \
	  $$sudo apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$sudo apt-get install -y -qq \
	    --no-install-recommends wrk nginx-light gnuplot-nox; }

bench: bench-deps $(BUILD)/build.ninja
	cmake -S . -B $(BUILD) -DCORVANE_BUILD_BENCH=ON
	cmake --build $(BUILD) --target corvane kernel_floor scrape_probe exposition_bench netns_floor
	./bench/scale.py --binary $(BUILD)/corvane --floor $(BUILD)/bench/kernel_floor \
	  --probe $(BUILD)/bench/scrape_probe --soak $(BENCH_SOAK)
	./bench/netns.py --binary $(BUILD)/corvane --floor $(BUILD)/bench/netns_floor \
	  --probe $(BUILD)/bench/scrape_probe
	./bench/throughput.sh $(BUILD)
	./bench/filters.sh $(BUILD)
	./bench/secure.sh $(BUILD)
	./$(BUILD)/bench/exposition_bench --benchmark_min_time=0.5 | tee bench/exposition.txt

# Fleet sizes of make fleet: each measured in its steady state, then checked;
# FLEET_BEYOND sizes are measured only, to show what gives first past the limit.
FLEET_SIZES ?= 10,50,100
FLEET_BEYOND ?= 150
fleet: bench-deps $(BUILD)/build.ninja
	cmake --build $(BUILD) --target corvane
	./bench/fleet.py --binary $(BUILD)/corvane --sizes $(FLEET_SIZES) --beyond $(FLEET_BEYOND) --measure

clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(TSAN_BUILD)
