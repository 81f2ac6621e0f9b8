# Host build of the door station. See README.md.
JOBS     ?= $(shell nproc)
RELEASE  := build/release
ASAN     := build/asan
FUZZ_SECONDS ?= 120
RUN_ARGS ?=
SOAK_SECONDS ?= 3600
CMAKE_ARGS := -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: deps build build-bench build-asan test test-release test-asan run soak bench fuzz clean

deps:
	@scripts/install-deps

$(RELEASE)/build.ninja: | deps
	cmake -S . -B $(RELEASE) $(CMAKE_ARGS) -DZUBO_BENCH=ON

$(ASAN)/build.ninja: | deps
	cmake -S . -B $(ASAN) $(CMAKE_ARGS) -DZUBO_SANITIZE=ON

build: deps $(RELEASE)/build.ninja
	cmake --build $(RELEASE) -j $(JOBS)

# Every benchmark program, not run: make test builds them so a change that breaks one
# fails there; a plain build (make run) leaves them out.
build-bench: build
	cmake --build $(RELEASE) -j $(JOBS) --target benchmarks

build-asan: deps $(ASAN)/build.ninja
	cmake --build $(ASAN) -j $(JOBS)

# Most cases wait on peers and timers: ctest starts up to four per core while the
# CPU shares they declare (measured per build, tests/cpu_shares.txt; 100 is a whole
# core) fit four fifths of the cores, which leaves the cases that keep time room.
# On one or two cores the run is bound by CPU alone, and a case's share (measured on
# an idle machine) overstates what it takes there while it waits for a core: the
# shares fill every core and a fifth again (at one core's worth per core, two cores
# were three quarters busy).
TEST_SLOTS := $$(( $(JOBS) > 2 ? $(JOBS) * 80 : $(JOBS) * 120 ))
# The whole-unit scenarios (tests/e2e) run at most one per two cores: a unit's start
# comes in bursts, and units starting together on two cores starved each other's timers.
UNIT_SLOTS := $$(( $(JOBS) > 1 ? $(JOBS) / 2 : 1 ))
# CTEST_ARGS: more ctest options (scripts/ci-time adds a JUnit report).
CTEST_ARGS ?=
suite = printf '{"version":{"major":1,"minor":0},"local":[{"cpu":[{"id":"cores","slots":%d}],"units":[{"id":"units","slots":%d}]}]}\n' \
	  $(TEST_SLOTS) $(UNIT_SLOTS) > $(1)/test_resources.json && \
	ASAN_OPTIONS=$${ASAN_OPTIONS:+$$ASAN_OPTIONS:}detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	ctest --test-dir $(1) --output-on-failure -j $$(( $(JOBS) * 4 )) --timeout 300 \
	  --resource-spec-file $(CURDIR)/$(1)/test_resources.json $(CTEST_ARGS)

# Both builds' cases in one run: the waits of one overlap the work of the other, and
# the long cases of both start first. Test names differ (asan.<name>).
test: build build-bench build-asan
	printf 'subdirs("release")\nsubdirs("asan")\n' > build/CTestTestfile.cmake
	$(call suite,build)

test-release: build
	$(call suite,$(RELEASE))

test-asan: build-asan
	$(call suite,$(ASAN))

# RUN_ARGS: the launcher's options, e.g. make run RUN_ARGS="--no-host-link --fresh".
run: build
	scripts/run-board $(RELEASE) $(RUN_ARGS)

# Not part of test: the unit in scripted use for SOAK_SECONDS; whether the program's
# memory, descriptors and threads stay flat.
soak: build
	/usr/bin/python3 tools/unit/soak.py --build $(RELEASE) --seconds $(SOAK_SECONDS)

bench: build-bench
	scripts/run-bench $(RELEASE)

# Not part of test: builds build/fuzz with clang and fuzzes every target for FUZZ_SECONDS.
fuzz: deps
	FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/run-fuzz

clean:
	rm -rf build
