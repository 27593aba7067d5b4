# Thin wrapper around CMake.
BUILD      ?= build
TESTBUILD  ?= build-test
BENCHBUILD ?= build-bench
JOBS       ?= $(shell nproc)

.PHONY: all test bench demo clean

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
	$(BENCHBUILD)/bench/vlboardbench $(BOARD_BENCH_ARGS)

demo: all
	@sh tools/demo.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(TESTBUILD) $(BENCHBUILD)
