# The two commands a developer needs: `make run` and `make test`. Each target installs the Debian
# packages it needs first (scripts/install-deps.sh GROUP); SKIP_DEPS=1 skips that step for those
# who install by hand. `make help` lists the targets.
BUILD      ?= build
BUILD_ASAN ?= build-asan
# `make run`'s own build of the service alone: Release, no debug information, one compile per
# library (a unity build), so that a fresh clone answers within a minute or two.
BUILD_RUN  ?= build-run
# Parallel compile jobs and clang-tidy runs.
JOBS       ?= $(shell nproc)
SKIP_DEPS  ?=

# $(call deps,GROUP...): install what GROUP needs, unless SKIP_DEPS=1.
deps = $(if $(filter 1,$(SKIP_DEPS)),@true,./scripts/install-deps.sh $(1))
# $(call configure,DIR,CMAKE ARGS...): configure DIR once; later runs leave its cache alone.
configure = @test -f $(1)/build.ninja || cmake -S . -B $(1) -G Ninja $(2)

.PHONY: all help deps build run test test-asan format format-check tidy clean

all: build

help:
	@echo "make run          build the service alone and run it on a local PostgreSQL cluster with demo sites"
	@echo "make test         build everything and run the whole test suite (unit, database, end-to-end, package)"
	@echo "make build        build every target in $(BUILD) (SKIP_DEPS=1: do not install packages first)"
	@echo "make test-asan    the test suite under AddressSanitizer and UndefinedBehaviorSanitizer"
	@echo "make test-tsan    the test suite under ThreadSanitizer"
	@echo "make fuzz         every fuzz target for FUZZ_SECONDS (60) on its seeds"
	@echo "make format       clang-format every tracked .cpp and .h in place"
	@echo "make format-check fail when a tracked .cpp or .h is not clang-format clean"
	@echo "make tidy         clang-tidy on the changed .cpp/.h (TIDY_ALL=1: every file; scripts/tidy.sh)"
	@echo "make bench        the load benchmark; writes docs/benchmarks.md (about 21 minutes)"
	@echo "make bench-fleet  the service through PgBouncer against a direct connection (about 4 minutes)"
	@echo "make soak         long load, abusive clients and database faults; writes docs/reliability.md"
	@echo "make soak-tls     the TLS audit of the soak harness alone"
	@echo "make package      the Debian package in $(BUILD_RELEASE)"
	@echo "make deps         install the packages of every target (scripts/install-deps.sh all)"
	@echo "make clean        remove the build directories"

deps:
	./scripts/install-deps.sh all

build:
	$(call deps,build)
	$(call configure,$(BUILD),-DCMAKE_BUILD_TYPE=RelWithDebInfo)
	ninja -C $(BUILD) -j $(JOBS)

# Only the service and what it runs on: the first `make run` of a fresh clone builds one target.
run:
	$(call deps,run)
	$(call configure,$(BUILD_RUN),-DCMAKE_BUILD_TYPE=Release -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=16)
	ninja -C $(BUILD_RUN) -j $(JOBS) quillet
	./scripts/run.sh $(BUILD_RUN)/cmd/quillet/quillet

test:
	$(call deps,test)
	$(call configure,$(BUILD),-DCMAKE_BUILD_TYPE=RelWithDebInfo)
	ninja -C $(BUILD) -j $(JOBS)
	./scripts/test.sh $(BUILD)

test-asan:
	$(call deps,test)
	$(call configure,$(BUILD_ASAN),-DCMAKE_BUILD_TYPE=Debug -DQUILLET_SANITIZE=ON)
	ninja -C $(BUILD_ASAN) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		./scripts/test.sh $(BUILD_ASAN)

format:
	$(call deps,dev)
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

format-check:
	$(call deps,dev)
	git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run -Werror

# Needs the compile commands of a configured $(BUILD); configuring compiles nothing.
tidy:
	$(call deps,dev)
	$(call configure,$(BUILD),-DCMAKE_BUILD_TYPE=RelWithDebInfo)
	JOBS=$(JOBS) ./scripts/tidy.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(BUILD_ASAN) $(BUILD_RUN)

