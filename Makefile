# make run:  install what is missing, build in Release, start corvane with its defaults.
# make test: install what is missing, build, run every test.
# make install: build corvane, install binary, systemd unit, example configuration
#   and documents under PREFIX (default /usr/local; DESTDIR is honoured).
# make package: build corvane and the Debian package into $(BUILD)/package.
BUILD ?= build
CMAKE_FLAGS ?=
PREFIX ?= /usr/local

.PHONY: all deps build run test clean install package corvane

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

clean:
	rm -rf $(BUILD)
