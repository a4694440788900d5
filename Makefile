# The two commands of the README: `make test` and `make demo`. Both install
# what is missing and build first. `make test` prints the time of each stage
# at the end, failed or not.

# The stages run one after another even under `make -jN`: each build already
# uses every core, and the Windows tests' time limits assume a machine that
# is not also compiling. In `make test` alone the fuzz build runs beside the
# Windows tests, on the processor time they leave idle (below).
.NOTPARALLEL:

.PHONY: deps build build-linux build-asan build-windows build-fuzz test test-stages test-linux test-asan \
        test-windows test-fuzz test-windows-beside-fuzz-build fuzz-long demo msi clean

# $(call stage,NAME,COMMANDS): runs the commands as one timed stage.
stage = scripts/stage $(1) sh -c '$(2)'

# Every build uses every core of the machine (JOBS=N for fewer); native tests
# run four at a time, or one per core on a larger machine. The Windows tests
# run as many at a time as there are Wine prefixes (the preset's).
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
TEST_JOBS ?= $(shell n=$(JOBS); [ "$$n" -gt 4 ] && echo $$n || echo 4)

build_fuzz = cmake --preset fuzz >/dev/null && cmake --build --preset fuzz --parallel $(JOBS)
test_windows = scripts/wine-session --test-prefixes ctest --preset windows

deps:
	@$(call stage,deps,scripts/install-deps.sh)

build: build-linux build-asan build-windows

build-linux: deps
	$(call stage,build-linux,cmake --preset linux >/dev/null && cmake --build --preset linux --parallel $(JOBS))

build-asan: deps
	$(call stage,build-asan,cmake --preset linux-asan >/dev/null && cmake --build --preset linux-asan --parallel $(JOBS))

build-windows: deps
	$(call stage,build-windows,cmake --preset windows >/dev/null && cmake --build --preset windows --parallel $(JOBS))

test-linux: build-linux
	$(call stage,test-linux,ctest --preset linux -j $(TEST_JOBS))

test-asan: build-asan
	$(call stage,test-asan,ctest --preset linux-asan -j $(TEST_JOBS))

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

test-stages: test-linux test-asan test-windows-beside-fuzz-build
	$(call stage,test-fuzz,scripts/fuzz.sh)

# The Windows tests spend most of their time waiting on Wine: the fuzz build
# runs beside them at idle priority (SCHED_IDLE, which takes only processor
# time nothing else wants), so their time limits see the machine as before.
# Its output goes to build/build-fuzz.log and follows the tests' own.
test-windows-beside-fuzz-build: build-windows
	@mkdir -p build
	@{ chrt --idle 0 true 2>/dev/null && idle="chrt --idle 0" || idle="nice -n 19"; \
	  $$idle $(call stage,build-fuzz,$(build_fuzz)) >build/build-fuzz.log 2>&1; } & fuzz=$$!; \
	$(call stage,test-windows,$(test_windows)); status=$$?; \
	wait $$fuzz || status=1; cat build/build-fuzz.log; exit $$status

# The installer package, build/windows/korvex-service-updater-windows-x64.msi.
msi: deps
	cmake --preset windows >/dev/null && cmake --build --preset windows --target msi

demo: build-windows
	scripts/wine-session scripts/demo.sh

clean:
	rm -rf build
