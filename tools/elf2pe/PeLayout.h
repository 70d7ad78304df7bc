// PE32+ records the converter writes: the MS-DOS header, the COFF file header, the PE32+ optional
// header, section headers and base relocation blocks, in the published little-endian layouts.
#pragma once

#include <cstddef>
#include <cstdint>

namespace elf2pe {

// Only e_magic and e_lfanew mean anything to a UEFI loader; the rest stays zero.
struct DosHeader {
  uint16_t e_magic;
  uint16_t e_cblp;
  uint16_t e_cp;
  uint16_t e_crlc;
  uint16_t e_cparhdr;
  uint16_t e_minalloc;
  uint16_t e_maxalloc;
  uint16_t e_ss;
  uint16_t e_sp;
  uint16_t e_csum;
  uint16_t e_ip;
  uint16_t e_cs;
  uint16_t e_lfarlc;
  uint16_t e_ovno;
  uint16_t e_res[4];
  uint16_t e_oemid;
  uint16_t e_oeminfo;
  uint16_t e_res2[10];
  uint32_t e_lfanew; // file offset of the PE signature
};
// e_lfanew has to stay at 0x3C, the one fixed place from which a loader finds the PE headers.
static_assert(sizeof(DosHeader) == 64 && offsetof(DosHeader, e_lfarlc) == 24 && offsetof(DosHeader, e_res) == 28 &&
              offsetof(DosHeader, e_oemid) == 36 && offsetof(DosHeader, e_res2) == 40 &&
              offsetof(DosHeader, e_lfanew) == 0x3C);

// Follows the four signature bytes, with the optional header right behind it. With e_lfanew 0x40,
// this header is at 0x44, the optional header at 0x58 and the section headers at 0x148.
struct CoffFileHeader {
  uint16_t Machine;
  uint16_t NumberOfSections;
  uint32_t TimeDateStamp;
  uint32_t PointerToSymbolTable;
  uint32_t NumberOfSymbols;
  // Loaders step over the optional header by this size to reach the section headers, so it must
  // match what is written: 240 with all 16 directories.
  uint16_t SizeOfOptionalHeader;
  uint16_t Characteristics;
};
static_assert(sizeof(CoffFileHeader) == 20);
static_assert(offsetof(CoffFileHeader, NumberOfSections) == 2 && offsetof(CoffFileHeader, TimeDateStamp) == 4 &&
              offsetof(CoffFileHeader, PointerToSymbolTable) == 8 && offsetof(CoffFileHeader, NumberOfSymbols) == 12 &&
              offsetof(CoffFileHeader, SizeOfOptionalHeader) == 16 && offsetof(CoffFileHeader, Characteristics) == 18);

// A table's RVA and its size in bytes; both zero mean that the image has no such table.
struct DataDirectory {
  uint32_t VirtualAddress;
  uint32_t Size;
};
static_assert(sizeof(DataDirectory) == 8 && offsetof(DataDirectory, Size) == 4);

// Fixes the optional header's size: 112 bytes before the directories + 16 * 8 = 240.
constexpr size_t NumberOfDataDirectories = 16;
// Counted from zero, so this entry lies 112 + 5 * 8 = 152 bytes into the optional header.
constexpr size_t BaseRelocationDirectory = 5;

// The PE32+ form has no BaseOfData, so the 64-bit ImageBase directly follows BaseOfCode at offset
// 24. That keeps the 64-bit fields aligned without packing.
struct OptionalHeader64 {
  uint16_t Magic;
  uint8_t MajorLinkerVersion;
  uint8_t MinorLinkerVersion;
  uint32_t SizeOfCode;
  uint32_t SizeOfInitializedData;
  uint32_t SizeOfUninitializedData;
  // An RVA, relative to ImageBase, not a file offset.
  uint32_t AddressOfEntryPoint;
  uint32_t BaseOfCode;
  uint64_t ImageBase;
  // Shares its name with the constant in Elf2Pe.h, as FileAlignment does; within this struct's
  // scope the member hides the constant.
  uint32_t SectionAlignment;
  uint32_t FileAlignment;
  uint16_t MajorOperatingSystemVersion;
  uint16_t MinorOperatingSystemVersion;
  uint16_t MajorImageVersion;
  uint16_t MinorImageVersion;
  uint16_t MajorSubsystemVersion;
  uint16_t MinorSubsystemVersion;
  uint32_t Win32VersionValue;
  // Memory extent including the headers, rounded up to SectionAlignment: a last section ending at
  // 0x5234 gives 0x6000.
  uint32_t SizeOfImage;
  // Headers and section headers together, rounded up to FileAlignment. With e_lfanew 0x40, four
  // sections end at 0x1E8 and give 0x200; a fifth ends at 0x210 and gives 0x400.
  uint32_t SizeOfHeaders;
  uint32_t CheckSum;
  uint16_t Subsystem;
  uint16_t DllCharacteristics;
  uint64_t SizeOfStackReserve;
  uint64_t SizeOfStackCommit;
  uint64_t SizeOfHeapReserve;
  uint64_t SizeOfHeapCommit;
  uint32_t LoaderFlags;
  uint32_t NumberOfRvaAndSizes;
  DataDirectory DataDirectories[NumberOfDataDirectories];
};
static_assert(sizeof(OptionalHeader64) == 240);
static_assert(
    offsetof(OptionalHeader64, MajorLinkerVersion) == 2 && offsetof(OptionalHeader64, SizeOfCode) == 4 &&
    offsetof(OptionalHeader64, SizeOfInitializedData) == 8 &&
    offsetof(OptionalHeader64, SizeOfUninitializedData) == 12 &&
    offsetof(OptionalHeader64, AddressOfEntryPoint) == 16 && offsetof(OptionalHeader64, BaseOfCode) == 20 &&
    offsetof(OptionalHeader64, ImageBase) == 24 && offsetof(OptionalHeader64, SectionAlignment) == 32 &&
    offsetof(OptionalHeader64, FileAlignment) == 36 && offsetof(OptionalHeader64, MajorOperatingSystemVersion) == 40 &&
    offsetof(OptionalHeader64, MajorImageVersion) == 44 && offsetof(OptionalHeader64, MajorSubsystemVersion) == 48 &&
    offsetof(OptionalHeader64, Win32VersionValue) == 52 && offsetof(OptionalHeader64, SizeOfImage) == 56 &&
    offsetof(OptionalHeader64, SizeOfHeaders) == 60 && offsetof(OptionalHeader64, CheckSum) == 64 &&
    offsetof(OptionalHeader64, Subsystem) == 68 && offsetof(OptionalHeader64, DllCharacteristics) == 70 &&
    offsetof(OptionalHeader64, SizeOfStackReserve) == 72 && offsetof(OptionalHeader64, SizeOfStackCommit) == 80 &&
    offsetof(OptionalHeader64, SizeOfHeapReserve) == 88 && offsetof(OptionalHeader64, SizeOfHeapCommit) == 96 &&
    offsetof(OptionalHeader64, LoaderFlags) == 104 && offsetof(OptionalHeader64, NumberOfRvaAndSizes) == 108 &&
    offsetof(OptionalHeader64, DataDirectories) == 112);

struct SectionHeader {
  // Zero-padded, but without a terminator when all eight characters are used, so it must not be
  // read as a C string.
  char Name[8];
  // The unrounded size in memory. Where it exceeds SizeOfRawData, the loader zero-fills the rest.
  uint32_t VirtualSize;
  uint32_t VirtualAddress;
  // Rounded up to FileAlignment: 0x1234 bytes of contents take 0x1400 in the file.
  uint32_t SizeOfRawData;
  uint32_t PointerToRawData;
  uint32_t PointerToRelocations;
  uint32_t PointerToLinenumbers;
  uint16_t NumberOfRelocations;
  uint16_t NumberOfLinenumbers;
  uint32_t Characteristics;
};
static_assert(sizeof(SectionHeader) == 40);
static_assert(offsetof(SectionHeader, VirtualSize) == 8 && offsetof(SectionHeader, VirtualAddress) == 12 &&
              offsetof(SectionHeader, SizeOfRawData) == 16 && offsetof(SectionHeader, PointerToRawData) == 20 &&
              offsetof(SectionHeader, PointerToRelocations) == 24 &&
              offsetof(SectionHeader, PointerToLinenumbers) == 28 &&
              offsetof(SectionHeader, NumberOfRelocations) == 32 &&
              offsetof(SectionHeader, NumberOfLinenumbers) == 34 && offsetof(SectionHeader, Characteristics) == 36);

// One block of the base relocation table: the page it fixes, then 16-bit entries (type in the top
// four bits, offset in the page below), the block padded to 32 bits.
struct BaseRelocationBlock {
  // Page-aligned, as an entry has only twelve bits of offset: a DIR64 fix at 0x3010 is page 0x3000
  // with entry 0xA010.
  uint32_t PageRVA;
  // Also the step to the next block, so the padding counts: three entries make 8 + 6 = 14 bytes,
  // and a fourth, IMAGE_REL_BASED_ABSOLUTE, brings it to 16.
  uint32_t BlockSize; // this header and its entries
};
static_assert(sizeof(BaseRelocationBlock) == 8 && offsetof(BaseRelocationBlock, BlockSize) == 4);

// Stored little-endian, so the low byte 0x4D ('M') comes first in the file.
constexpr uint16_t DosMagic = 0x5A4D; // "MZ"
// Kept apart from CoffFileHeader, so its four bytes must be added when offsets are worked out from
// e_lfanew.
constexpr uint8_t PeSignature[4] = {'P', 'E', 0, 0};
constexpr uint16_t IMAGE_FILE_MACHINE_RISCV64 = 0x5064;
constexpr uint16_t IMAGE_FILE_EXECUTABLE_IMAGE = 0x0002, IMAGE_FILE_LARGE_ADDRESS_AWARE = 0x0020;
constexpr uint16_t PE32PlusMagic = 0x20B;
constexpr uint16_t IMAGE_SUBSYSTEM_EFI_APPLICATION = 10;
constexpr uint16_t IMAGE_DLLCHARACTERISTICS_HIGH_ENTROPY_VA = 0x0020, IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE = 0x0040,
                   IMAGE_DLLCHARACTERISTICS_NX_COMPAT = 0x0100;
// Contents flags and access flags are separate bits and are combined: readable, executable code is
// 0x60000020. The write flag is bit 31, which needs an unsigned type.
constexpr uint32_t IMAGE_SCN_CNT_CODE = 0x00000020, IMAGE_SCN_CNT_INITIALIZED_DATA = 0x00000040,
                   IMAGE_SCN_CNT_UNINITIALIZED_DATA = 0x00000080, IMAGE_SCN_MEM_DISCARDABLE = 0x02000000,
                   IMAGE_SCN_MEM_EXECUTE = 0x20000000, IMAGE_SCN_MEM_READ = 0x40000000,
                   IMAGE_SCN_MEM_WRITE = 0x80000000;
// DIR64 adds the difference between the actual and the preferred base to a 64-bit field; ABSOLUTE
// changes nothing and serves as padding.
constexpr uint16_t IMAGE_REL_BASED_ABSOLUTE = 0, IMAGE_REL_BASED_DIR64 = 10;

} // namespace elf2pe
