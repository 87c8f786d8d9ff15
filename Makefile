# Everyday commands. `make demo` and `make test` install what is missing first.
BUILD ?= build
JOBS ?= $(shell nproc)
MAKEFLAGS += --no-print-directory
CMAKE_FLAGS ?=
PREFIX ?= /usr/local
DESTDIR ?=

.PHONY: all deps build demo test test-sanitize test-tsan fuzz bench clean install uninstall deb

all: build

deps:
	@scripts/install-deps.sh base

build: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

demo: build
	@scripts/demo.sh $(BUILD)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD)

# Everything built with AddressSanitizer and UBSan, and the whole suite run.
test-sanitize: deps
	@cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTORVEL_SANITIZE=ON >/dev/null
	@cmake --build build-sanitize -j $(JOBS)
	@cd build-sanitize && ctest --output-on-failure -j $(JOBS)

# The launcher's in-process tests (the reader and its decoding thread) under
# ThreadSanitizer.
test-tsan: deps
	@cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTORVEL_TSAN=ON >/dev/null
	@cmake --build build-tsan -j $(JOBS) --target launcher_reader_test
	@cd build-tsan && ./launcher_reader_test

# The fuzz targets, each for FUZZ_SECONDS (default 180).
fuzz:
	@scripts/install-deps.sh fuzz
	@fuzz/run.sh $(or $(FUZZ_SECONDS),180)

# The benchmark against the peers; the table lands in bench/results.md.
bench: build
	@scripts/install-deps.sh bench
	@bench/run.sh $(BUILD)

# The tool, its manual pages, bash completion, README and licences under
# $(DESTDIR)$(PREFIX). The list of installed files, DESTDIR included, is kept
# for uninstall.
install: build
	@DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"
	@awk -v root="$(DESTDIR)" '{ print root $$0 }' $(BUILD)/install_manifest.txt > $(BUILD)/installed-files.txt

# Removes exactly what the last `make install` from $(BUILD) installed.
uninstall:
	@scripts/uninstall.sh $(BUILD)/installed-files.txt

# The Debian package, in $(BUILD), then checked with lintian.
deb: build
	@cd $(BUILD) && cpack -G DEB >/dev/null
	@ls $(BUILD)/torvel-onefile_*.deb
	@lintian --fail-on error $(BUILD)/torvel-onefile_*.deb
