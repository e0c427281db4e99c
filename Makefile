# make run:  install what is missing, build in Release, start corvane with its defaults.
# make test: install what is missing, build, run every test.
# make install: build corvane, install binary, systemd unit, example configuration
#   and documents under PREFIX (default /usr/local; DESTDIR is honoured).
# make package: build corvane and the Debian package into $(BUILD)/package.
# make bench: build the benchmarks, measure scrape cost, throughput and start-up (root).
BUILD ?= build
# Scrapes at 2000 devices before the RSS reading; 1000 for the RSS target (about ten minutes more).
BENCH_SOAK ?= 200
CMAKE_FLAGS ?=
PREFIX ?= /usr/local

.PHONY: all deps build run test clean install package corvane bench bench-deps

all: build

deps:
	./scripts/install-deps.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD)

run: build
	./$(BUILD)/corvane

test: build
	ctest --test-dir $(BUILD) --output-on-failure

corvane: deps $(BUILD)/build.ninja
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
	cmake --build $(BUILD) --target corvane kernel_floor scrape_probe exposition_bench
	./bench/scale.py --binary $(BUILD)/corvane --floor $(BUILD)/bench/kernel_floor \
	  --probe $(BUILD)/bench/scrape_probe --soak $(BENCH_SOAK)
	./bench/throughput.sh $(BUILD)
	./$(BUILD)/bench/exposition_bench --benchmark_min_time=0.5 | tee bench/exposition.txt

clean:
	rm -rf $(BUILD)
