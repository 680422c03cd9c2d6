# Everything a developer or CI needs: `make run` and `make test`.
BUILD_DIR ?= build
TSAN_BUILD_DIR ?= build-tsan
JOBS ?= $(shell nproc)
# Compiler cache entries keyed by paths relative to the checkout, so another
# clone of the tree on this machine reuses them.
export CCACHE_BASEDIR ?= $(CURDIR)
export CCACHE_NOHASHDIR ?= true
CMAKE_FLAGS ?=
# Each test program runs whole, its cases shuffled (tests/support/run-shuffled).
# One seed per run, printed; `make test ZARV_TEST_SEED=<seed>` replays it.
ifeq ($(ZARV_TEST_SEED),)
ZARV_TEST_SEED := $(shell od -An -N4 -tu4 /dev/urandom | awk '{ print $$1 % 99999 + 1 }')
endif
export ZARV_TEST_SEED

.PHONY: all deps configure build test test-tsan run bench clean

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build test-tsan
	@echo "Test programs shuffled with seed $(ZARV_TEST_SEED) (replay: make $@ ZARV_TEST_SEED=$(ZARV_TEST_SEED))"
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# Concurrency tests again under ThreadSanitizer, in a build directory of their
# own, without the desktop program.
test-tsan: deps
	@cmake -S . -B $(TSAN_BUILD_DIR) -G Ninja -DZARV_TSAN=ON -DZARV_TSAN_ONLY=ON -DZARV_NATIVEUI=OFF >/dev/null
	@cmake --build $(TSAN_BUILD_DIR) -j $(JOBS) --target zarv_tsan_tests
	@echo "ThreadSanitizer test programs shuffled with seed $(ZARV_TEST_SEED) (replay: make $@ ZARV_TEST_SEED=$(ZARV_TEST_SEED))"
	@cd $(TSAN_BUILD_DIR) && ctest --output-on-failure -j $(JOBS) -L tsan

run: build
	@scripts/run-agent $(BUILD_DIR)

bench: build
	@scripts/run-benchmarks $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR) $(TSAN_BUILD_DIR)
