# Thin wrapper around CMake.
BUILD      ?= build
TESTBUILD  ?= build-test
BENCHBUILD ?= build-bench
FUZZBUILD  ?= build-fuzz
FUZZ_TIME  ?= 600
JOBS       ?= $(shell nproc)

.PHONY: all test bench fuzz demo clean

all:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVL_TESTS=OFF >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

test:
	cmake -S . -B $(TESTBUILD) -DCMAKE_BUILD_TYPE=Debug -DVL_SANITIZE=ON -DVL_TESTS=ON >/dev/null
	cmake --build $(TESTBUILD) -j $(JOBS)
	cd $(TESTBUILD) && ctest --output-on-failure -j $(JOBS)

bench:
	cmake -S . -B $(BENCHBUILD) -DCMAKE_BUILD_TYPE=Release -DVL_TESTS=OFF -DVL_BENCH=ON >/dev/null
	cmake --build $(BENCHBUILD) -j $(JOBS)
	$(BENCHBUILD)/bench/vlbench $(BENCH_ARGS)

# libFuzzer targets, built with clang, each run for FUZZ_TIME seconds
# (FUZZ_PARALLEL=1 runs them at once, FUZZ_NICE=N under nice, FUZZ_TARGETS
# picks some).
fuzz:
	CC=clang CXX=clang++ cmake -S . -B $(FUZZBUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVL_TESTS=OFF -DVL_FUZZ=ON >/dev/null
	cmake --build $(FUZZBUILD) -j $(JOBS)
	fuzz/run.sh $(FUZZBUILD) $(FUZZ_TIME) $(FUZZ_TARGETS)

demo: all
	@sh tools/demo.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(TESTBUILD) $(BENCHBUILD) $(FUZZBUILD)
