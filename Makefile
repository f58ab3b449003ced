# The two everyday entry points; everything else is plain CMake.
#   make install   install what kestrow needs, build it, install it, show it working
#   make test      install what the tests need, build (plain and sanitized), run every test
PREFIX ?= /usr/local
BUILD ?= build
SANITIZE_BUILD ?= build-sanitize
JOBS ?= $(shell nproc)
# The tests need GoogleTest and pytest, which `make install` does not install.
TESTS ?= OFF

.PHONY: all install uninstall package test build build-sanitize deps demo clean

all: build

deps:
	tools/install-deps runtime build

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=$(PREFIX) \
	  -DKESTROW_TESTS=$(TESTS)
	cmake --build $(BUILD) -j $(JOBS)

install: build
	cmake --install $(BUILD)
	$(PREFIX)/bin/kestrow list

uninstall:
	xargs -r -d '\n' rm -f -- < $(BUILD)/install_manifest.txt

package: build
	tools/install-deps test
	cd $(BUILD) && cpack -G DEB

# A VM's whole life, narrated, offline, in private namespaces with a scratch store.
demo:
	tools/install-deps runtime test
	tools/demo

build-sanitize:
	cmake -S . -B $(SANITIZE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESTROW_SANITIZE=ON
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)

test:
	tools/install-deps runtime build test
	$(MAKE) build build-sanitize TESTS=ON
	cmake --build $(BUILD) --target format-check
	cd $(BUILD) && ctest --output-on-failure
	cd $(SANITIZE_BUILD) && ctest --output-on-failure

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD)
