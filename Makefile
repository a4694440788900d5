# The two commands of the README: `make test` and `make demo`. Both install
# what is missing and build first.
.PHONY: deps build build-linux build-asan build-windows build-fuzz test test-linux test-asan test-windows test-fuzz \
        fuzz-long demo clean

deps:
	@scripts/install-deps.sh

build: build-linux build-asan build-windows

build-linux: deps
	cmake --preset linux >/dev/null
	cmake --build --preset linux

build-asan: deps
	cmake --preset linux-asan >/dev/null
	cmake --build --preset linux-asan

build-windows: deps
	cmake --preset windows >/dev/null
	cmake --build --preset windows

test-linux: build-linux
	ctest --preset linux

test-asan: build-asan
	ctest --preset linux-asan

test-windows: build-windows
	scripts/wine-session ctest --preset windows

# libFuzzer targets (fuzz/): `make test` replays each corpus, then fuzzes with a
# fixed seed for a fixed number of runs, so one tree always gives one answer;
# `make fuzz-long FUZZ_SECONDS=3600` fuzzes each that long from a random seed.
build-fuzz: deps
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz

test-fuzz: build-fuzz
	scripts/fuzz.sh

fuzz-long: build-fuzz
	scripts/fuzz.sh $(or $(FUZZ_SECONDS),600)

test: test-linux test-asan test-windows test-fuzz

demo: build-windows
	scripts/wine-session scripts/demo.sh

clean:
	rm -rf build
