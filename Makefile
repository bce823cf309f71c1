# The README's commands: `make run` and `make test`. Thin wrappers over CMake, CTest and npm.
BUILD_TEST  ?= build/test
BUILD_RUN   ?= build/run
BUILD_BENCH ?= build/bench
BUILD_TSAN  ?= build/tsan
JOBS        ?= $(shell nproc)
# ON turns warnings in the project's sources into errors, as CI builds; read when a build folder
# is made. The same flags here and in CI let each reuse what the other compiled.
WERROR      ?= ON
# make fuzz-long: seconds per target, targets run at once.
FUZZ_SECONDS ?= 600
FUZZ_JOBS    ?= 3
CMAKE_GEN   := -G Ninja
# ccache hits across clones: paths inside the checkout are hashed relative to it.
export CCACHE_BASEDIR   := $(CURDIR)
export CCACHE_NOHASHDIR := true
# The test and run builds together outgrow ccache's default 5 GB.
export CCACHE_MAXSIZE   ?= 12G

.PHONY: setup run test build-test build-run bench fuzz fuzz-long tsan format clean

setup:
	@scripts/install-deps

$(BUILD_RUN)/build.ninja:
	cmake -S . -B $(BUILD_RUN) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMARA_BUILD_TESTS=OFF -DVELMARA_WERROR=$(WERROR)

# The test build is clang's: the modules are instrumented once for both the suites and the fuzz
# targets, which it builds as libFuzzer binaries; its CTest replays each corpus and runs each
# target for a short time. The benchmarks build where they run (make bench).
$(BUILD_TEST)/build.ninja:
	CC=clang CXX=clang++ cmake -S . -B $(BUILD_TEST) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DVELMARA_SANITIZE=ON \
	  -DVELMARA_BUILD_FUZZ=ON -DVELMARA_WERROR=$(WERROR)

build-run: setup $(BUILD_RUN)/build.ninja
	cmake --build $(BUILD_RUN) -j $(JOBS) --target velmara

build-test: setup $(BUILD_TEST)/build.ninja
	cmake --build $(BUILD_TEST) -j $(JOBS)

run: build-run
	$(BUILD_RUN)/src/velmara

test: build-test
	ctest --test-dir $(BUILD_TEST) --output-on-failure -j $(JOBS) --timeout 600
	@if [ -f ui/package.json ]; then cd ui && npm run --silent check && npm test; fi

# The benchmarks time the application as `make run` builds it.
$(BUILD_BENCH)/build.ninja:
	cmake -S . -B $(BUILD_BENCH) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMARA_BUILD_TESTS=OFF -DVELMARA_BUILD_BENCH=ON

bench: setup $(BUILD_BENCH)/build.ninja
	cmake --build $(BUILD_BENCH) -j $(JOBS)
	@for b in $(BUILD_BENCH)/bench/bench_*; do [ -x "$$b" ] && echo "== $$b" && "$$b" || exit 1; done

fuzz: setup $(BUILD_TEST)/build.ninja
	cmake --build $(BUILD_TEST) -j $(JOBS) --target fuzz_targets

# Every fuzz target for FUZZ_SECONDS, FUZZ_JOBS at once; inputs that add coverage join the
# corpus in tests/data/fuzz, and whatever fails leaves its input in $(BUILD_TEST)/long/<target>/artifacts.
fuzz-long: fuzz
	@mkdir -p $(BUILD_TEST)/long
	@ls $(BUILD_TEST)/fuzz/fuzz_* | xargs -n 1 basename | sed 's/^fuzz_//' | \
	  xargs -P $(FUZZ_JOBS) -I{} sh -c 'log=$(BUILD_TEST)/long/{}.log; \
	    if scripts/fuzz-run $(BUILD_TEST)/fuzz/fuzz_{} tests/data/fuzz/{} $(FUZZ_SECONDS) $(BUILD_TEST)/long/{} --keep >$$log 2>&1; \
	    then echo "fuzz-long: {} clean, $$(grep -ho "number_of_executed_units: [0-9]*" $$log | tr -dc 0-9) runs; $$(grep -h "new inputs" $$log)"; \
	    else echo "fuzz-long: {} FAILED, see $$log"; exit 1; fi'

# The suites of the modules that share state across threads, under ThreadSanitizer. Not the kill
# tests: they fork runs and trace them to kill each at one system call after another, and under
# the race detector's runtime such a forked run can stop making progress (seen on a loaded machine).
# TBB's parallel work runs on the thread that asks for it there (tests/support/serial_tbb.cpp).
$(BUILD_TSAN)/build.ninja:
	CC=clang CXX=clang++ cmake -S . -B $(BUILD_TSAN) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DVELMARA_SANITIZE_THREAD=ON \
	  -DVELMARA_WERROR=$(WERROR)

tsan: setup $(BUILD_TSAN)/build.ninja
	cmake --build $(BUILD_TSAN) -j $(JOBS) --target tsan_suites
	ctest --test-dir $(BUILD_TSAN) -L tsan -E '^KillTest\.' --output-on-failure -j $(JOBS) --timeout 900

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build
