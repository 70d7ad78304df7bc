# Firmware build: freestanding C++ for UEFI, PE32+ images from one set of sources for three
# architectures: x86-64 and AArch64 linked by lld-link, RISC-V linked by ld.lld as an ELF
# position-independent executable and turned into PE32+ by our own converter (lld-link writes no
# RISC-V images).
#   make -f efi.mk                    every image of all three: x86-64 into build/efi/, AArch64
#                                     into build/efi/aa64/, RISC-V into build/efi/riscv64/
#   make -f efi.mk x64|aa64|riscv64   the images of one architecture
#   V=1                               the full commands instead of one short line a step
OUT := build/efi
CXX_EFI := clang++
LINK_EFI := lld-link
LINK_ELF := ld.lld
CXX_HOST ?= c++

# One short line a step ("  CXX  app/Report.cpp (x64)"), or with V=1 the commands themselves.
ifeq ($(V),1)
say :=
else
say = @printf '  %-4s %s\n' $(1) '$(2)';
endif

# Size over speed (-Os): an image is loaded and run once per boot. A section per routine and
# datum lets -opt:ref drop whatever the image never reaches: BoardId links the whole library but
# uses part of it (none of the device path text forms, for one). No stack probes: firmware gives
# an image its whole stack up front, and there is no __chkstk to call.
EFI_CXXFLAGS := -std=c++20 -Os -g0 -ffunction-sections -fdata-sections \
  -ffreestanding -fno-exceptions -fno-rtti -fno-stack-protector -fno-threadsafe-statics \
  -mno-stack-arg-probe -fno-asynchronous-unwind-tables -fno-unwind-tables \
  -Wall -Wextra -Werror=global-constructors -Wglobal-constructors -Wexit-time-destructors \
  -DFORMAT_ENGINE_FOR_SIZE=1 -I. -Iinclude
# The bridge, the image entries and the library run once a boot and wait on the firmware (its
# disks, its network, its console) far longer than they compute: their code is as small as the
# compiler makes it (-Oz), so that the network line fits the image's budget; the library's format
# engine is its size variant already. The application, whose loops walk the SMBIOS table, stays
# at -Os. The price is the record step's scan of a long record (docs/performance.md): 100,000
# lines take 0.7 s instead of 0.4 s; at -Os the record step alone would take the AArch64 image
# past its budget.
EFI_OPT_bridge := -Oz
EFI_OPT_station := -Oz
EFI_OPT_rules := -Oz
EFI_OPT_images := -Oz
EFI_OPT_Library := -Oz
EFI_LDFLAGS := -subsystem:efi_application -nodefaultlib -opt:ref -opt:icf -filealign:512

# Per architecture: where its images go, the compiler's target, the linker's machine and the
# code generation the firmware of that architecture requires.
#   x64:  interrupt handlers may run on the image's stack, so no red zone below the stack pointer.
#   aa64: firmware may run with alignment checking on, so every access the compiler cannot
#         prove aligned (packed firmware records) is made byte by byte.
#   riscv64: the UEFI calling convention there is the standard one (LP64), and the image holds
#         no floating point at all (rv64imac, soft-float ABI): firmware need not have the FPU
#         on. Code reaches anything by PC-relative addressing (medany, PIE, hidden symbols), so
#         the only absolute addresses are data words the linker lists as R_RISCV_RELATIVE. No
#         linker relaxation: ld.lld does not do it, and gp stays the firmware's. Like aa64,
#         only accesses the compiler can prove aligned are made whole (clang's RISC-V default):
#         a misaligned load traps to the SBI firmware, which emulates it slowly or not at all.
ARCHES := x64 aa64 riscv64
x64_DIR := $(OUT)
x64_TARGET := x86_64-unknown-windows
x64_MACHINE := x64
x64_FLAGS := -mno-red-zone
aa64_DIR := $(OUT)/aa64
aa64_TARGET := aarch64-unknown-windows
aa64_MACHINE := arm64
aa64_FLAGS := -mstrict-align
riscv64_DIR := $(OUT)/riscv64
riscv64_TARGET := riscv64-unknown-elf
riscv64_FLAGS := -march=rv64imac -mabi=lp64 -mcmodel=medany -fPIE -fvisibility=hidden -mno-relax

# The RISC-V link: a static position-independent executable, every loadable segment on pages of
# its own from 0x1000 up (the PE headers take the first page), so that each becomes one PE
# section at the same address. -z text refuses an absolute address in code.
RISCV64_LDFLAGS := -pie --no-dynamic-linker -z text -z norelro -z max-page-size=4096 \
  -z separate-loadable-segments --image-base=0x1000 --gc-sections --icf=all --build-id=none --hash-style=gnu
ELF2PE := $(OUT)/tools/elf2pe
ELF2PE_SRCS := tools/elf2pe/Elf2Pe.cpp tools/elf2pe/main.cpp

