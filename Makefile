BUILD ?= build
JOBS ?= $(shell nproc)
WERROR ?= $(QUORVANE_WERROR)
CMAKE_FLAGS ?=
PREFIX ?= $(HOME)/.local
# What `make run` runs: the client (with its embedded web UI) and the development service.
RUN_TARGETS = quorvane quorvane-devservice

.PHONY: all deps configure build test sanitize tsan lint run install uninstall package bench soak format format-check clean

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
TEST_PROXY = https_proxy=http://127.0.0.1:9 HTTPS_PROXY=http://127.0.0.1:9 \
  no_proxy=127.0.0.1,localhost,::1 NO_PROXY=127.0.0.1,localhost,::1

test: build
	cd $(BUILD) && $(TEST_PROXY) ctest --output-on-failure -j$(JOBS)

# The whole suite built with AddressSanitizer, LeakSanitizer and UBSan, in a folder of its own.
# Any report fails its test; the only leaks let pass are the caches that fontconfig and Pango
# keep for the life of a process (tests/sanitizer/lsan.supp).
SANITIZE_BUILD ?= build-asan
sanitize: deps
	cmake -S . -B $(SANITIZE_BUILD) -DQUORVANE_SANITIZE=ON \
	  -DQUORVANE_WERROR=$(if $(WERROR),$(WERROR),OFF) $(CMAKE_FLAGS)
	cmake --build $(SANITIZE_BUILD) -j$(JOBS)
	cd $(SANITIZE_BUILD) && $(TEST_PROXY) \
	  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
	  LSAN_OPTIONS=suppressions=$(CURDIR)/tests/sanitizer/lsan.supp:print_suppressions=0 \
	  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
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

# One self-contained installer of what `make install` installs:
# build/quorvane-<version>-linux-<arch>.run (run it with --help for its modes).
package: configure
	@echo "Building quorvane and packing its installer..."
	cmake --build $(BUILD) -j$(JOBS) --target quorvane-package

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

# The threaded tests under ThreadSanitizer, in a debug build of their own (main-thread asserts on).
TSAN_BUILD ?= build-tsan
TSAN_TARGETS = unit_async_test integration_poller_test integration_connect_test \
  integration_commands_test unit_shell_bridge_test
TSAN_TESTS = ^(unit\.async_test|integration\.poller_test|integration\.connect_test|integration\.commands_test|unit\.shell_bridge_test)$$

tsan: deps
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DQUORVANE_TSAN=ON $(CMAKE_FLAGS)
	cmake --build $(TSAN_BUILD) -j$(JOBS) --target $(TSAN_TARGETS)
	cd $(TSAN_BUILD) && $(TEST_PROXY) \
	  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/tests/sanitizer/tsan.supp" \
	  ctest --output-on-failure -j$(JOBS) -R '$(TSAN_TESTS)'

# The naming rules of .clang-tidy over the build's compile database.
lint: build
	bash scripts/lint $(BUILD)
