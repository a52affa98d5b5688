# make run    installs what is missing, builds and starts the program
# make test   installs what is missing, builds and runs every test (SANITIZE=1: with ASan and UBSan)
# make fuzz   builds the fuzz targets with clang and libFuzzer and runs each (FUZZ_SECONDS, 60)
# make bench  builds and runs every benchmark of bench/ and prints one table

SANITIZE ?=
ifeq ($(SANITIZE),1)
  BUILD_DIR := build-asan
  CMAKE_FLAGS := -DCMAKE_BUILD_TYPE=Debug -DORV_SANITIZE=ON
else
  BUILD_DIR := build
  CMAKE_FLAGS := -DCMAKE_BUILD_TYPE=RelWithDebInfo
endif

JOBS ?= $(shell nproc)

.PHONY: all deps build run test clean fuzz bench

all: build

deps:
	@scripts/install-deps

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS) -DPython3_EXECUTABLE=/usr/bin/python3

build: deps $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS)

# Only the program: a first start does not wait for the test suite to compile.
run: deps $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS) --target orvanelkt
	$(BUILD_DIR)/orvanelkt

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# Clang 14 cannot emit its function-type check into split coroutines, so that one check is off;
# Boost 1.74's Asio only turns coroutines on for g++, so they are switched on by hand.
FUZZ_DIR := build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_TARGETS := rcvfile form filereply identification base64 longconn timetext parentpath \
  cloudreply relay connection websocket
FUZZ_CXXFLAGS := -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function -fno-omit-frame-pointer \
  -DBOOST_ASIO_HAS_CO_AWAIT=1 -DBOOST_ASIO_HAS_STD_COROUTINE=1

$(FUZZ_DIR)/build.ninja:
	@scripts/install-deps --fuzz
	CC=clang-14 CXX=clang++-14 cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DORV_FUZZ=ON "-DCMAKE_CXX_FLAGS=$(FUZZ_CXXFLAGS)" -DPython3_EXECUTABLE=/usr/bin/python3

# Each target starts from a copy of its seed corpus, so the repository's corpus stays small;
# a crash leaves its input in $(FUZZ_DIR)/crashes/<target>/ (keep it under tests/fuzz/regressions/).
# A target with a dictionary (tests/fuzz/<target>.dict) runs with it.
fuzz: $(FUZZ_DIR)/build.ninja
	@scripts/install-deps --fuzz
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target $(addprefix fuzz_,$(FUZZ_TARGETS))
	@set -e; for t in $(FUZZ_TARGETS); do \
	  mkdir -p $(FUZZ_DIR)/corpus/$$t $(FUZZ_DIR)/crashes/$$t; \
	  cp -n tests/fuzz/corpus/$$t/* $(FUZZ_DIR)/corpus/$$t/; \
	  echo "fuzz_$$t: $(FUZZ_SECONDS) s"; \
	  $(FUZZ_DIR)/tests/fuzz/fuzz_$$t -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	    $$(test -f tests/fuzz/$$t.dict && echo -dict=tests/fuzz/$$t.dict) \
	    -artifact_prefix=$(FUZZ_DIR)/crashes/$$t/ $(FUZZ_DIR)/corpus/$$t \
	    $$(ls -d tests/fuzz/regressions/$$t 2>/dev/null) \
	    2>$(FUZZ_DIR)/fuzz_$$t.log || { tail -40 $(FUZZ_DIR)/fuzz_$$t.log; exit 1; }; \
	  grep -E '^stat::number_of_executed_units' $(FUZZ_DIR)/fuzz_$$t.log || true; \
	done

bench: deps build
	bench/run $(BUILD_DIR)/orvanelkt

clean:
	rm -rf build build-asan $(FUZZ_DIR)