LIB_SRCS := $(wildcard Library/*.cpp)
APP_SRCS := $(wildcard app/*.cpp)
BRIDGE_SRCS := $(wildcard bridge/*.cpp)
STATION_SRCS := $(wildcard station/*.cpp)
RULES_SRCS := $(wildcard rules/*.cpp)
HEADERS := $(wildcard include/efi/*.h include/record/*.h Library/*.h app/*.h bridge/*.h station/*.h rules/*.h images/*.h)

# The product's images: one entry file each in images/, images/NAME.cpp with the entry point
# NAMEMain, linked with the bridge, the application and the library (-opt:ref keeps only what
# the entry reaches: ShellBridge carries no application).
PRODUCT_IMAGES := $(basename $(notdir $(wildcard images/*.cpp)))
$(foreach image,$(PRODUCT_IMAGES),$(eval $(image)_ENTRY := $(image)Main))
$(foreach image,$(PRODUCT_IMAGES),$(eval $(image)_SRCS := images/$(image).cpp $(STATION_SRCS) $(RULES_SRCS) $(BRIDGE_SRCS) $(APP_SRCS) $(LIB_SRCS)))

# The application alone, and the test images of tests/efi/: their names, entry points and sources.
BoardId_ENTRY := AppMain
BoardId_SRCS := $(APP_SRCS) $(LIB_SRCS)
LinkCheck_ENTRY := LinkCheckMain
LinkCheck_SRCS := tests/efi/LinkCheck.cpp $(LIB_SRCS)
LibProbe_ENTRY := LibProbeMain
LibProbe_SRCS := tests/efi/LibProbe.cpp $(LIB_SRCS)
Smbios3Only_ENTRY := Smbios3OnlyMain
Smbios3Only_SRCS := tests/efi/Smbios3Only.cpp $(LIB_SRCS)
IMAGE_NAMES := BoardId $(PRODUCT_IMAGES) LinkCheck LibProbe Smbios3Only

all: $(ARCHES)

# ARCH_RULES(arch): the objects of one architecture, compiled for its target.
define ARCH_RULES
$(1): $$(foreach image,$$(IMAGE_NAMES),$$($(1)_DIR)/$$(image).efi)

$$($(1)_DIR)/obj/%.obj: %.cpp $$(HEADERS)
	@mkdir -p $$(dir $$@)
	$$(call say,CXX,$$< ($(1)))$$(CXX_EFI) -target $$($(1)_TARGET) $$($(1)_FLAGS) $$(EFI_CXXFLAGS) $$(EFI_OPT_$$(firstword $$(subst /, ,$$<))) -c $$< -o $$@
endef

# IMAGE_RULE(arch,image): one image of one architecture, linked from its objects.
define IMAGE_RULE
$$($(1)_DIR)/$(2).efi: $$(patsubst %.cpp,$$($(1)_DIR)/obj/%.obj,$$($(2)_SRCS))
	$$(call say,LINK,$$@)$$(LINK_EFI) -machine:$$($(1)_MACHINE) $$(EFI_LDFLAGS) -entry:$$($(2)_ENTRY) -out:$$@ $$^
endef

# RISCV64_IMAGE_RULE(image): the ELF link, then the conversion.
define RISCV64_IMAGE_RULE
$$(riscv64_DIR)/elf/$(1).elf: $$(patsubst %.cpp,$$(riscv64_DIR)/obj/%.obj,$$($(1)_SRCS))
	@mkdir -p $$(dir $$@)
	$$(call say,LD,$$@)$$(LINK_ELF) $$(RISCV64_LDFLAGS) -e $$($(1)_ENTRY) -o $$@ $$^

$$(riscv64_DIR)/$(1).efi: $$(riscv64_DIR)/elf/$(1).elf $$(ELF2PE)
	$$(call say,PE,$$@)$$(ELF2PE) $$< $$@
endef

# The converter, built by the host compiler alone (the host build makes the same program).
$(ELF2PE): $(ELF2PE_SRCS) $(wildcard tools/elf2pe/*.h)
	@mkdir -p $(dir $@)
	$(call say,HOSTCXX,$@)$(CXX_HOST) -std=c++20 -O2 -Wall -Wextra -I. $(ELF2PE_SRCS) -o $@

$(foreach arch,$(ARCHES),$(eval $(call ARCH_RULES,$(arch))))
$(foreach arch,x64 aa64,$(foreach image,$(IMAGE_NAMES),$(eval $(call IMAGE_RULE,$(arch),$(image)))))
$(foreach image,$(IMAGE_NAMES),$(eval $(call RISCV64_IMAGE_RULE,$(image))))

clean:
	rm -rf $(OUT)

.PHONY: all clean $(ARCHES)
