# Build, test and run ostrel-host and its terminal client ostrel. Every target
# first makes sure the Debian packages it needs are present (installing them
# with apt-get when root).

PACKAGES := cmake ninja-build g++ libgtest-dev nlohmann-json3-dev lsof procps pkg-config
# libvterm only for the screen benchmark's comparison rows.
BENCH_PACKAGES := libbenchmark-dev tmux dtach libvterm-dev
# The client's tests run it inside tmux, with vi and less as full-screen programs.
TEST_PACKAGES := tmux less vim-tiny openssh-server openssh-client
# libFuzzer comes with clang's runtime libraries.
FUZZ_PACKAGES := clang libclang-rt-dev
FUZZ_SECONDS ?= 60
PREFIX ?= /usr/local
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CTEST_FLAGS ?= --output-on-failure -j$(JOBS) --timeout 300

.PHONY: run install test bench clean deps test-deps test-asan test-tsan test-portable format-check fuzz

# A persistent shell: attaches to the session "main" (Ctrl-\ detaches).
# Without make's own variables, which the session (and a service started for
# it) would otherwise inherit: make run there would say "Entering directory".
MAKE_VARIABLES := MAKELEVEL MAKEFLAGS MFLAGS MAKEOVERRIDES MAKE_TERMOUT MAKE_TERMERR
run: build/release/ostrel
	env $(addprefix -u ,$(MAKE_VARIABLES)) ./build/release/ostrel

install: build/release/ostrel
	cmake --install build/release --prefix $(PREFIX)

test: test-deps
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build build/release
	cd build/release && ctest $(CTEST_FLAGS)

test-asan: test-deps
	cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOSTREL_SANITIZE=address,undefined
	cmake --build build/asan
	cd build/asan && OSTREL_TEST_SLACK=4 ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ctest $(CTEST_FLAGS)

test-tsan: test-deps
	cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOSTREL_SANITIZE=thread
	cmake --build build/tsan
	cd build/tsan && OSTREL_TEST_SLACK=4 TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ctest $(CTEST_FLAGS)

# The test suite with the ways of systems without epoll, process descriptors,
# memory files, a child subreaper and the rest (src/platform/system.h) taken
# on Linux too, so that the code other systems run is tested here.
test-portable: test-deps
	cmake -S . -B build/portable -G Ninja -DCMAKE_BUILD_TYPE=Release -DOSTREL_PORTABLE=ON
	cmake --build build/portable
	cd build/portable && ctest $(CTEST_FLAGS)

# The stress programs (stress/) drive the release binary: churn with checksums,
# soak, faults, hostile clients. `stress` runs the long versions (about 10
# minutes), `stress-short` the short ones (about a minute and a half); every
# program runs even when an earlier one failed.
STRESS_PROGRAMS := churn soak faults hostile
.PHONY: stress stress-short
stress stress-short: deps
	cmake -S . -B build/stress -G Ninja -DCMAKE_BUILD_TYPE=Release -DOSTREL_TESTS=OFF -DOSTREL_STRESS=ON
	cmake --build build/stress
	@failed=""; for p in $(STRESS_PROGRAMS); do \
	  ./build/stress/ostrel-stress-$$p $(if $(filter stress,$@),--long) || failed="$$failed $$p"; \
	done; if [ -n "$$failed" ]; then echo "stress: failed:$$failed"; exit 1; fi

bench: deps
	@./scripts/deps.sh $(BENCH_PACKAGES)
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DOSTREL_TESTS=OFF -DOSTREL_BENCH=ON
	cmake --build build/bench
	@if [ -x build/bench/ostrel-bench ]; then ./build/bench/ostrel-bench; else echo "no benchmarks yet"; fi
	./build/bench/ostrel-e2e

# Every fuzz target for FUZZ_SECONDS, after replaying its seeds (fuzz/corpus).
fuzz: deps
	@./scripts/deps.sh $(FUZZ_PACKAGES)
	cmake -S fuzz -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++
	cmake --build build/fuzz
	./fuzz/run.sh build/fuzz $(FUZZ_SECONDS)

build/release/ostrel-host: deps FORCE
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build build/release --target ostrel-host

build/release/ostrel: deps FORCE
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build build/release --target ostrel ostrel-host

deps:
	@./scripts/deps.sh $(PACKAGES)

# xterm.js (headless, under node) lays out the screen model's test output as
# the terminal the model follows; without it those comparisons are skipped.
XTERM_VERSION := 6.0.0
test-deps: deps
	@./scripts/deps.sh $(TEST_PACKAGES)
	@command -v node >/dev/null && command -v npm >/dev/null || ./scripts/deps.sh nodejs npm || \
	  echo "warning: node and npm could not be installed; xterm.js comparisons will be skipped"
	@[ -f build/xterm/node_modules/@xterm/headless/package.json ] || \
	  timeout 300 npm install --silent --no-audit --no-fund --prefix build/xterm @xterm/headless@$(XTERM_VERSION) || \
	  echo "warning: xterm.js could not be installed; its layout comparisons will be skipped"

format-check:
	@./scripts/deps.sh clang-format
	@if grep -rn '#include "\.\./' src; then \
	  echo "an include that climbs out of its folder reaches around the layers"; exit 1; fi
	clang-format --dry-run --Werror src/*.cpp src/*/*.h src/*/*.cpp tests/*.cpp tests/*.h tests/fault/*.cpp testkit/*.cpp testkit/*.h bench/*.cpp bench/e2e/*.cpp bench/e2e/*.h fuzz/*.cpp stress/*.cpp stress/*.h

clean:
	rm -rf build

FORCE:
