# The everyday entry points; everything else is plain CMake.
#   make install   install what kestrow needs, build it, install it
#   make demo      one VM's whole life, narrated, offline, in a private sandbox
#   make check     while you edit: build, then the unit and integration tests of the plain build
#   make test      install what the tests need, build (plain and sanitized), run every test
PREFIX ?= /usr/local
BUILD ?= build
SANITIZE_BUILD ?= build-sanitize
JOBS ?= $(shell nproc)
# The tests need GoogleTest and pytest, which `make install` does not install.
TESTS ?= OFF
# Warnings are errors in CI (which sets CI), so that none slips in; elsewhere a newer compiler's new
# warnings must not break the build.
WERROR ?= $(if $(CI),ON,OFF)

.PHONY: all install uninstall package test check build build-sanitize deps demo clean

all: build

deps:
	tools/install-deps runtime build

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=$(PREFIX) \
	  -DKESTROW_TESTS=$(TESTS) -DKESTROW_WERROR=$(WERROR)
	cmake --build $(BUILD) -j $(JOBS)

# Makes the user QEMU drops to, unless it exists. Ends with the installed binary's usage text, which
# shows it runs; a command would make the store.
install: build
	cmake --install $(BUILD)
	tools/add-qemu-user
	$(PREFIX)/bin/kestrow || [ $$? -eq 1 ]

# Also deletes the firewall table that start loads (absent already after a reboot or a flush). The
# user kestrow-qemu stays, as a package's system user does.
uninstall:
	xargs -r -d '\n' rm -f -- < $(BUILD)/install_manifest.txt
	nft delete table inet kestrow 2>/dev/null || true

package: build
	tools/install-deps test
	cd $(BUILD) && cpack -G DEB

# A VM's whole life, narrated, offline, in private namespaces with a scratch store.
demo:
	tools/install-deps runtime test
	tools/demo

build-sanitize:
	cmake -S . -B $(SANITIZE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESTROW_SANITIZE=ON \
	  -DKESTROW_WERROR=$(WERROR)
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)

# No package installation, no sanitized build, no guest: seconds to build, minutes to test.
check:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTROW_TESTS=ON \
	  -DKESTROW_WERROR=$(WERROR)
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest --output-on-failure --tests-regex '^(unit|integration)$$'

test:
	tools/install-deps runtime build test
	$(MAKE) build build-sanitize TESTS=ON
	cmake --build $(BUILD) --target format-check
	cd $(BUILD) && ctest --output-on-failure --parallel 4
	cd $(SANITIZE_BUILD) && ctest --output-on-failure --parallel 2

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD)
