# The two commands a developer needs: `make run` and `make test`. Both install what is missing.
BUILD      ?= build
BUILD_ASAN ?= build-asan
JOBS       ?= $(shell nproc)

.PHONY: all deps build run test test-asan format clean

all: build

deps:
	@./scripts/install-deps.sh

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps $(BUILD)/build.ninja
	ninja -C $(BUILD)

run: build
	./scripts/run.sh $(BUILD)/cmd/quillet/quillet

test: build
	./scripts/test.sh $(BUILD)

$(BUILD_ASAN)/build.ninja: | deps
	cmake -S . -B $(BUILD_ASAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUILLET_SANITIZE=ON

test-asan: deps $(BUILD_ASAN)/build.ninja
	ninja -C $(BUILD_ASAN)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		./scripts/test.sh $(BUILD_ASAN)

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD) $(BUILD_ASAN)

# The benchmark harness (bench/README.md): a Release build with the micro-benchmarks, then the
# load runs; writes docs/benchmarks.md.
BUILD_RELEASE ?= build-release
.PHONY: bench
bench: deps
	cmake -S . -B $(BUILD_RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLET_BENCH=ON
	ninja -C $(BUILD_RELEASE) quillet quillet_microbench
	./bench/run.sh $(BUILD_RELEASE)

# The service through PgBouncer in transaction pooling mode against a direct connection, in the
# same run (bench/README.md); writes its section of docs/deployment.md.
.PHONY: bench-fleet
bench-fleet: deps
	cmake -S . -B $(BUILD_RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLET_BENCH=ON
	ninja -C $(BUILD_RELEASE) quillet
	./bench/fleet.sh $(BUILD_RELEASE)

# The Debian package (README.md, Package): a Release build of the service that CPack packs as
# $(BUILD_RELEASE)/quillet_<version>_<arch>.deb.
.PHONY: package
package: deps
	cmake -S . -B $(BUILD_RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=Release
	ninja -C $(BUILD_RELEASE) quillet
	cd $(BUILD_RELEASE) && cpack -G DEB

# The whole suite under ThreadSanitizer, in a build of its own. Reports of every process (the
# test binaries and the service they start) go to files; any report fails the run.
BUILD_TSAN ?= build-tsan
TSAN_REPORTS = $(abspath $(BUILD_TSAN))/tsan-reports
.PHONY: test-tsan
$(BUILD_TSAN)/build.ninja: | deps
	cmake -S . -B $(BUILD_TSAN) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLET_SANITIZE_THREAD=ON

test-tsan: deps $(BUILD_TSAN)/build.ninja
	ninja -C $(BUILD_TSAN)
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
$(BUILD_FUZZ)/build.ninja: | deps
	cmake -S . -B $(BUILD_FUZZ) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DCMAKE_CXX_COMPILER=$(FUZZ_CXX) -DQUILLET_FUZZ=ON

fuzz: deps $(BUILD_FUZZ)/build.ninja
	ninja -C $(BUILD_FUZZ) fuzzers
	./fuzz/run.sh $(BUILD_FUZZ) $(FUZZ_SECONDS)

# The soak and fault harness (soak/README.md): long load, abuse and database faults in a bounded
# run on loopback; not part of CI. Writes docs/reliability.md; `make soak-tls` runs the TLS audit alone.
BUILD_SOAK ?= build-soak
.PHONY: soak soak-tls
$(BUILD_SOAK)/build.ninja: | deps
	cmake -S . -B $(BUILD_SOAK) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

soak: deps $(BUILD_SOAK)/build.ninja
	ninja -C $(BUILD_SOAK) quillet
	./soak/run.sh $(BUILD_SOAK)

soak-tls: deps $(BUILD_SOAK)/build.ninja
	ninja -C $(BUILD_SOAK) quillet
	SOAK_PHASES=tls ./soak/run.sh $(BUILD_SOAK)
