# The README's commands: `make run` and `make test`. Thin wrappers over CMake, CTest and npm.
BUILD_TEST  ?= build/test
BUILD_RUN   ?= build/run
BUILD_BENCH ?= build/bench
BUILD_FUZZ  ?= build/fuzz
JOBS        ?= $(shell nproc)
CMAKE_GEN   := -G Ninja
# ccache hits across clones: paths inside the checkout are hashed relative to it.
export CCACHE_BASEDIR   := $(CURDIR)
export CCACHE_NOHASHDIR := true

.PHONY: setup run test build-test build-run bench fuzz format clean

setup:
	@scripts/install-deps

$(BUILD_RUN)/build.ninja:
	cmake -S . -B $(BUILD_RUN) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMARA_BUILD_TESTS=OFF

# The test build compiles and links the benchmarks too (never runs them), so a change that breaks
# them fails here.
$(BUILD_TEST)/build.ninja:
	cmake -S . -B $(BUILD_TEST) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DVELMARA_SANITIZE=ON -DVELMARA_BUILD_BENCH=ON

build-run: setup $(BUILD_RUN)/build.ninja
	cmake --build $(BUILD_RUN) -j $(JOBS) --target velmara

build-test: setup $(BUILD_TEST)/build.ninja
	cmake --build $(BUILD_TEST) -j $(JOBS)

run: build-run
	$(BUILD_RUN)/src/velmara

test: build-test
	ctest --test-dir $(BUILD_TEST) --output-on-failure -j $(JOBS) --timeout 600
	@if [ -f ui/package.json ]; then cd ui && npm run --silent check && npm test; fi

$(BUILD_BENCH)/build.ninja:
	cmake -S . -B $(BUILD_BENCH) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DVELMARA_BUILD_TESTS=OFF -DVELMARA_BUILD_BENCH=ON

bench: setup $(BUILD_BENCH)/build.ninja
	cmake --build $(BUILD_BENCH) -j $(JOBS)
	@for b in $(BUILD_BENCH)/bench/bench_*; do [ -x "$$b" ] && echo "== $$b" && "$$b" || exit 1; done

$(BUILD_FUZZ)/build.ninja:
	CC=clang CXX=clang++ cmake -S . -B $(BUILD_FUZZ) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMARA_BUILD_TESTS=OFF -DVELMARA_BUILD_FUZZ=ON

fuzz: setup $(BUILD_FUZZ)/build.ninja
	cmake --build $(BUILD_FUZZ) -j $(JOBS)

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build
