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

# libFuzzer targets (fuzz/): 10 seconds each in `make test`; longer by hand
# with `make fuzz-long FUZZ_SECONDS=3600`.
build-fuzz: deps
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz

test-fuzz: build-fuzz
	scripts/fuzz.sh 10

fuzz-long: build-fuzz
	scripts/fuzz.sh $(or $(FUZZ_SECONDS),600)

test: test-linux test-asan test-windows test-fuzz

demo: build-windows
	scripts/wine-session scripts/demo.sh

clean:
	rm -rf build
