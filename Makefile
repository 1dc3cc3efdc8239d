# Entry points: `make demo` runs the main job, `make test` runs every test.
BUILD ?= build
JOBS  ?= $(shell nproc)

.PHONY: deps configure build runtime demo test clean

RUNTIME_TARGETS = HarvexDLL tavrix harvex-host harvex-reg harvex-log harvex-sim harvex-status harvex-policy

deps:
	@bash scripts/deps.sh

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHARVEX_BENCH=ON

build: configure
	cmake --build $(BUILD) -j $(JOBS)

runtime: configure
	cmake --build $(BUILD) -j $(JOBS) --target $(RUNTIME_TARGETS)

demo: runtime
	bash scripts/demo.sh $(BUILD)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

clean:
	rm -rf $(BUILD)
