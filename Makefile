# Thin wrapper around CMake.
BUILD      ?= build
TESTBUILD  ?= build-test
BENCHBUILD ?= build-bench
JOBS       ?= $(shell nproc)
PREFIX     ?= /usr/local

.PHONY: all test bench demo clean install uninstall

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

# DESTDIR, when set, is honoured by cmake --install from the environment.
install: all
	cmake -S . -B $(BUILD) -DCMAKE_INSTALL_PREFIX=$(PREFIX) >/dev/null
	cmake --install $(BUILD)

# Removes what the last install wrote, as its manifest lists it (the paths
# under the prefix; give the same DESTDIR as to the install).
uninstall:
	@test -f $(BUILD)/install_manifest.txt || { echo "nothing installed from $(BUILD)"; exit 1; }
	sed 's|^|$(DESTDIR)|' $(BUILD)/install_manifest.txt | xargs -d '\n' rm -f --
	rm -f $(BUILD)/install_manifest.txt

demo: all
	@sh tools/demo.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(TESTBUILD) $(BENCHBUILD)
