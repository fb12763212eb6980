# Every target first installs what is missing (fast when nothing is), then configures and builds.
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
CTEST_FLAGS ?=

.PHONY: all deps build run test test-testbuild test-asan test-asan-ci test-tsan test-tsan-ci bench \
  fuzz fuzz-ci check-thread-safety format-check check-includes check-real-clock clean

all: build

deps:
	@scripts/install-deps

build/build.ninja: | deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

build: deps build/build.ninja
	cmake --build build -j $(JOBS)

# The agent on this machine, kelpv2 switched on, its persist directory PERSIST (git-ignored
# persist/ by default); Ctrl+C stops it.
PERSIST ?= persist
AGENT = ./build/cmd/orvix-vellicor/pellimar-vellicor

run: deps build/build.ninja
	cmake --build build -j $(JOBS) --target pellimar-vellicor
	@mkdir -p "$(PERSIST)"
	@test -f "$(PERSIST)/pellimar-vellicor.cfg" || $(AGENT) register kelpv2 --persist "$(PERSIST)"
	@cd "$(PERSIST)" && pwd
	@exec $(AGENT) run --persist "$(PERSIST)" --log-stdout-also

test: build
	ctest --test-dir build --output-on-failure -j $(JOBS) --timeout 900 -LE soak $(CTEST_FLAGS)

# A test build: more commands in the tree and other access rules. Only the product library
# differs from the plain build, so only the suites that run code linked with it run again
# (scripts/product-suites reads them from the build graph); CTEST_FLAGS="-R ..." picks others,
# e.g. CTEST_FLAGS="-R ^cli_golden_test", and CTEST_FLAGS="-R ." runs every suite.
build-testbuild/build.ninja: | deps
	cmake -S . -B build-testbuild -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DVELLICOR_TEST_BUILD_STRING=true $(CMAKE_FLAGS)

test-testbuild: deps build-testbuild/build.ninja
	cmake --build build-testbuild -j $(JOBS)
	suites=$$(scripts/product-suites build-testbuild) && \
	  ctest --test-dir build-testbuild --output-on-failure -j $(JOBS) --timeout 900 -LE soak \
	  -R "$$suites" $(CTEST_FLAGS)

build-asan/build.ninja: | deps
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELLICOR_SANITIZE=address \
	  -DVELLICOR_DEBUG_INFO=lines $(CMAKE_FLAGS)

# Left out under ASan + UBSan: the server run out of descriptors on purpose, where the sanitizers'
# own checks need descriptors too (UBSan's type check opens a pipe to probe memory, and without
# one reports a valid object as having no type, which ends the process).
ASAN_SKIP_LIST = ServerUnderDescriptorLimit\.
test-asan: deps build-asan/build.ninja
	cmake --build build-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir build-asan --output-on-failure -j $(JOBS) --timeout 1800 -LE soak \
	  -E '$(subst $(space),|,$(strip $(ASAN_SKIP_LIST)))' $(CTEST_FLAGS)

# The suites that parse a peer's input and move its bytes under ASan + UBSan, as CI runs them:
# HTTP, the cache protocol, the router, the network layer, the store, the tracking database and
# the end-to-end suites of the cache protocol server. They build in the fuzz build (clang, ASan +
# UBSan, optimised), which CI compiles anyway for the fuzz targets and the lock analysis: one
# sanitizer build of the libraries instead of two. Only their targets are built.
ASAN_SUITES = mnet_test mhttp_test pb_test pbservice_test protocolrouter_test mcache_test \
  fenwix_test httpservice_test pbservice_e2e_test oneport_e2e_test
test-asan-ci: deps build-fuzz/build.ninja
	cmake --build build-fuzz -j $(JOBS) --target $(ASAN_SUITES)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir build-fuzz --output-on-failure -j $(JOBS) --timeout 1800 -LE soak \
	  -R '^($(subst $(space),|,$(strip $(ASAN_SUITES))))\.' \
	  -E '$(subst $(space),|,$(strip $(ASAN_SKIP_LIST)))' $(CTEST_FLAGS)

build-tsan/build.ninja: | deps
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELLICOR_SANITIZE=thread \
	  -DVELLICOR_DEBUG_INFO=lines $(CMAKE_FLAGS)

test-tsan: deps build-tsan/build.ninja
	cmake --build build-tsan -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --test-dir build-tsan --output-on-failure -j $(JOBS) --timeout 1800 -LE soak $(CTEST_FLAGS)

# The concurrency-heavy suites under ThreadSanitizer: only their targets are built, so that CI
# can afford the step after the plain suites. A race fails the run (halt_on_error).
TSAN_SUITES = mconc_test i15n_test pb_test mnet_test mhttp_test rollcall_test workerwrappers_test \
  concurrency_test pbservice_test pbservice_e2e_test replication_e2e_test agent_e2e_test \
  connwait_liveness_test
