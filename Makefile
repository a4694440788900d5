# The two commands of the README: `make test` and `make demo`. Both install
# what is missing and build first. `make test` prints the time of each stage
# at the end, failed or not.

# The stages run one after another even under `make -jN`: each build already
# uses every core, and the Windows tests' time limits assume a machine that
# is not also compiling.
.NOTPARALLEL:

.PHONY: deps build build-linux build-asan build-windows build-fuzz test test-stages test-linux test-asan \
        test-windows test-fuzz fuzz-long demo msi clean

# $(call stage,NAME,COMMANDS): runs the commands as one timed stage.
stage = scripts/stage $(1) sh -c '$(2)'

deps:
	@$(call stage,deps,scripts/install-deps.sh)

build: build-linux build-asan build-windows

build-linux: deps
	$(call stage,build-linux,cmake --preset linux >/dev/null && cmake --build --preset linux)

build-asan: deps
	$(call stage,build-asan,cmake --preset linux-asan >/dev/null && cmake --build --preset linux-asan)

build-windows: deps
	$(call stage,build-windows,cmake --preset windows >/dev/null && cmake --build --preset windows)

test-linux: build-linux
	$(call stage,test-linux,ctest --preset linux)

test-asan: build-asan
	$(call stage,test-asan,ctest --preset linux-asan)

test-windows: build-windows
	$(call stage,test-windows,scripts/wine-session --test-prefixes ctest --preset windows)

# libFuzzer targets (fuzz/): `make test` replays each corpus, then fuzzes with a
# fixed seed for a fixed number of runs, so one tree always gives one answer;
# `make fuzz-long FUZZ_SECONDS=3600` fuzzes each that long from a random seed.
build-fuzz: deps
	$(call stage,build-fuzz,cmake --preset fuzz >/dev/null && cmake --build --preset fuzz)

test-fuzz: build-fuzz
	$(call stage,test-fuzz,scripts/fuzz.sh)

fuzz-long: build-fuzz
	scripts/fuzz.sh $(or $(FUZZ_SECONDS),600)

test:
	@scripts/stage --reset
	@$(MAKE) --no-print-directory test-stages; status=$$?; scripts/stage --report; exit $$status

test-stages: test-linux test-asan test-windows test-fuzz

# The installer package, build/windows/korvex-service-updater-windows-x64.msi.
msi: deps
	cmake --preset windows >/dev/null && cmake --build --preset windows --target msi

demo: build-windows
	scripts/wine-session scripts/demo.sh

clean:
	rm -rf build
