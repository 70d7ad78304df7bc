# Firmware build: freestanding C++ for UEFI, PE32+ images linked by lld-link, one set of sources
# for two architectures.
#   make -f efi.mk             every image of both: x86-64 into build/efi/, AArch64 into build/efi/aa64/
#   make -f efi.mk x64|aa64    the images of one architecture
OUT := build/efi
CXX_EFI := clang++
LINK_EFI := lld-link

# Size over speed (-Os): an image is loaded and run once per boot. A section per routine and
# datum lets -opt:ref drop whatever the image never reaches: BoardId links the whole library but
# uses part of it (none of the device path text forms, for one). No stack probes: firmware gives
# an image its whole stack up front, and there is no __chkstk to call.
EFI_CXXFLAGS := -std=c++20 -Os -g0 -ffunction-sections -fdata-sections \
  -ffreestanding -fno-exceptions -fno-rtti -fno-stack-protector -fno-threadsafe-statics \
  -mno-stack-arg-probe -fno-asynchronous-unwind-tables -fno-unwind-tables \
  -Wall -Wextra -Werror=global-constructors -Wglobal-constructors -Wexit-time-destructors \
  -DFORMAT_ENGINE_FOR_SIZE=1 -I. -Iinclude
EFI_LDFLAGS := -subsystem:efi_application -nodefaultlib -opt:ref -opt:icf -filealign:512

# Per architecture: where its images go, the compiler's target, the linker's machine and the
# code generation the firmware of that architecture requires.
#   x64:  interrupt handlers may run on the image's stack, so no red zone below the stack pointer.
#   aa64: firmware may run with alignment checking on, so every access the compiler cannot
#         prove aligned (packed firmware records) is made byte by byte.
ARCHES := x64 aa64
x64_DIR := $(OUT)
x64_TARGET := x86_64-unknown-windows
x64_MACHINE := x64
x64_FLAGS := -mno-red-zone
aa64_DIR := $(OUT)/aa64
aa64_TARGET := aarch64-unknown-windows
aa64_MACHINE := arm64
aa64_FLAGS := -mstrict-align

LIB_SRCS := $(wildcard Library/*.cpp)
APP_SRCS := $(wildcard app/*.cpp)
BRIDGE_SRCS := $(wildcard bridge/*.cpp)
HEADERS := $(wildcard include/efi/*.h Library/*.h app/*.h bridge/*.h images/*.h)

# The product's images: one entry file each in images/, images/NAME.cpp with the entry point
# NAMEMain, linked with the bridge, the application and the library (-opt:ref keeps only what
# the entry reaches: ShellBridge carries no application).
PRODUCT_IMAGES := $(basename $(notdir $(wildcard images/*.cpp)))
$(foreach image,$(PRODUCT_IMAGES),$(eval $(image)_ENTRY := $(image)Main))
$(foreach image,$(PRODUCT_IMAGES),$(eval $(image)_SRCS := images/$(image).cpp $(BRIDGE_SRCS) $(APP_SRCS) $(LIB_SRCS)))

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
	$$(CXX_EFI) -target $$($(1)_TARGET) $$($(1)_FLAGS) $$(EFI_CXXFLAGS) -c $$< -o $$@
endef

# IMAGE_RULE(arch,image): one image of one architecture, linked from its objects.
define IMAGE_RULE
$$($(1)_DIR)/$(2).efi: $$(patsubst %.cpp,$$($(1)_DIR)/obj/%.obj,$$($(2)_SRCS))
	$$(LINK_EFI) -machine:$$($(1)_MACHINE) $$(EFI_LDFLAGS) -entry:$$($(2)_ENTRY) -out:$$@ $$^
endef

$(foreach arch,$(ARCHES),$(eval $(call ARCH_RULES,$(arch))))
$(foreach arch,$(ARCHES),$(foreach image,$(IMAGE_NAMES),$(eval $(call IMAGE_RULE,$(arch),$(image)))))

clean:
	rm -rf $(OUT)

.PHONY: all clean $(ARCHES)