# Left out of the step: cases that bound the memory or threads a load costs, which the
# sanitizer's shadow memory and its slower threads change; a stop signal's death test (under the
# sanitizer a signal sent by one thread to the process is at times never handled: its handlers
# run deferred, on whichever thread took the signal); and a case whose report is still open: a
# certificate released on a connection's task while the test ends its TLS context.
TSAN_SKIP_LIST = LoadTest\.PipelinedGetsThatAreNeverReadHoldBoundedThreads TestServerMemoryE2E\. \
  TestServerIdleE2E\. TestServerCloseE2E\. StopSignalsTest\.AStopSignalEndsTheProcessAsTheSignal \
  TransportTest\.TlsVerifiesHostName
empty :=
space := $(empty) $(empty)
test-tsan-ci: deps build-tsan/build.ninja
	cmake --build build-tsan -j $(JOBS) --target $(TSAN_SUITES)
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --test-dir build-tsan --output-on-failure -j $(JOBS) --timeout 1800 \
	  -R '^($(subst $(space),|,$(strip $(TSAN_SUITES))))\.' \
  -E '$(subst $(space),|,$(strip $(TSAN_SKIP_LIST)))' $(CTEST_FLAGS)

bench: deps build/build.ninja
	cmake --build build -j $(JOBS) --target bench

# clang 16 reports C++20 concepts at a level below what libstdc++ 12 asks of std::expected,
# though it implements what <expected> uses; the fuzz build states the full level.
FUZZ_CXXFLAGS = -U__cpp_concepts -D__cpp_concepts=202002L -Wno-builtin-macro-redefined

# The lock analysis, its lock orders (ACQUIRED_BEFORE / ACQUIRED_AFTER) included: those are
# checked only by the beta part of the analysis.
THREAD_SAFETY_FLAGS = -Wthread-safety -Werror=thread-safety -Wthread-safety-beta \
  -Werror=thread-safety-beta

# Warnings do not fail the fuzz build: clang warns about things g++ does not, and the rule of no
# warnings is kept by the g++ builds. The lock analysis is the exception: its findings are errors.
build-fuzz/build.ninja: | deps
	CC=clang-16 CXX=clang++-16 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DVELLICOR_FUZZ=ON -DVELLICOR_DEBUG_INFO=lines -DCMAKE_CXX_FLAGS="$(FUZZ_CXXFLAGS) $(THREAD_SAFETY_FLAGS)" \
	  -DCMAKE_COMPILE_WARNING_AS_ERROR=OFF $(CMAKE_FLAGS)

fuzz: deps build-fuzz/build.ninja
	cmake --build build-fuzz -j $(JOBS) --target fuzz

# Every fuzz target for FUZZ_SECONDS (30) from its seed corpus under ASan + UBSan, as CI runs
# them (scripts/run-fuzz): a crash, a report or a hang fails the run with its input printed.
FUZZ_SECONDS ?= 30
fuzz-ci: fuzz
	FUZZ_SECONDS=$(FUZZ_SECONDS) \
	  ctest --test-dir build-fuzz --output-on-failure -j $(JOBS) -L fuzz --timeout 600 $(CTEST_FLAGS)

# The lock annotations (GUARDED_BY, REQUIRES, EXCLUDES: pkg/mconc/thread_annotations.h, and the
# annotated locks of pkg/mconc/mutex.h) checked by clang's -Wthread-safety, a finding an error,
# on the libraries that carry them. g++ ignores the annotations; the fuzz build is the clang
# build that checks them (everything it compiles), so CI pays for one clang build, not two.
THREAD_SAFETY_TARGETS = mconc mlog fenwix mcache auth mhttp protocolrouter concurrency mnet pb \
  pbservice
check-thread-safety: deps build-fuzz/build.ninja
	cmake --build build-fuzz -j $(JOBS) --target $(THREAD_SAFETY_TARGETS)

# Checks that every tracked C/C++ source is laid out as .clang-format says; changes nothing,
# names each line that is not and fails (clang-format -i <file> lays a file out).
format-check: deps
	git ls-files -z -- '*.cc' '*.h' | xargs -0 clang-format --dry-run --Werror

# Checks that each target includes only the packages its CMakeLists.txt lists (tests: that its
# dependencies reach), that the libraries' graph has no cycle and keeps the README's layers.
check-includes: deps
	scripts/check-includes

# Checks that the product code reads the real clock only where scripts/real-clock-allowed says.
check-real-clock:
	scripts/check-real-clock

clean:
	rm -rf build build-testbuild build-asan build-tsan build-fuzz
