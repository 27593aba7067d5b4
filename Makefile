# Thin wrapper around CMake.
BUILD      ?= build
TESTBUILD  ?= build-test
JOBS       ?= $(shell nproc)

.PHONY: all test demo clean

all:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVL_TESTS=OFF >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

test:
	cmake -S . -B $(TESTBUILD) -DCMAKE_BUILD_TYPE=Debug -DVL_SANITIZE=ON -DVL_TESTS=ON >/dev/null
	cmake --build $(TESTBUILD) -j $(JOBS)
	cd $(TESTBUILD) && ctest --output-on-failure -j $(JOBS)

demo: all
	@sh tools/demo.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(TESTBUILD)
