BUILD ?= build
JOBS ?= $(shell nproc)
WERROR ?= $(QUORVANE_WERROR)
CMAKE_FLAGS ?=

.PHONY: all deps build test run bench format clean

all: build

deps:
	bash scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -DQUORVANE_WERROR=$(if $(WERROR),$(WERROR),OFF) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j$(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS)

run: build
	bash scripts/run-dev $(BUILD)

bench: build
	bash scripts/bench $(BUILD)

format:
	find src tests tools bench -name '*.cpp' -o -name '*.hpp' | xargs clang-format -i

clean:
	rm -rf $(BUILD)
