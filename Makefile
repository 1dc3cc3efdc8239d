# Entry points: `make demo` runs the main job, `make test` runs every test; `make windows`,
# `make test-windows` and `make demo-windows` do the same for the 32-bit Windows build under Wine;
# `make package-windows` builds its ZIP and installer.
BUILD ?= build
WIN_BUILD ?= build-win32
JOBS  ?= $(shell nproc)

.PHONY: deps configure build runtime demo test clean windows test-windows demo-windows package-windows

# The first word of every line of cmake/RuntimeTargets.txt that is not a comment.
RUNTIME_TARGETS := $(shell awk '!/^[[:space:]]*(\#|$$)/ { print $$1 }' cmake/RuntimeTargets.txt)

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
	rm -rf $(BUILD) $(WIN_BUILD)

windows:
	bash scripts/windows-build.sh $(WIN_BUILD)

test-windows: windows
	bash scripts/wine-test.sh $(WIN_BUILD) -j $(JOBS) --timeout 600

demo-windows:
	bash scripts/windows-build.sh $(WIN_BUILD) --target $(RUNTIME_TARGETS)
	bash scripts/demo.sh $(WIN_BUILD)

package-windows:
	bash scripts/windows-package.sh $(WIN_BUILD)
