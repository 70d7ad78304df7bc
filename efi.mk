# Firmware build: freestanding C++ for x86_64 UEFI, PE32+ images linked by lld-link.
#   make -f efi.mk            builds every image into build/efi/
OUT := build/efi
CXX_EFI := clang++
LINK_EFI := lld-link

# Size over speed (-Os): an image is loaded and run once per boot. A section per routine and
# datum lets -opt:ref drop whatever the image never reaches: BoardId links the whole library but
# uses part of it (none of the device path text forms, for one).
EFI_CXXFLAGS := -target x86_64-unknown-windows -std=c++20 -Os -g0 -ffunction-sections -fdata-sections \
  -ffreestanding -fno-exceptions -fno-rtti -fno-stack-protector -fno-threadsafe-statics \
  -mno-red-zone -mno-stack-arg-probe -fno-asynchronous-unwind-tables -fno-unwind-tables \
  -Wall -Wextra -Werror=global-constructors -Wglobal-constructors -Wexit-time-destructors \
  -I. -Iinclude
EFI_LDFLAGS := -subsystem:efi_application -nodefaultlib -opt:ref -opt:icf -filealign:512

LIB_SRCS := $(wildcard Library/*.cpp)
APP_SRCS := $(wildcard app/*.cpp)
# bridge/ is a small library and one entry file per image that uses it.
BRIDGE_ENTRIES := bridge/ShellBridge.cpp bridge/BoardIdShell2.cpp
BRIDGE_SRCS := $(filter-out $(BRIDGE_ENTRIES),$(wildcard bridge/*.cpp))
LINKCHECK_SRCS := tests/efi/LinkCheck.cpp
PROBE_SRCS := tests/efi/LibProbe.cpp
SMBIOS3ONLY_SRCS := tests/efi/Smbios3Only.cpp

obj = $(patsubst %.cpp,$(OUT)/obj/%.obj,$(1))

IMAGES := $(OUT)/LinkCheck.efi $(OUT)/LibProbe.efi $(OUT)/Smbios3Only.efi
ifneq ($(APP_SRCS),)
IMAGES += $(OUT)/BoardId.efi $(OUT)/BoardIdShell2.efi
endif
IMAGES += $(OUT)/ShellBridge.efi

all: $(IMAGES)

$(OUT)/obj/%.obj: %.cpp $(wildcard include/efi/*.h Library/*.h app/*.h bridge/*.h)
	@mkdir -p $(dir $@)
	$(CXX_EFI) $(EFI_CXXFLAGS) -c $< -o $@

$(OUT)/BoardId.efi: $(call obj,$(APP_SRCS) $(LIB_SRCS))
	$(LINK_EFI) $(EFI_LDFLAGS) -entry:AppMain -out:$@ $^

$(OUT)/ShellBridge.efi: $(call obj,bridge/ShellBridge.cpp $(BRIDGE_SRCS) $(LIB_SRCS))
	$(LINK_EFI) $(EFI_LDFLAGS) -entry:BridgeMain -out:$@ $^

$(OUT)/BoardIdShell2.efi: $(call obj,bridge/BoardIdShell2.cpp $(BRIDGE_SRCS) $(APP_SRCS) $(LIB_SRCS))
	$(LINK_EFI) $(EFI_LDFLAGS) -entry:BoardIdShell2Main -out:$@ $^

$(OUT)/LinkCheck.efi: $(call obj,$(LINKCHECK_SRCS) $(LIB_SRCS))
	$(LINK_EFI) $(EFI_LDFLAGS) -entry:LinkCheckMain -out:$@ $^

$(OUT)/LibProbe.efi: $(call obj,$(PROBE_SRCS) $(LIB_SRCS))
	$(LINK_EFI) $(EFI_LDFLAGS) -entry:LibProbeMain -out:$@ $^

$(OUT)/Smbios3Only.efi: $(call obj,$(SMBIOS3ONLY_SRCS) $(LIB_SRCS))
	$(LINK_EFI) $(EFI_LDFLAGS) -entry:Smbios3OnlyMain -out:$@ $^

clean:
	rm -rf $(OUT)

.PHONY: all clean