# The benchmark harness (bench/README.md): a Release build with the micro-benchmarks, then the
# load runs; writes docs/benchmarks.md.
BUILD_RELEASE ?= build-release
.PHONY: bench
bench:
	$(call deps,bench)
	cmake -S . -B $(BUILD_RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLET_BENCH=ON
	ninja -C $(BUILD_RELEASE) -j $(JOBS) quillet quillet_microbench
	./bench/run.sh $(BUILD_RELEASE)

# The service through PgBouncer in transaction pooling mode against a direct connection, in the
# same run (bench/README.md); writes its section of docs/deployment.md.
.PHONY: bench-fleet
bench-fleet:
	$(call deps,bench)
	cmake -S . -B $(BUILD_RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLET_BENCH=ON
	ninja -C $(BUILD_RELEASE) -j $(JOBS) quillet
	./bench/fleet.sh $(BUILD_RELEASE)

# The Debian package (README.md, Package): a Release build of the service that CPack packs as
# $(BUILD_RELEASE)/quillet_<version>_<arch>.deb.
.PHONY: package
package:
	$(call deps,package)
	cmake -S . -B $(BUILD_RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=Release
	ninja -C $(BUILD_RELEASE) -j $(JOBS) quillet
	cd $(BUILD_RELEASE) && cpack -G DEB

# The whole suite under ThreadSanitizer, in a build of its own. Reports of every process (the
# test binaries and the service they start) go to files; any report fails the run.
BUILD_TSAN ?= build-tsan
TSAN_REPORTS = $(abspath $(BUILD_TSAN))/tsan-reports
.PHONY: test-tsan
test-tsan:
	$(call deps,test)
	$(call configure,$(BUILD_TSAN),-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLET_SANITIZE_THREAD=ON)
	ninja -C $(BUILD_TSAN) -j $(JOBS)
	rm -rf $(TSAN_REPORTS) && mkdir -p $(TSAN_REPORTS)
	status=0; TSAN_OPTIONS="second_deadlock_stack=1 log_path=$(TSAN_REPORTS)/report" \
		./scripts/test.sh $(BUILD_TSAN) || status=$$?; \
	if ls $(TSAN_REPORTS)/report.* >/dev/null 2>&1; then \
		cat $(TSAN_REPORTS)/report.*; echo "ThreadSanitizer reported the above"; exit 1; \
	fi; exit $$status

# The fuzz targets (fuzz/README.md): clang with libFuzzer, ASan and UBSan; each target runs
# FUZZ_SECONDS on its committed seeds.
BUILD_FUZZ   ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_CXX     ?= clang++-19
.PHONY: fuzz
fuzz:
	$(call deps,fuzz)
	$(call configure,$(BUILD_FUZZ),-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) -DQUILLET_FUZZ=ON)
	ninja -C $(BUILD_FUZZ) -j $(JOBS) fuzzers
	./fuzz/run.sh $(BUILD_FUZZ) $(FUZZ_SECONDS)

# The soak and fault harness (soak/README.md): long load, abuse and database faults in a bounded
# run on loopback; not part of CI. Writes docs/reliability.md; `make soak-tls` runs the TLS audit alone.
BUILD_SOAK ?= build-soak
.PHONY: soak soak-tls
soak:
	$(call deps,soak)
	$(call configure,$(BUILD_SOAK),-DCMAKE_BUILD_TYPE=RelWithDebInfo)
	ninja -C $(BUILD_SOAK) -j $(JOBS) quillet
	./soak/run.sh $(BUILD_SOAK)

soak-tls:
	$(call deps,soak)
	$(call configure,$(BUILD_SOAK),-DCMAKE_BUILD_TYPE=RelWithDebInfo)
	ninja -C $(BUILD_SOAK) -j $(JOBS) quillet
	SOAK_PHASES=tls ./soak/run.sh $(BUILD_SOAK)
