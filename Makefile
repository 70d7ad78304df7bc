# The one front door: make demo | test | build | run | bench | fuzz
SHELL := /bin/bash
HOST := build/host
JOBS ?= $(shell nproc)

# Debian packages the project needs, and a command each one provides.
HOST_PACKAGES := cmake:cmake ninja:ninja-build clang++:clang lld-link:lld g++:g++ \
  /usr/include/gtest/gtest.h:libgtest-dev /usr/include/benchmark/benchmark.h:libbenchmark-dev \
  file:file dmidecode:dmidecode
# The firmware we run on, for the end-to-end suite and the demo.
E2E_PACKAGES := qemu-system-x86_64:qemu-system-x86 /usr/share/OVMF/OVMF_CODE_4M.fd:ovmf mcopy:mtools mkfs.fat:dosfstools

define need_packages
	@missing=""; for pair in $(1); do what=$${pair%%:*}; pkg=$${pair##*:}; \
	  if [[ $$what == /* ]]; then [[ -e $$what ]] || missing="$$missing $$pkg"; \
	  else command -v $$what >/dev/null 2>&1 || missing="$$missing $$pkg"; fi; done; \
	if [[ -n "$$missing" ]]; then echo "installing:$$missing"; \
	  SUDO=$$( [[ $$(id -u) == 0 ]] || echo sudo ); \
	  $$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq $$missing; fi
endef

.PHONY: deps build host efi test run bench fuzz demo clean

deps:
	$(call need_packages,$(HOST_PACKAGES) $(E2E_PACKAGES))

host: deps
	cmake -S . -B $(HOST) -G Ninja >/dev/null
	cmake --build $(HOST) -j $(JOBS)

efi: deps
	$(MAKE) -f efi.mk -j $(JOBS)

build: host efi

test: build
	cd $(HOST) && ctest --output-on-failure -j $(JOBS)

run: host
	@[[ -n "$(DUMP)" ]] || { echo "usage: make run DUMP=FILE [ARGS='--root DIR ...']"; exit 2; }
	$(HOST)/boardid-sim --dump "$(DUMP)" $(ARGS)

demo: build
	VERSION="$(VERSION)" SERIAL="$(SERIAL)" tools/e2e/demo.sh

clean:
	rm -rf build
