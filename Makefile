# The one front door: make demo | demo-net | test | build | run | records | bench | fuzz
SHELL := /bin/bash
HOST := build/host
JOBS ?= $(shell nproc)

# A build step prints one short line ("  CXX  app/Report.cpp (x64)"); V=1 prints the commands in
# full. The host build is ninja's: one status line on a terminal, only warnings and errors into a
# pipe or a log (--quiet), every command with V=1.
ifeq ($(V),1)
Q :=
say :=
NINJA_FLAGS := -v
else
Q := @
say = @printf '  %-4s %s\n' $(1) '$(2)';
NINJA_FLAGS = $$([[ -t 1 ]] || echo --quiet)
endif

# Debian packages the project needs, and a command each one provides.
HOST_PACKAGES := clang-format:clang-format cmake:cmake ninja:ninja-build clang++:clang lld-link:lld g++:g++ \
  /usr/include/gtest/gtest.h:libgtest-dev /usr/include/benchmark/benchmark.h:libbenchmark-dev \
  file:file dmidecode:dmidecode \
  /usr/include/sqlite3.h:libsqlite3-dev sqlite3:sqlite3 /usr/include/postgresql/libpq-fe.h:libpq-dev \
  /usr/lib/postgresql/15/bin/initdb:postgresql psql:postgresql-client chromium:chromium mtype:mtools \
  /usr/include/httplib.h:libcpp-httplib-dev zbarimg:zbar-tools
# The firmware we run on, x86-64 and AArch64 (UEFI and U-Boot) and RISC-V (U-Boot on OpenSBI),
# for the end-to-end suite and the demo.
E2E_PACKAGES := qemu-system-x86_64:qemu-system-x86 /usr/share/OVMF/OVMF_CODE_4M.fd:ovmf \
  qemu-system-aarch64:qemu-system-arm /usr/share/AAVMF/AAVMF_CODE.fd:qemu-efi-aarch64 \
  /usr/lib/u-boot/qemu_arm64/u-boot.bin:u-boot-qemu mcopy:mtools mkfs.fat:dosfstools \
  qemu-system-riscv64:qemu-system-misc /usr/lib/riscv64-linux-gnu/opensbi/generic/fw_jump.bin:opensbi \
  /usr/lib/u-boot/qemu-riscv64_smode/u-boot.bin:u-boot-qemu python3:python3 zbarimg:zbar-tools pnmtopng:netpbm
# The stick: its partition table, FAT partition and signed boot images.
STICK_PACKAGES := /sbin/sfdisk:fdisk mcopy:mtools mkfs.fat:dosfstools sbsign:sbsigntool openssl:openssl

# What `make bench` needs besides the host build: the reference decoder and the instruction counter.
BENCH_PACKAGES := python3:python3 valgrind:valgrind dmidecode:dmidecode sqlite3:sqlite3 psql:postgresql-client \
  /usr/lib/postgresql/15/bin/initdb:postgresql

# The sanitizer and libFuzzer runtimes of clang, for `make test` (sanitized tests, fuzz smoke) and `make fuzz`.
CLANG_RT_FUZZER := $(shell clang++ -print-resource-dir 2>/dev/null)/lib/linux/libclang_rt.fuzzer-x86_64.a
SANITIZER_PACKAGES := $(CLANG_RT_FUZZER):libclang-rt-14-dev

# Sanitized host tests (build/asan) and fuzz targets (build/fuzz). A sanitizer report fails the run.
ASAN := build/asan
FUZZ := build/fuzz
FUZZ_SECONDS ?= 300
FUZZ_SMOKE_SECONDS ?= 30
SANITIZER_ENV := ASAN_OPTIONS=detect_stack_use_after_return=1:strict_string_checks=1:detect_leaks=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

