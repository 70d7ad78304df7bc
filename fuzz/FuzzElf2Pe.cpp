// Fuzz target: the ELF-to-PE converter of the RISC-V images on any bytes.
//
// Input: the ELF file. Every offset, size and address in it is the converter's to check before
// it reads a byte, so a read outside the input faults under the address sanitizer.
//
// After each conversion: a refusal is one non-empty line and no image; an image has its headers
// where the PE layout puts them, the section table inside SizeOfHeaders and SizeOfHeaders below
// the first section (the loader maps the headers at the image's base), every section's file
// bytes inside the file and its memory inside SizeOfImage, the entry point inside the image, and
// every base relocation's word too.
//
// Inputs reach 64 KiB (-max_len in fuzz/CMakeLists.txt): an image with as many segments as a PE
// image can have sections takes more than libFuzzer's default 4,096 bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "tools/elf2pe/Elf2Pe.h"
#include "tools/elf2pe/PeLayout.h"

namespace {

using namespace elf2pe;

void Require(bool Condition) {
  if (!Condition) {
    std::abort();
  }
}

template <typename Record> Record At(const std::vector<uint8_t> &Pe, size_t Offset) {
  Require(Offset + sizeof(Record) <= Pe.size());
  Record Value;
  std::memcpy(&Value, Pe.data() + Offset, sizeof Value);
  return Value;
}

void CheckImage(const std::vector<uint8_t> &Pe) {
  Require(Pe.size() % FileAlignment == 0);
  auto Dos = At<DosHeader>(Pe, 0);
  Require(Dos.e_magic == DosMagic);
  auto Coff = At<CoffFileHeader>(Pe, Dos.e_lfanew + 4);
  auto Optional = At<OptionalHeader64>(Pe, Dos.e_lfanew + 4 + sizeof Coff);
  Require(Coff.NumberOfSections > 0 && Optional.Magic == PE32PlusMagic);
  uint64_t TableEnd =
      (uint64_t)Dos.e_lfanew + 4 + sizeof Coff + sizeof Optional + Coff.NumberOfSections * sizeof(SectionHeader);
  Require(TableEnd <= Optional.SizeOfHeaders && Optional.SizeOfHeaders % FileAlignment == 0 &&
          Optional.SizeOfHeaders <= Pe.size());
  Require(Optional.AddressOfEntryPoint < Optional.SizeOfImage);
  uint64_t PreviousEnd = Optional.SizeOfHeaders;
  for (uint16_t Index = 0; Index < Coff.NumberOfSections; ++Index) {
    auto Section =
        At<SectionHeader>(Pe, Dos.e_lfanew + 4 + sizeof Coff + sizeof Optional + Index * sizeof(SectionHeader));
    Require((uint64_t)Section.PointerToRawData + Section.SizeOfRawData <= Pe.size());
    Require(Section.VirtualAddress % SectionAlignment == 0 && Section.VirtualAddress >= PreviousEnd);
    PreviousEnd = (uint64_t)Section.VirtualAddress + Section.VirtualSize;
    Require(PreviousEnd <= Optional.SizeOfImage);
  }
  DataDirectory Relocations = Optional.DataDirectories[BaseRelocationDirectory];
  uint64_t Table = 0;
  for (uint16_t Index = 0; Index < Coff.NumberOfSections && Relocations.Size != 0; ++Index) {
    auto Section =
        At<SectionHeader>(Pe, Dos.e_lfanew + 4 + sizeof Coff + sizeof Optional + Index * sizeof(SectionHeader));
    if (Section.VirtualAddress == Relocations.VirtualAddress) {
      Table = Section.PointerToRawData;
    }
  }
  for (uint64_t Offset = 0; Offset < Relocations.Size;) {
    auto Block = At<BaseRelocationBlock>(Pe, Table + Offset);
    Require(Block.BlockSize >= sizeof Block && Block.BlockSize % 4 == 0 &&
            Offset + Block.BlockSize <= Relocations.Size);
    for (uint64_t Entry = sizeof Block; Entry < Block.BlockSize; Entry += 2) {
      auto Value = At<uint16_t>(Pe, Table + Offset + Entry);
      Require((Value >> 12) == IMAGE_REL_BASED_DIR64 || Value == 0);
      Require(Value == 0 || (uint64_t)Block.PageRVA + (Value & 0xFFF) + 8 <= Optional.SizeOfImage);
    }
    Offset += Block.BlockSize;
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  std::vector<uint8_t> Pe;
  auto Problem = ConvertElfToPe(std::span<const uint8_t>(Data, Size), Pe);
  if (Problem) {
    Require(!Problem->empty() && Problem->find('\n') == std::string::npos && Pe.empty());
  } else {
    CheckImage(Pe);
  }
  return 0;
}
