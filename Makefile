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
