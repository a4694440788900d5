# The two commands of the README: `make test` and `make demo`. Both install
# what is missing and build first. `make test` prints the time of each stage
# at the end, failed or not.

# The stages run one after another even under `make -jN`: each build already
# uses every core, and the tests' time limits assume a machine that is not
# also compiling. `make test` alone runs each build beside the tests before
# it, on the processor time they leave idle (below).
.NOTPARALLEL:

.PHONY: deps build build-linux build-asan build-windows build-fuzz build-release-tool test test-stages \
        test-linux test-asan test-windows test-fuzz fuzz-long demo msi clean

# $(call stage,NAME,COMMANDS): runs the commands as one timed stage.
stage = scripts/stage $(1) sh -c '$(2)'

# Every build uses every core of the machine (JOBS=N for fewer). Native tests
# run four at a time, as the presets have it (TEST_JOBS=N for more); the
# Windows tests as many at a time as there are Wine prefixes.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
TEST_JOBS ?= 4

build_linux = cmake --preset linux >/dev/null && cmake --build --preset linux --parallel $(JOBS)
build_asan = cmake --preset linux-asan >/dev/null && cmake --build --preset linux-asan --parallel $(JOBS)
build_windows = cmake --preset windows >/dev/null && cmake --build --preset windows --parallel $(JOBS)
build_fuzz = cmake --preset fuzz >/dev/null && cmake --build --preset fuzz --parallel $(JOBS)
# The publisher's tool, which the demo publishes its releases with.
build_release_tool = cmake --preset linux >/dev/null && cmake --build --preset linux --target korvex_release --parallel $(JOBS)
demo = scripts/wine-session scripts/demo.sh
test_linux = ctest --preset linux -j $(TEST_JOBS)
test_asan = ctest --preset linux-asan -j $(TEST_JOBS)
test_windows = scripts/wine-session --test-prefixes ctest --preset windows

deps:
	@$(call stage,deps,scripts/install-deps.sh)

build: build-linux build-asan build-windows

build-linux: deps
	$(call stage,build-linux,$(build_linux))

build-asan: deps
	$(call stage,build-asan,$(build_asan))

build-windows: deps
	$(call stage,build-windows,$(build_windows))

test-linux: build-linux
	$(call stage,test-linux,$(test_linux))

test-asan: build-asan
	$(call stage,test-asan,$(test_asan))

test-windows: build-windows
	$(call stage,test-windows,$(test_windows))

# libFuzzer targets (fuzz/): `make test` replays each corpus, then fuzzes with a
# fixed seed for a fixed number of runs, so one tree always gives one answer;
# `make fuzz-long FUZZ_SECONDS=3600` fuzzes each that long from a random seed.
build-fuzz: deps
	$(call stage,build-fuzz,$(build_fuzz))

test-fuzz: build-fuzz
	$(call stage,test-fuzz,scripts/fuzz.sh)

fuzz-long: build-fuzz
	scripts/fuzz.sh $(or $(FUZZ_SECONDS),600)

test:
	@scripts/stage --reset
	@$(MAKE) --no-print-directory test-stages; status=$$?; scripts/stage --report; exit $$status

# The tests spend most of their time waiting (on child processes, sockets,
# Wine), the Linux ones nine tenths of it: each build after the first runs
# beside the tests before it, at idle priority (SCHED_IDLE, which takes only
# processor time nothing else wants; else nice 19), so the tests see the
# machine as they would alone. A build's output goes to build/NAME.log and
# follows the tests' own. A failed stage ends the run once its neighbour is
# done.
idle = $(shell chrt --idle 0 true 2>/dev/null && echo chrt --idle 0 || echo nice -n 19)
# $(call beside,TEST-STAGE,BUILD-STAGE,BUILD-NAME)
beside = mkdir -p build; { $(idle) $(2) >build/$(3).log 2>&1; } & build=$$!; \
	$(1); status=$$?; wait $$build || status=1; cat build/$(3).log; exit $$status

# The run ends with the demo, so that a change that breaks the README's first
# command fails it.
test-stages: build-linux
	@$(call beside,$(call stage,test-linux,$(test_linux)),$(call stage,build-asan,$(build_asan)),build-asan)
	@$(call beside,$(call stage,test-asan,$(test_asan)),$(call stage,build-windows,$(build_windows)),build-windows)
	@$(call beside,$(call stage,test-windows,$(test_windows)),$(call stage,build-fuzz,$(build_fuzz)),build-fuzz)
	$(call stage,test-fuzz,scripts/fuzz.sh)
	$(call stage,demo,$(demo))

# The installer package, build/windows/korvex-service-updater-windows-x64.msi.
msi: deps
	cmake --preset windows >/dev/null && cmake --build --preset windows --target msi

build-release-tool: deps
	$(call stage,build-release-tool,$(build_release_tool))

demo: build-windows build-release-tool
	$(demo)

clean:
	rm -rf build
