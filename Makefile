BUILD ?= build
JOBS ?= $(shell nproc)
WERROR ?= $(QUORVANE_WERROR)
CMAKE_FLAGS ?=

.PHONY: all deps build test run bench soak format format-check clean

all: build

deps:
	bash scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -DQUORVANE_WERROR=$(if $(WERROR),$(WERROR),OFF) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j$(JOBS)

# The program's update check would reach for the maker's server: in tests every HTTPS request
# that is not for loopback goes to a dead loopback proxy instead, so nothing leaves the machine.
test: build
	cd $(BUILD) && https_proxy=http://127.0.0.1:9 HTTPS_PROXY=http://127.0.0.1:9 \
	  no_proxy=127.0.0.1,localhost,::1 NO_PROXY=127.0.0.1,localhost,::1 \
	  ctest --output-on-failure -j$(JOBS)

run: build
	bash scripts/run-dev $(BUILD)

bench: build
	bash scripts/bench $(BUILD)

# The window soak under a memory checker, outside CI: SOAK=asan (default; its own build in
# build-asan) or SOAK=valgrind (this build); SOAK_MINUTES sets the length.
SOAK ?= asan
soak:
	JOBS=$(JOBS) CMAKE_FLAGS="$(CMAKE_FLAGS)" bash scripts/soak $(SOAK) $(if $(filter valgrind,$(SOAK)),$(BUILD),)

SOURCES = find src tests tools bench manifest \( -name '*.cpp' -o -name '*.hpp' \) -print

format:
	$(SOURCES) | xargs clang-format -i

format-check: deps
	$(SOURCES) | xargs clang-format --dry-run --Werror

clean:
	rm -rf $(BUILD)
