# deskring: cross-built Windows program, run and tested under Wine; the
# consumer library and the outside tools also build natively (build-native).
#   make run    build, start deskring.exe under Wine (ARGS=..., EYES=..., RUN_SECONDS=N)
#   make test   build both, run the native tests, then every test under Wine on an Xvfb display,
#               then the native tests again under sanitizers (make test-sanitize)
#   make test-sanitize  the native tests under AddressSanitizer and UndefinedBehaviorSanitizer
#               (ASAN_BUILD_DIR), the lock-free reader's test under ThreadSanitizer (TSAN_BUILD_DIR)
#   make build  build only (the cross build in BUILD_DIR, the native one in NATIVE_BUILD_DIR)
#   make bench  build and run the benchmark (the producer's, then the consumer readers', the GStreamer
#               element's, then Python's, then the guest reader's)
#   make bench-smoke  every part of the benchmark for one short round: it runs and writes
#               its figures (BUILD_DIR/bench-smoke); make test runs it too
#   make soak   build and run the soak test (SOAK_SECONDS, default 120)
#   make guest-vm  build, boot a QEMU virtual machine running the producer
#               under Wine and read its frames from the guest's RAM file
BUILD_DIR ?= build
NATIVE_BUILD_DIR ?= $(BUILD_DIR)-native
ASAN_BUILD_DIR ?= $(BUILD_DIR)-asan
TSAN_BUILD_DIR ?= $(BUILD_DIR)-tsan
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=Release
# The tree's own code builds without a warning in both builds (WERROR=OFF to
# build with a compiler that warns where these do not).
WERROR ?= ON
SOAK_SECONDS ?= 120

APT_PACKAGES = cmake make g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev wine wine64 \
               xvfb x11-utils xdotool googletest libgtest-dev libstb-dev nlohmann-json3-dev python3 ffmpeg \
               g++ clang libclang-rt-14-dev libcli11-dev \
               python3-numpy python3-pytest python3-setuptools python3-wheel python3-pip python3-venv pkgconf \
               qemu-system-x86 busybox-static libavformat-dev \
               libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev gstreamer1.0-tools \
               gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-ugly gstreamer1.0-x

.PHONY: all deps configure build test test-sanitize run bench bench-smoke soak guest-vm clean

all: build

deps:
	@tools/install-deps.sh $(APT_PACKAGES)

$(BUILD_DIR)/CMakeCache.txt:
	cmake -S . -B $(BUILD_DIR) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake $(CMAKE_FLAGS) -DDESKRING_WERROR=$(WERROR) \
	  -DDESKRING_NATIVE_BUILD=$(abspath $(NATIVE_BUILD_DIR))

# The native build: host compiler, no toolchain file.
$(NATIVE_BUILD_DIR)/CMakeCache.txt:
	cmake -S . -B $(NATIVE_BUILD_DIR) $(CMAKE_FLAGS) -DDESKRING_WERROR=$(WERROR)

configure: deps $(BUILD_DIR)/CMakeCache.txt $(NATIVE_BUILD_DIR)/CMakeCache.txt

# The native tree first: the cross build's script tests use its programs.
build: configure
	cmake --build $(NATIVE_BUILD_DIR) -j $(JOBS)
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	ctest --test-dir $(NATIVE_BUILD_DIR) --output-on-failure -j $(JOBS)
	tools/wine-session.sh $(BUILD_DIR) ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)
	$(MAKE) --no-print-directory test-sanitize

# The sanitized native builds: RelWithDebInfo, without the benchmark.
SANITIZE_FLAGS = -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDESKRING_BUILD_BENCH=OFF -DDESKRING_WERROR=$(WERROR)
$(ASAN_BUILD_DIR)/CMakeCache.txt:
	cmake -S . -B $(ASAN_BUILD_DIR) $(SANITIZE_FLAGS) "-DDESKRING_SANITIZE=address;undefined"
