# make test   builds everything and runs every test under Wine
# make demo   a game session that crashes, end to end
# make bench  the benchmarks, each printing its ratio against its reference
# Each target installs what is missing first (tools/bootstrap.sh).

BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all bootstrap configure build test demo bench clean

all: build

bootstrap:
	@./tools/bootstrap.sh

$(BUILD)/CMakeCache.txt: | bootstrap
	cmake -S . -B $(BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-i686-mingw.cmake $(CMAKE_FLAGS)

configure: bootstrap $(BUILD)/CMakeCache.txt

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# A test that fails once fails the run: nothing is run again.
test: build
	cd $(BUILD) && ctest -j $(JOBS) --output-on-failure --timeout 300

demo: build
	BUILD=$(BUILD) ./tools/demo.sh

bench: build
	BUILD=$(BUILD) ./bench/run.sh

clean:
	rm -rf $(BUILD)/CMakeFiles $(BUILD)/bin $(BUILD)/lib
