# deskring: cross-built Windows program, run and tested under Wine.
#   make run    build, start deskring.exe under Wine (ARGS=..., EYES=..., RUN_SECONDS=N)
#   make test   build and run every test under Wine on an Xvfb display
#   make build  build only
#   make bench  build and run the benchmark
#   make soak   build and run the soak test (SOAK_SECONDS, default 120)
BUILD_DIR ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=Release
SOAK_SECONDS ?= 120

APT_PACKAGES = cmake make g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev wine wine64 \
               xvfb x11-utils xdotool googletest libstb-dev nlohmann-json3-dev python3 ffmpeg

.PHONY: all deps configure build test run bench soak clean

all: build

deps:
	@tools/install-deps.sh $(APT_PACKAGES)

$(BUILD_DIR)/CMakeCache.txt:
	cmake -S . -B $(BUILD_DIR) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake $(CMAKE_FLAGS)

configure: deps $(BUILD_DIR)/CMakeCache.txt

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	tools/wine-session.sh $(BUILD_DIR) ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

run: build
	USE_DISPLAY=1 BUILD_DIR=$(BUILD_DIR) EYES="$(EYES)" ARGS="$(ARGS)" RUN_SECONDS="$(RUN_SECONDS)" \
	  tools/wine-session.sh $(BUILD_DIR) tools/run.sh

bench: build
	tools/wine-session.sh $(BUILD_DIR) tools/bench.sh $(BUILD_DIR)

soak: build
	SOAK_SECONDS=$(SOAK_SECONDS) tools/wine-session.sh $(BUILD_DIR) tools/soak.sh $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR)
