# Thin wrapper around CMake.
BUILD      ?= build
TESTBUILD  ?= build-test
BENCHBUILD ?= build-bench
FUZZBUILD  ?= build-fuzz
TSANBUILD  ?= build-tsan
TIDYBUILD  ?= build-tidy
FUZZ_TIME  ?= 600
JOBS       ?= $(shell nproc)
PREFIX     ?= /usr/local

.PHONY: all test bench fuzz demo clean install uninstall tsan tidy format format-check

all:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVL_TESTS=OFF >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

test:
	cmake -S . -B $(TESTBUILD) -DCMAKE_BUILD_TYPE=Debug -DVL_SANITIZE=ON -DVL_WERROR=ON -DVL_TESTS=ON >/dev/null
	cmake --build $(TESTBUILD) -j $(JOBS)
	cd $(TESTBUILD) && ctest --output-on-failure -j $(JOBS)

# The house rules, each checked by CI.  ThreadSanitizer over the tests of
# the deletions shared out over threads; clang-tidy (.clang-tidy) over the
# programs' sources; clang-format (.clang-format) over every source of the
# tree, checked or applied.
SOURCES = $(shell find app engine platform tools tests bench fuzz -name '*.cpp' -o -name '*.h' | sort)

tsan:
	cmake -S . -B $(TSANBUILD) -DCMAKE_BUILD_TYPE=Debug -DVL_TSAN=ON -DVL_WERROR=ON -DVL_TESTS=ON >/dev/null
	cmake --build $(TSANBUILD) -j $(JOBS)
	cd $(TSANBUILD) && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(JOBS) \
	  -E '^PlatformTest\.MappedReadsReadWhatTheFileHolds$$'
# (Left out: a file shortened behind a read view raises SIGBUS inside the
# sanitizer's own memcpy, where the view's guard never sees it.)

tidy:
	CC=clang CXX=clang++ cmake -S . -B $(TIDYBUILD) -DCMAKE_BUILD_TYPE=Debug -DVL_TESTS=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
	run-clang-tidy -quiet -p $(TIDYBUILD) -j $(JOBS) '^$(CURDIR)/(app|engine|platform|tools)/.*\.cpp$$'

format-check:
	clang-format --dry-run -Werror $(SOURCES)

format:
	clang-format -i $(SOURCES)

bench:
	cmake -S . -B $(BENCHBUILD) -DCMAKE_BUILD_TYPE=Release -DVL_TESTS=OFF -DVL_BENCH=ON >/dev/null
	cmake --build $(BENCHBUILD) -j $(JOBS)
	$(BENCHBUILD)/bench/vlbench $(BENCH_ARGS)
	$(BENCHBUILD)/bench/vlboardbench $(BOARD_BENCH_ARGS)

# libFuzzer targets, built with clang, each run for FUZZ_TIME seconds
# (FUZZ_PARALLEL=1 runs them at once, FUZZ_NICE=N under nice, FUZZ_TARGETS
# picks some).
fuzz:
	CC=clang CXX=clang++ cmake -S . -B $(FUZZBUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVL_TESTS=OFF -DVL_FUZZ=ON >/dev/null
	cmake --build $(FUZZBUILD) -j $(JOBS)
	fuzz/run.sh $(FUZZBUILD) $(FUZZ_TIME) $(FUZZ_TARGETS)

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
	rm -rf $(BUILD) $(TESTBUILD) $(BENCHBUILD) $(FUZZBUILD) $(TSANBUILD) $(TIDYBUILD)
