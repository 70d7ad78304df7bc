# Firmware build: freestanding C++ for x86_64 UEFI, PE32+ images linked by lld-link.
#   make -f efi.mk            builds every image into build/efi/
OUT := build/efi
CXX_EFI := clang++
LINK_EFI := lld-link

EFI_CXXFLAGS := -target x86_64-unknown-windows -std=c++20 -O2 -g0 \
  -ffreestanding -fno-exceptions -fno-rtti -fno-stack-protector -fno-threadsafe-statics \
  -mno-red-zone -mno-stack-arg-probe -fno-asynchronous-unwind-tables -fno-unwind-tables \
  -Wall -Wextra -Werror=global-constructors -Wglobal-constructors -Wexit-time-destructors \
  -I. -Iinclude
EFI_LDFLAGS := -subsystem:efi_application -nodefaultlib -opt:ref -opt:icf -filealign:512

LIB_SRCS := $(wildcard Library/*.cpp)
APP_SRCS := $(wildcard app/*.cpp)
BRIDGE_SRCS := $(wildcard bridge/*.cpp)
LINKCHECK_SRCS := $(wildcard tests/efi/*.cpp)

obj = $(patsubst %.cpp,$(OUT)/obj/%.obj,$(1))

IMAGES := $(OUT)/LinkCheck.efi
ifneq ($(APP_SRCS),)
IMAGES += $(OUT)/BoardId.efi
endif
ifneq ($(BRIDGE_SRCS),)
IMAGES += $(OUT)/ShellBridge.efi
endif

all: $(IMAGES)

$(OUT)/obj/%.obj: %.cpp $(wildcard include/efi/*.h Library/*.h app/*.h bridge/*.h)
	@mkdir -p $(dir $@)
	$(CXX_EFI) $(EFI_CXXFLAGS) -c $< -o $@

$(OUT)/BoardId.efi: $(call obj,$(APP_SRCS) $(LIB_SRCS))
	$(LINK_EFI) $(EFI_LDFLAGS) -entry:AppMain -out:$@ $^

$(OUT)/ShellBridge.efi: $(call obj,$(BRIDGE_SRCS) $(LIB_SRCS))
	$(LINK_EFI) $(EFI_LDFLAGS) -entry:BridgeMain -out:$@ $^

$(OUT)/LinkCheck.efi: $(call obj,$(LINKCHECK_SRCS) $(LIB_SRCS))
	$(LINK_EFI) $(EFI_LDFLAGS) -entry:LinkCheckMain -out:$@ $^

clean:
	rm -rf $(OUT)

.PHONY: all clean