# ThreadSanitizer with Clang: GCC's does not model atomic_thread_fence.
$(TSAN_BUILD_DIR)/CMakeCache.txt:
	CC=clang CXX=clang++ cmake -S . -B $(TSAN_BUILD_DIR) $(SANITIZE_FLAGS) -DDESKRING_SANITIZE=thread

# Under AddressSanitizer every native test but two scans of a forked copy of
# the test program (its sanitizer's shadow maps terabytes, which a scan walks:
# minutes, measuring the sanitizer); GStreamer scans the element in-process
# (its plug-in scanner is not instrumented), and what GLib keeps for the
# process's life is no leak (tests/lsan.supp). Under ThreadSanitizer the
# lock-free reader's test, with the protocol's own race suppressed
# (tests/tsan.supp).
ASAN_SKIP = ProcessLinux.AScanAddsNothingToTheTarget:ProcessLinux.ResidencyThatCannotBeToldReadsEveryCandidate
test-sanitize: deps $(ASAN_BUILD_DIR)/CMakeCache.txt $(TSAN_BUILD_DIR)/CMakeCache.txt
	cmake --build $(ASAN_BUILD_DIR) -j $(JOBS)
	GST_REGISTRY_FORK=no GTEST_FILTER=-$(ASAN_SKIP) UBSAN_OPTIONS=print_stacktrace=1 \
	  LSAN_OPTIONS="suppressions=$(abspath tests/lsan.supp)" \
	  ctest --test-dir $(ASAN_BUILD_DIR) --output-on-failure -j $(JOBS)
	cmake --build $(TSAN_BUILD_DIR) -j $(JOBS) --target reader_threads_tests
	TSAN_OPTIONS="suppressions=$(abspath tests/tsan.supp) halt_on_error=1" \
	  ctest --test-dir $(TSAN_BUILD_DIR) --output-on-failure -R '^reader_threads_tests$$'

# The producer of make run lives in a Wine prefix of its own (unless
# WINEPREFIX is set), so the other targets' tests and benchmarks, which
# install capture stand-ins into their prefix and look producers up by name
# there, neither see it nor disturb it.
RUN_PREFIX ?= $(abspath $(BUILD_DIR))/wineprefix-run

run: build
	WINEPREFIX="$${WINEPREFIX:-$(RUN_PREFIX)}" USE_DISPLAY=1 BUILD_DIR=$(BUILD_DIR) NATIVE_BUILD_DIR=$(NATIVE_BUILD_DIR) \
	  EYES="$(EYES)" ARGS="$(ARGS)" RUN_SECONDS="$(RUN_SECONDS)" tools/wine-session.sh $(BUILD_DIR) tools/run.sh

bench: build
	tools/wine-session.sh $(BUILD_DIR) tools/bench.sh $(BUILD_DIR)
	tools/wine-session.sh $(BUILD_DIR) tools/bench-readers.sh $(BUILD_DIR) $(NATIVE_BUILD_DIR)
	tools/wine-session.sh $(BUILD_DIR) tools/bench-gst.sh $(BUILD_DIR) $(NATIVE_BUILD_DIR)
	tools/wine-session.sh $(BUILD_DIR) /usr/bin/python3 python/bench/bench_python.py \
	  --build $(BUILD_DIR) --native $(NATIVE_BUILD_DIR)
	$(NATIVE_BUILD_DIR)/bench_guest

bench-smoke: build
	tools/wine-session.sh $(BUILD_DIR) tools/bench-smoke.sh $(BUILD_DIR) $(NATIVE_BUILD_DIR)

soak: build
	SOAK_SECONDS=$(SOAK_SECONDS) tools/wine-session.sh $(BUILD_DIR) tools/soak.sh $(BUILD_DIR)

# The test suite's guest_vm test alone; keeps the kernel, the initramfs and
# the guest's Wine prefix in $(BUILD_DIR)/guest-vm.
guest-vm: build
	tools/wine-session.sh $(BUILD_DIR) tools/guest-vm.sh $(BUILD_DIR) $(NATIVE_BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR) $(NATIVE_BUILD_DIR) $(ASAN_BUILD_DIR) $(TSAN_BUILD_DIR)
