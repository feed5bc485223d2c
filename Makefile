BUILD ?= build
JOBS ?= $(shell nproc)
WERROR ?= $(QUORVANE_WERROR)
CMAKE_FLAGS ?=
PREFIX ?= $(HOME)/.local
# What `make run` runs: the client (with its embedded web UI) and the development service.
RUN_TARGETS = quorvane quorvane-devservice

.PHONY: all deps configure build test run install uninstall bench format format-check clean

all: build

deps:
	bash scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -DQUORVANE_WERROR=$(if $(WERROR),$(WERROR),OFF) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j$(JOBS)

# A build folder that is set up already keeps its settings (a later `make build` changes them).
configure: deps
	@if [ -f $(BUILD)/CMakeCache.txt ] && [ -z "$(CMAKE_FLAGS)$(WERROR)" ]; then :; else \
	  echo "Configuring $(BUILD)..."; \
	  cmake -S . -B $(BUILD) -DQUORVANE_WERROR=$(if $(WERROR),$(WERROR),OFF) $(CMAKE_FLAGS); fi

# The program's update check would reach for the maker's server: in tests every HTTPS request
# that is not for loopback goes to a dead loopback proxy instead, so nothing leaves the machine.
test: build
	cd $(BUILD) && https_proxy=http://127.0.0.1:9 HTTPS_PROXY=http://127.0.0.1:9 \
	  no_proxy=127.0.0.1,localhost,::1 NO_PROXY=127.0.0.1,localhost,::1 \
	  ctest --output-on-failure -j$(JOBS)

run: configure
	@echo "Building $(RUN_TARGETS) (the first time takes several minutes)..."
	cmake --build $(BUILD) -j$(JOBS) --target $(RUN_TARGETS)
	bash scripts/run-dev $(BUILD)

install: configure
	@echo "Building quorvane and installing it under $(PREFIX)..."
	cmake --build $(BUILD) -j$(JOBS) --target quorvane
	cmake --install $(BUILD) --prefix "$(PREFIX)" --strip

# Removes what `make install` with the same PREFIX put in place.
uninstall:
	cmake -DPREFIX="$(PREFIX)" -P cmake/Uninstall.cmake

bench: build
	bash scripts/bench $(BUILD)

SOURCES = find src tests tools bench manifest \( -name '*.cpp' -o -name '*.hpp' \) -print

format:
	$(SOURCES) | xargs clang-format -i

format-check: deps
	$(SOURCES) | xargs clang-format --dry-run --Werror

clean:
	rm -rf $(BUILD)
