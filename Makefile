# make run   installs what is missing, builds, runs the alarm regression suite
# make test  installs what is missing, builds, runs every test
BUILD ?= build
JOBS ?= 2
# ccache (see CMakeLists.txt): paths under this folder are hashed as relative ones, and the
# folder a compiler runs in is left out, so that a fresh clone elsewhere reads the same objects.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true

.PHONY: run test deps build clean windows test-windows fuzz fuzzers sanitize asan tsan \
  asan-tests tsan-tests bench package format format-check

WIN_BUILD ?= build-win

run: build
	$(BUILD)/bin/mid_iteration_alarm --gtest_also_run_disabled_tests

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS)

deps:
	scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j$(JOBS)

# Windows x86-64: cross-built with MinGW-w64, run under Wine.
windows:
	scripts/install-deps windows
	cmake --preset windows -B $(WIN_BUILD)
	cmake --build $(WIN_BUILD) -j$(JOBS)

test-windows: windows build
	scripts/run-wine-tests $(WIN_BUILD) $(BUILD)/bin/vek

# Packages, in the build folders: vek_<version>_amd64.deb (vek, its manual page, completions and
# README) and vek-<version>-windows-x86_64.zip (vek.exe and the README).
package: build windows
	cd $(BUILD) && cpack
	cd $(WIN_BUILD) && cpack

# Benchmarks: real agents (fire latency, pickup, idle cost, scale) and micro benchmarks, one
# table. BENCH_ARGS="--compare <other vek>" adds a column for another build.
# Built as the packages are (RelWithDebInfo: -O2).
bench: deps
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIV_BENCH=ON
	cmake --build build-bench -j$(JOBS) --target agent_bench  # with vek and micro_bench, no tests
	build-bench/bin/agent_bench $(BENCH_ARGS)

# libFuzzer harnesses with clang-16 (GCC 12's std::expected needs its concepts level).
FUZZ_SECONDS ?= 60
FUZZ_CXXFLAGS = -U__cpp_concepts -D__cpp_concepts=202002L
fuzz: fuzzers
	scripts/run-fuzzers build-fuzz $(FUZZ_SECONDS)

fuzzers:
	scripts/install-deps fuzz
	CC=clang-16 CXX=clang++-16 cmake -S . -B build-fuzz -DKIV_FUZZ=ON -DKIV_BUILD_TESTS=OFF \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS=$(FUZZ_CXXFLAGS)"
	cmake --build build-fuzz -j$(JOBS) --target fuzzers

# Every test under AddressSanitizer with UndefinedBehaviorSanitizer, in one process (a process
# per test, as ctest runs them, pays the sanitizers' start-up 229 times: a quarter slower); then
# the suites that run the product on several threads of one process, and the regression suite,
# under ThreadSanitizer.
sanitize: asan-tests tsan-tests

asan-tests: asan
	build-asan/bin/kiv_tests
	build-asan/bin/mid_iteration_alarm --gtest_also_run_disabled_tests

tsan-tests: tsan
	build-tsan/bin/kiv_thread_tests
	build-tsan/bin/mid_iteration_alarm --gtest_also_run_disabled_tests

asan: deps
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIV_SANITIZE=address,undefined
	cmake --build build-asan -j$(JOBS)

tsan: deps
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIV_SANITIZE=thread
	cmake --build build-tsan -j$(JOBS) --target kiv_thread_tests mid_iteration_alarm

# The sources as .clang-format lays them out: `make format` rewrites them, `make format-check`
# (run by CI) fails on a file that differs.
FORMAT_FILES = $(shell git ls-files '*.cpp' '*.hpp')
format:
	scripts/install-deps format
	clang-format -i $(FORMAT_FILES)

format-check:
	scripts/install-deps format
	clang-format --dry-run -Werror $(FORMAT_FILES)

clean:
	rm -rf $(BUILD) $(WIN_BUILD) build-fuzz build-asan build-tsan