define need_packages
	@missing=""; for pair in $(1); do what=$${pair%%:*}; pkg=$${pair##*:}; \
	  if [[ $$what == /* ]]; then [[ -e $$what ]] || missing="$$missing $$pkg"; \
	  else command -v $$what >/dev/null 2>&1 || missing="$$missing $$pkg"; fi; done; \
	if [[ -n "$$missing" ]]; then echo "installing:$$missing"; \
	  SUDO=$$( [[ $$(id -u) == 0 ]] || echo sudo ); \
	  $$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq $$missing; fi
endef

.PHONY: deps build host records-tool efi stick netboot test run records bench fuzz demo demo-net clean sanitize-test fuzz-build fuzz-smoke format format-check

deps:
	$(call need_packages,$(HOST_PACKAGES) $(E2E_PACKAGES) $(STICK_PACKAGES))

host: deps
	$(call say,CMAKE,$(HOST))cmake -S . -B $(HOST) -G Ninja >/dev/null
	$(Q)cmake --build $(HOST) -j $(JOBS) -- $(NINJA_FLAGS)

# The records tool and line server alone (build/host/boardid-records), without the host's tests.
# The build is configured once (ninja configures it again when a CMakeLists.txt changes): the
# end-to-end test of `make demo-net` runs this while CTest reads build/host.
records-tool: deps
	$(call say,CMAKE,$(HOST) (boardid-records))[[ -f $(HOST)/build.ninja ]] || cmake -S . -B $(HOST) -G Ninja >/dev/null
	$(Q)cmake --build $(HOST) -j $(JOBS) --target boardid-records -- $(NINJA_FLAGS)

efi: deps
	$(Q)$(MAKE) --no-print-directory $(if $(filter 1,$(V)),,-s) -f efi.mk -j $(JOBS)

build: host efi

# build/stick/boardid.img, for dd onto a USB stick; SIGN_KEY=KEY.pem SIGN_CERT=CERT.pem signs its
# boot images for Secure Boot.
stick: efi
	$(call say,STICK,build/stick/boardid.img)SIGN_KEY="$(SIGN_KEY)" SIGN_CERT="$(SIGN_CERT)" tools/stick/make-stick.sh build/efi build/stick/boardid.img

# build/netboot: the line server's network boot files (boardid-records serve --images
# build/netboot), the stick's boot images signed the same way with SIGN_KEY and SIGN_CERT; and
# the line server itself, build/host/boardid-records.
netboot: efi records-tool
	$(Q)SIGN_KEY="$(SIGN_KEY)" SIGN_CERT="$(SIGN_CERT)" tools/stick/netboot.sh build/efi build/netboot

# Everything is built first, so a test that finds no firmware image fails instead of being
# skipped as in a plain CMake build (tests/CMakeLists.txt); the sub-make of the sanitized tests
# inherits the variable.
test: export BOARDID_REQUIRE_IMAGES = 1
test: format-check build
	cd $(HOST) && ctest --output-on-failure -j $(JOBS)
	$(MAKE) --no-print-directory sanitize-test fuzz-smoke

# The host tests again, built by clang with AddressSanitizer and UndefinedBehaviorSanitizer
# (the end-to-end suites run real firmware and the stick's check builds no host code: both are
# left out), and with the format engine as the firmware images build it (for size): the host
# build tests the variant for speed.
sanitize-test: deps
	$(call need_packages,$(SANITIZER_PACKAGES))
	$(call say,CMAKE,$(ASAN))cmake -S . -B $(ASAN) -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DBOARDID_SANITIZE=ON -DBOARDID_FORMAT_ENGINE=size >/dev/null
	$(Q)cmake --build $(ASAN) -j $(JOBS) -- $(NINJA_FLAGS)
	cd $(ASAN) && $(SANITIZER_ENV) ctest --output-on-failure -j $(JOBS) -E '^(e2e|stick)_'

fuzz-build: deps
	$(call need_packages,$(SANITIZER_PACKAGES))
	$(call say,CMAKE,$(FUZZ))cmake -S . -B $(FUZZ) -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DBOARDID_FUZZ=ON >/dev/null
	$(Q)cmake --build $(FUZZ) -j $(JOBS) --target fuzz-targets -- $(NINJA_FLAGS)

# Each fuzz target for a while on its seed corpus (fuzz/corpus/<target>/): FUZZ_SMOKE_SECONDS
# in `make test`, FUZZ_SECONDS in `make fuzz`. Findings land in build/fuzz/fuzz/work/.
fuzz-smoke: fuzz-build
	rm -f $(FUZZ)/fuzz/work/*.summary
	cd $(FUZZ) && BOARDID_FUZZ_SECONDS=$(FUZZ_SMOKE_SECONDS) ctest -L fuzz --output-on-failure -j $(JOBS)
	@cat $(FUZZ)/fuzz/work/*.summary

fuzz: fuzz-build
	rm -f $(FUZZ)/fuzz/work/*.summary
	cd $(FUZZ) && BOARDID_FUZZ_SECONDS=$(FUZZ_SECONDS) ctest -L fuzz --output-on-failure -j $(JOBS)
	@cat $(FUZZ)/fuzz/work/*.summary

# One formatting for every C++ source of the tree (.clang-format at the root).
FORMAT_SOURCES = $(shell git ls-files '*.cpp' '*.h' 2>/dev/null || find . -path ./build -prune -o \( -name '*.cpp' -o -name '*.h' \) -print)

format: deps
	clang-format -i $(FORMAT_SOURCES)

# Fails, naming the files, when a source differs from what `make format` would make of it.
format-check: deps
	@bad=""; for f in $(FORMAT_SOURCES); do clang-format --dry-run -Werror "$$f" >/dev/null 2>&1 || bad="$$bad $$f"; done; \
	if [[ -n "$$bad" ]]; then echo "not formatted (run 'make format'):$$bad"; exit 1; fi

run: host
	@[[ -n "$(DUMP)" ]] || { echo "usage: make run DUMP=FILE [ARGS='--root DIR ...']"; exit 2; }
	$(HOST)/boardid-sim --dump "$(DUMP)" $(ARGS)

# The records tool on the line's database: make records ARGS='import /dev/sdb', ARGS=boards ...
records: host
	@[[ -n "$(ARGS)" ]] || { echo "usage: make records ARGS='VERB ...' (ARGS=--help for the verbs)"; exit 2; }
	$(HOST)/boardid-records $(ARGS)

# Benchmarks against their targets, printed as one table (a few minutes; not part of `make test`).
bench: build
	$(call need_packages,$(BENCH_PACKAGES))
	python3 bench/run_bench.py --host $(HOST) --efi build/efi

# ARCH=aa64 runs the AArch64 images on AAVMF instead of the x86-64 ones on OVMF.
demo: build
	$(Q)ARCH="$(ARCH)" VERSION="$(VERSION)" SERIAL="$(SERIAL)" tools/e2e/demo.sh

# The network line on this machine's loopback: the line server started on 127.0.0.1 with the
# netboot files, a sample board HTTP-booted from it on OVMF, its line in the database, then its
# clone (tools/e2e/demo-net.sh).
demo-net: netboot
	$(Q)VERSION="$(VERSION)" SERIAL="$(SERIAL)" UUID="$(UUID)" tools/e2e/demo-net.sh build/netboot build/demo-net

clean:
	rm -rf build
