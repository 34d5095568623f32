# make run   installs what is missing, builds, runs the alarm regression suite
# make test  installs what is missing, builds, runs every test
BUILD ?= build
JOBS ?= 2

.PHONY: run test deps build clean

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

clean:
	rm -rf $(BUILD)
