# make run   installs what is missing, builds, runs the alarm regression suite
# make test  installs what is missing, builds, runs every test
BUILD ?= build
JOBS ?= 2

.PHONY: run test deps build clean windows test-windows

WIN_BUILD ?= build-win

run: build
	$(BUILD)/bin/mid_iteration_alarm --gtest_also_run_disabled_tests

test: build
	$(BUILD)/bin/kiv_tests
	$(BUILD)/bin/mid_iteration_alarm
	$(BUILD)/bin/mid_iteration_alarm --gtest_also_run_disabled_tests

deps:
	scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j$(JOBS)

# Windows x86-64: cross-built with MinGW-w64, run under Wine.
windows:
	scripts/install-deps windows
	cmake -S . -B $(WIN_BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(WIN_BUILD) -j$(JOBS)

test-windows: windows
	scripts/run-wine-tests $(WIN_BUILD)

clean:
	rm -rf $(BUILD) $(WIN_BUILD)
