// The ELF-to-PE converter on small ELF images written byte by byte: the PE headers read back at
// the PE layout's offsets, sections, entry point, base relocation blocks, refusals, the program.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Harness.h"
#include "tools/elf2pe/Elf2Pe.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Little-endian fields at byte offsets, written and read without the converter's own records, so
// that a wrong record layout there shows up here.
void Put(Bytes &Data, size_t Offset, uint64_t Value, size_t Size) {
  if (Data.size() < Offset + Size) {
    Data.resize(Offset + Size, 0);
  }
  for (size_t Index = 0; Index < Size; ++Index) {
    Data[Offset + Index] = (uint8_t)(Value >> (8 * Index));
  }
}

uint64_t Get(const Bytes &Data, size_t Offset, size_t Size) {
  if (Size > sizeof(uint64_t) || Offset + Size > Data.size()) {
    ADD_FAILURE() << "reading " << Size << " bytes at " << Offset << " of " << Data.size();
    return 0;
  }
  uint64_t Value = 0;
  for (size_t Index = 0; Index < Size; ++Index) {
    Value |= (uint64_t)Data[Offset + Index] << (8 * Index);
  }
  return Value;
}

constexpr uint32_t PF_X = 1, PF_W = 2, PF_R = 4;
constexpr uint32_t PT_LOAD = 1, PT_DYNAMIC = 2, PT_INTERP = 3, PT_TLS = 7;
constexpr uint32_t SHT_PROGBITS = 1, SHT_STRTAB = 3, SHT_RELA = 4, SHT_DYNSYM = 11;
constexpr uint64_t SHF_ALLOC = 2;
constexpr int64_t DT_NEEDED = 1, DT_RELA = 7, DT_RELASZ = 8, DT_RELAENT = 9, DT_INIT = 12, DT_FINI = 13, DT_REL = 17,
                  DT_JMPREL = 23, DT_INIT_ARRAY = 25, DT_FINI_ARRAY = 26, DT_INIT_ARRAYSZ = 27, DT_FINI_ARRAYSZ = 28,
                  DT_PREINIT_ARRAY = 32, DT_PREINIT_ARRAYSZ = 33, DT_RELR = 36;
constexpr uint32_t R_RISCV_64 = 2, R_RISCV_RELATIVE = 3, R_RISCV_JUMP_SLOT = 5;

struct Segment {
  uint32_t Flags;
  uint64_t Address;
  Bytes Content;
  uint64_t MemorySize;
};

struct Relocation {
  uint64_t Offset;
  uint32_t Type;
  int64_t Addend;
  uint32_t Symbol = 0;
};

struct Section {
  std::string Name;
  uint32_t Type;
  uint64_t Flags, Address, Size;
  Bytes Content = {}; // file bytes, if any
  uint32_t Link = 0;
  uint64_t EntrySize = 0;
};

// An ELF64 RISC-V position-independent image as ld.lld lays one out with page-aligned segments:
// read-only data, code, data with zeros behind it, and a read-only segment at TablesAddress
// with the RELA relocations followed by the dynamic array that PT_DYNAMIC points at.
struct ElfImage {
  uint8_t Class = 2, Data = 1;
  uint16_t Type = 3, Machine = 243;
  uint64_t Entry = 0x2010;
  std::vector<Segment> Segments = {{PF_R, 0x1000, Bytes(0x40, 0x11), 0x40},
                                   {PF_R | PF_X, 0x2000, Bytes(0x100, 0x13), 0x100},
                                   {PF_R | PF_W, 0x3000, Bytes(0x80, 0xEE), 0x200}};
  std::vector<Relocation> Relocations;
  bool Dynamic = true;
  uint64_t TablesAddress = 0x8000;
  std::optional<uint64_t> RelaSize; // the table's own size unless set
  uint64_t RelaEntrySize = 24;
  std::vector<int64_t> OmittedDynamic; // of DT_RELA, DT_RELASZ, DT_RELAENT, which are written unless named here
  std::vector<std::pair<int64_t, uint64_t>> ExtraDynamic;
  std::vector<uint32_t> ExtraProgramTypes; // program headers with no bytes (PT_INTERP, PT_TLS)
  std::vector<Section> Sections;           // with a .shstrtab after them; none when empty

  Bytes Build() const {
    std::vector<Segment> Loads = Segments;
    size_t DynamicOffset = 0;
    if (Dynamic) {
      Bytes Tables;
      for (const Relocation &Each : Relocations) {
        size_t At = Tables.size();
        Put(Tables, At, Each.Offset, 8);
        Put(Tables, At + 8, (uint64_t)Each.Symbol << 32 | Each.Type, 8);
        Put(Tables, At + 16, (uint64_t)Each.Addend, 8);
      }
      uint64_t TableSize = Tables.size();
      DynamicOffset = Tables.size();
      auto Tag = [&](int64_t Name, uint64_t Value) {
        if (std::find(OmittedDynamic.begin(), OmittedDynamic.end(), Name) != OmittedDynamic.end()) {
          return;
        }
        Put(Tables, Tables.size(), (uint64_t)Name, 8);
        Put(Tables, Tables.size(), Value, 8);
      };
      for (auto [Name, Value] : ExtraDynamic) {
        Tag(Name, Value);
      }
      Tag(DT_RELA, TablesAddress);
      Tag(DT_RELASZ, RelaSize.value_or(TableSize));
      Tag(DT_RELAENT, RelaEntrySize);
      Tag(0, 0);
      Loads.push_back({PF_R, TablesAddress, Tables, Tables.size()});
    }
    size_t ProgramCount = Loads.size() + (Dynamic ? 1 : 0) + ExtraProgramTypes.size();
    Bytes File(64 + 56 * ProgramCount, 0);
    Put(File, 0, 0x464C457F, 4); // 7F 'E' 'L' 'F'
    File[4] = Class;
    File[5] = Data;
    File[6] = 1;
    Put(File, 16, Type, 2);
    Put(File, 18, Machine, 2);
    Put(File, 20, 1, 4);
    Put(File, 24, Entry, 8);
    Put(File, 32, 64, 8);
    Put(File, 52, 64, 2);
    Put(File, 54, 56, 2);
    Put(File, 56, ProgramCount, 2);
    auto Program = [&](size_t Index, uint32_t Kind, uint32_t Flags, uint64_t Offset, uint64_t Address,
                       uint64_t FileSize, uint64_t MemorySize) {
      size_t At = 64 + 56 * Index;
      Put(File, At, Kind, 4);
      Put(File, At + 4, Flags, 4);
      Put(File, At + 8, Offset, 8);
      Put(File, At + 16, Address, 8);
      Put(File, At + 24, Address, 8);
      Put(File, At + 32, FileSize, 8);
      Put(File, At + 40, MemorySize, 8);
      Put(File, At + 48, 0x1000, 8);
    };
    auto Append = [&](const Bytes &Content) {
      size_t Offset = (File.size() + 15) & ~(size_t)15;
      File.resize(Offset, 0);
      File.insert(File.end(), Content.begin(), Content.end());
      return Offset;
    };
    size_t Index = 0;
    for (const Segment &Each : Loads) {
      size_t Offset = Append(Each.Content);
      Program(Index++, PT_LOAD, Each.Flags, Offset, Each.Address, Each.Content.size(), Each.MemorySize);
      if (Dynamic && &Each == &Loads.back()) {
        size_t Length = Each.Content.size() - DynamicOffset;
        Program(Index++, PT_DYNAMIC, PF_R, Offset + DynamicOffset, Each.Address + DynamicOffset, Length, Length);
      }
    }
    for (uint32_t Kind : ExtraProgramTypes) {
      Program(Index++, Kind, PF_R, 0, 0, 0, 0);
    }
    if (!Sections.empty()) {
      Bytes Names(1, 0);
      std::vector<std::pair<size_t, size_t>> Placed; // name offset, file offset
      for (const Section &Each : Sections) {
        size_t NameOffset = Names.size();
        Names.insert(Names.end(), Each.Name.begin(), Each.Name.end());
        Names.push_back(0);
        Placed.push_back({NameOffset, Each.Content.empty() ? 0 : Append(Each.Content)});
      }
      size_t NamesName = Names.size();
      for (char C : std::string(".shstrtab")) {
        Names.push_back((uint8_t)C);
      }
      Names.push_back(0);
      size_t NamesOffset = Append(Names);
      size_t Headers = Append(Bytes(64 * (Sections.size() + 2), 0));
      auto Header = [&](size_t Number, size_t Name, uint32_t Kind, uint64_t Flags, uint64_t Address, size_t Offset,
                        uint64_t Size, uint32_t Link, uint64_t EntrySize) {
        size_t At = Headers + 64 * Number;
        Put(File, At, Name, 4);
        Put(File, At + 4, Kind, 4);
        Put(File, At + 8, Flags, 8);
        Put(File, At + 16, Address, 8);
        Put(File, At + 24, Offset, 8);
        Put(File, At + 32, Size, 8);
        Put(File, At + 40, Link, 4);
        Put(File, At + 56, EntrySize, 8);
      };
      for (size_t Number = 0; Number < Sections.size(); ++Number) {
        const Section &Each = Sections[Number];
        Header(Number + 1, Placed[Number].first, Each.Type, Each.Flags, Each.Address, Placed[Number].second, Each.Size,
               Each.Link, Each.EntrySize);
      }
      Header(Sections.size() + 1, NamesName, SHT_STRTAB, 0, 0, NamesOffset, Names.size(), 0, 0);
      Put(File, 40, Headers, 8);
      Put(File, 58, 64, 2);
      Put(File, 60, Sections.size() + 2, 2);
      Put(File, 62, Sections.size() + 1, 2);
    }
    return File;
  }
};

// Count more loadable segments after the last one, a page of zeros each (no file bytes), the
// relocation tables' segment moved above them.
void AddSegments(ElfImage &Elf, size_t Count) {
  uint64_t Next = Elf.Segments.back().Address + 0x1000;
  for (size_t Index = 0; Index < Count; ++Index, Next += 0x1000) {
    Elf.Segments.push_back({PF_R | PF_W, Next, {}, 0x1000});
  }
  Elf.TablesAddress = Next;
}

// The PE image read at the offsets of the PE layout.
struct PeImage {
  Bytes Data;

  uint64_t At(size_t Offset, size_t Size) const { return Get(Data, Offset, Size); }
  size_t Signature() const { return At(0x3C, 4); }
  size_t Coff() const { return Signature() + 4; }
  size_t Optional() const { return Coff() + 20; }
  size_t SectionCount() const { return At(Coff() + 2, 2); }
  size_t SectionHeader(size_t Index) const { return Optional() + 240 + 40 * Index; }
  std::string SectionName(size_t Index) const {
    const char *Name = (const char *)Data.data() + SectionHeader(Index);
    return std::string(Name, strnlen(Name, 8));
  }
  uint64_t Section(size_t Index, size_t Field, size_t Size = 4) const { return At(SectionHeader(Index) + Field, Size); }
  uint64_t DataDirectory(size_t Index, size_t Field) const { return At(Optional() + 112 + 8 * Index + Field, 4); }
};

// Section header fields.
constexpr size_t VirtualSize = 8, VirtualAddress = 12, SizeOfRawData = 16, PointerToRawData = 20;
constexpr size_t Characteristics = 36;

constexpr uint32_t TextCharacteristics = 0x60000020, RdataCharacteristics = 0x40000040,
                   DataCharacteristics = 0xC0000040, BssCharacteristics = 0xC0000080, RelocCharacteristics = 0x42000040;

PeImage Convert(const ElfImage &Elf) {
  PeImage Pe;
  auto Problem = elf2pe::ConvertElfToPe(Elf.Build(), Pe.Data);
  EXPECT_FALSE(Problem) << *Problem;
  return Pe;
}

// The memory the PE loader builds: each section's raw bytes at its address, zeros up to its
// virtual size.
Bytes LoadedMemory(const PeImage &Pe) {
  Bytes Memory(Pe.At(Pe.Optional() + 56, 4), 0);
  for (size_t Index = 0; Index < Pe.SectionCount(); ++Index) {
    size_t Raw = Pe.Section(Index, PointerToRawData), Size = Pe.Section(Index, SizeOfRawData);
    size_t Copied = std::min<size_t>(Size, Pe.Section(Index, VirtualSize));
    EXPECT_LE(Raw + Size, Pe.Data.size());
    EXPECT_LE(Pe.Section(Index, VirtualAddress) + Pe.Section(Index, VirtualSize), Memory.size());
    std::copy(Pe.Data.begin() + Raw, Pe.Data.begin() + Raw + Copied,
              Memory.begin() + Pe.Section(Index, VirtualAddress));
  }
  return Memory;
}

TEST(Elf2Pe, HeadersFollowThePeLayout) {
  ElfImage Elf;
  Elf.Relocations = {{0x3008, R_RISCV_RELATIVE, 0x2010}, {0x3000, R_RISCV_RELATIVE, 0x1020}};
  // Section headers as the linker writes them, agreeing with the segments.
  Elf.Sections = {{".rodata", SHT_PROGBITS, SHF_ALLOC, 0x1000, 0x40},
                  {".text", SHT_PROGBITS, SHF_ALLOC, 0x2000, 0x100},
                  {".rela.dyn", SHT_RELA, SHF_ALLOC, 0x8000, 48},
                  {".comment", SHT_PROGBITS, 0, 0, 0x20}};
  PeImage Pe = Convert(Elf);

  EXPECT_EQ(Pe.At(0, 2), 0x5A4Du); // "MZ"
  EXPECT_EQ(Pe.Signature(), 0x40u);
  EXPECT_EQ(Pe.At(Pe.Signature(), 4), 0x00004550u); // "PE\0\0"
  size_t Coff = Pe.Coff();
  EXPECT_EQ(Pe.At(Coff + 0, 2), 0x5064u); // RISC-V 64
  EXPECT_EQ(Pe.At(Coff + 2, 2), 5u);      // four segments and .reloc
  EXPECT_EQ(Pe.At(Coff + 4, 4), 0u);      // no time stamp: the same input gives the same image
  EXPECT_EQ(Pe.At(Coff + 8, 4), 0u);
  EXPECT_EQ(Pe.At(Coff + 12, 4), 0u);
  EXPECT_EQ(Pe.At(Coff + 16, 2), 240u);
  EXPECT_EQ(Pe.At(Coff + 18, 2), 0x22u); // executable image, large address aware

  size_t Optional = Pe.Optional();
  EXPECT_EQ(Pe.At(Optional + 0, 2), 0x20Bu);                         // PE32+
  EXPECT_EQ(Pe.At(Optional + 4, 4), 0x200u);                         // SizeOfCode
  EXPECT_EQ(Pe.At(Optional + 8, 4), 0x200u + 0x200 + 0x200 + 0x200); // rdata, data, tables, reloc
  EXPECT_EQ(Pe.At(Optional + 16, 4), 0x2010u);                       // AddressOfEntryPoint
  EXPECT_EQ(Pe.At(Optional + 20, 4), 0x2000u);                       // BaseOfCode
  EXPECT_EQ(Pe.At(Optional + 24, 8), 0u);                            // ImageBase
  EXPECT_EQ(Pe.At(Optional + 32, 4), 0x1000u);                       // SectionAlignment
  EXPECT_EQ(Pe.At(Optional + 36, 4), 0x200u);                        // FileAlignment
  EXPECT_EQ(Pe.At(Optional + 56, 4), 0xA000u);                       // SizeOfImage: .reloc's page at 0x9000
  EXPECT_EQ(Pe.At(Optional + 60, 4), 0x400u);                        // SizeOfHeaders: 64 + 4 + 20 + 240 + 5 * 40 = 528
  EXPECT_EQ(Pe.At(Optional + 68, 2), 10u);                           // EFI application
  EXPECT_EQ(Pe.At(Optional + 70, 2), 0x160u);                        // high-entropy, relocatable, NX-compatible
  EXPECT_EQ(Pe.At(Optional + 108, 4), 16u);                          // NumberOfRvaAndSizes
  for (size_t Directory = 0; Directory < 16; ++Directory) {
    SCOPED_TRACE(Directory);
    EXPECT_EQ(Pe.DataDirectory(Directory, 0), Directory == 5 ? 0x9000u : 0u);
    EXPECT_EQ(Pe.DataDirectory(Directory, 4), Directory == 5 ? 12u : 0u);
  }

  struct {
    const char *Name;
    uint32_t Address, Size, Raw, Characteristics;
  } Expected[] = {{".rdata", 0x1000, 0x40, 0x200, RdataCharacteristics},
                  {".text", 0x2000, 0x100, 0x200, TextCharacteristics},
                  {".data", 0x3000, 0x5000, 0x200, DataCharacteristics}, // up to the tables' page
                  {".rdata", 0x8000, 48 + 4 * 16, 0x200, RdataCharacteristics},
                  {".reloc", 0x9000, 12, 0x200, RelocCharacteristics}};
  size_t NextRaw = 0x400;
  for (size_t Index = 0; Index < 5; ++Index) {
    SCOPED_TRACE(Expected[Index].Name);
    EXPECT_EQ(Pe.SectionName(Index), Expected[Index].Name);
    EXPECT_EQ(Pe.Section(Index, VirtualAddress), Expected[Index].Address);
    EXPECT_EQ(Pe.Section(Index, VirtualSize), Expected[Index].Size);
    EXPECT_EQ(Pe.Section(Index, SizeOfRawData), Expected[Index].Raw);
    EXPECT_EQ(Pe.Section(Index, PointerToRawData), NextRaw);
    EXPECT_EQ(Pe.Section(Index, 24, 8), 0u); // no COFF relocations or line numbers: their pointers
    EXPECT_EQ(Pe.Section(Index, 32, 4), 0u); // and their counts
    EXPECT_EQ(Pe.Section(Index, Characteristics), Expected[Index].Characteristics);
    NextRaw += Expected[Index].Raw;
  }
  EXPECT_EQ(Pe.Data.size(), NextRaw);

  // The memory image is the ELF's: the relocated words hold their link-time addresses, the data
  // segment's zeros follow its file bytes.
  Bytes Memory = LoadedMemory(Pe);
  EXPECT_EQ(Bytes(Memory.begin() + 0x1000, Memory.begin() + 0x1040), Bytes(0x40, 0x11));
  EXPECT_EQ(Bytes(Memory.begin() + 0x2000, Memory.begin() + 0x2100), Bytes(0x100, 0x13));
  EXPECT_EQ(Get(Memory, 0x3000, 8), 0x1020u);
  EXPECT_EQ(Get(Memory, 0x3008, 8), 0x2010u);
  EXPECT_EQ(Bytes(Memory.begin() + 0x3010, Memory.begin() + 0x3080), Bytes(0x70, 0xEE));
  EXPECT_EQ(Bytes(Memory.begin() + 0x3080, Memory.begin() + 0x3200), Bytes(0x180, 0));
}

TEST(Elf2Pe, SectionsMapTheSegmentsAddresses) {
  struct Row {
    int Line;
    std::vector<Segment> Segments;
    // Per section: name, virtual size, raw size, characteristics (the addresses are the segments').
    std::vector<std::tuple<std::string, uint32_t, uint32_t, uint32_t>> Expected;
  };
  const Row Rows[] = {
      // Adjacent pages: each section its segment's size.
      {__LINE__,
       {{PF_R | PF_X, 0x1000, Bytes(0x1000, 1), 0x1000}, {PF_R | PF_W, 0x2000, Bytes(0x10, 2), 0x10}},
       {{".text", 0x1000, 0x1000, TextCharacteristics}, {".data", 0x10, 0x200, DataCharacteristics}}},
      // A gap of pages: the section reaches the next one, zeros as in the ELF's memory.
      {__LINE__,
       {{PF_R | PF_X, 0x1000, Bytes(0x10, 1), 0x10}, {PF_R | PF_W, 0x5000, Bytes(0x10, 2), 0x10}},
       {{".text", 0x4000, 0x200, TextCharacteristics}, {".data", 0x10, 0x200, DataCharacteristics}}},
      // File bytes one past a sector: two sectors. Zeros only: no raw data at all.
      {__LINE__,
       {{PF_R | PF_X, 0x1000, Bytes(0x201, 1), 0x201}, {PF_R | PF_W, 0x2000, {}, 0x3000}},
       {{".text", 0x201, 0x400, TextCharacteristics}, {".bss", 0x3000, 0, BssCharacteristics}}},
      // A segment of no memory is no section.
      {__LINE__,
       {{PF_R | PF_X, 0x1000, Bytes(0x10, 1), 0x10}, {PF_R, 0x2000, {}, 0}, {PF_R, 0x3000, Bytes(8, 3), 8}},
       {{".text", 0x2000, 0x200, TextCharacteristics}, {".rdata", 8, 0x200, RdataCharacteristics}}},
  };
  for (const Row &Each : Rows) {
    SCOPED_TRACE(Each.Line);
    ElfImage Elf;
    Elf.Segments = Each.Segments;
    Elf.Entry = 0x1000;
    Elf.Dynamic = false;
    PeImage Pe = Convert(Elf);
    ASSERT_EQ(Pe.SectionCount(), Each.Expected.size());
    std::vector<Segment> Mapped;
    for (const Segment &Load : Each.Segments) {
      if (Load.MemorySize != 0) {
        Mapped.push_back(Load);
      }
    }
    for (size_t Index = 0; Index < Each.Expected.size(); ++Index) {
      auto [Name, Size, Raw, Flags] = Each.Expected[Index];
      EXPECT_EQ(Pe.SectionName(Index), Name);
      EXPECT_EQ(Pe.Section(Index, VirtualAddress), Mapped[Index].Address);
      EXPECT_EQ(Pe.Section(Index, VirtualSize), Size);
      EXPECT_EQ(Pe.Section(Index, SizeOfRawData), Raw);
      EXPECT_EQ(Pe.Section(Index, PointerToRawData) % 0x200, 0u);
      EXPECT_EQ(Pe.Section(Index, Characteristics), Flags);
    }
    Bytes Memory = LoadedMemory(Pe);
    for (const Segment &Load : Mapped) {
      EXPECT_EQ(Bytes(Memory.begin() + Load.Address, Memory.begin() + Load.Address + Load.Content.size()),
                Load.Content);
    }
    EXPECT_EQ(Pe.DataDirectory(5, 0), 0u); // nothing to relocate: no .reloc
    EXPECT_EQ(Pe.DataDirectory(5, 4), 0u);
  }
}

TEST(Elf2Pe, BaseRelocationBlocksPerPage) {
  struct Row {
    int Line;
    std::vector<uint64_t> Places; // in the order of the ELF's table
    std::vector<uint32_t> Blocks; // the .reloc section as 32-bit words
  };
  const Row Rows[] = {
      // One page, an even count: no padding.
      {__LINE__, {0x3000, 0x3008}, {0x3000, 12, 0xA008A000}},
      // Sorted by address, a block per page, an odd count padded with an ABSOLUTE entry.
      {__LINE__, {0x5ff8, 0x3010, 0x3008}, {0x3000, 12, 0xA010A008, 0x5000, 12, 0x0000AFF8}},
      // A word across a page boundary belongs to the page it starts in.
      {__LINE__, {0x3ffc, 0x4010}, {0x3000, 12, 0x0000AFFC, 0x4000, 12, 0x0000A010}},
      {__LINE__, {0x4000, 0x4008, 0x4010}, {0x4000, 16, 0xA008A000, 0x0000A010}},
  };
  for (const Row &Each : Rows) {
    SCOPED_TRACE(Each.Line);
    ElfImage Elf;
    Elf.Segments.back() = {PF_R | PF_W, 0x3000, Bytes(0x3000, 0xEE), 0x3000};
    Elf.Relocations.push_back({0x3000, 0, 0}); // R_RISCV_NONE: nothing to do
    for (uint64_t Place : Each.Places) {
      Elf.Relocations.push_back({Place, R_RISCV_RELATIVE, (int64_t)(0x100000 + Place)});
    }
    PeImage Pe = Convert(Elf);
    size_t Reloc = Pe.SectionCount() - 1;
    ASSERT_EQ(Pe.SectionName(Reloc), ".reloc");
    EXPECT_EQ(Pe.Section(Reloc, VirtualAddress), 0x9000u);
    EXPECT_EQ(Pe.DataDirectory(5, 0), 0x9000u);
    EXPECT_EQ(Pe.DataDirectory(5, 4), Each.Blocks.size() * 4);
    EXPECT_EQ(Pe.Section(Reloc, VirtualSize), Each.Blocks.size() * 4);
    Bytes Memory = LoadedMemory(Pe);
    for (size_t Word = 0; Word < Each.Blocks.size(); ++Word) {
      EXPECT_EQ(Get(Memory, 0x9000 + 4 * Word, 4), Each.Blocks[Word]) << "word " << Word;
    }
    for (uint64_t Place : Each.Places) {
      EXPECT_EQ(Get(Memory, Place, 8), 0x100000 + Place);
    }
  }
}

TEST(Elf2Pe, RefusesWhatNoPeImageCanCarryWithOneLine) {
  struct Row {
    int Line;
    std::function<void(ElfImage &)> Change;
    std::function<void(Bytes &)> Patch; // on the written file, where the builder cannot say it
    std::string Expected;
  };
  const Row Rows[] = {
      {__LINE__, nullptr,
       [](Bytes &File) {
         File.assign({'M', 'Z', 0, 0});
       },
       "not an ELF file"},
      {__LINE__, nullptr, [](Bytes &File) { File.resize(40); }, "not an ELF file"},
      {__LINE__, [](ElfImage &Elf) { Elf.Class = 1; }, nullptr, "not a 64-bit ELF file (class 1)"},
      {__LINE__, [](ElfImage &Elf) { Elf.Data = 2; }, nullptr, "not a little-endian ELF file"},
      {__LINE__, [](ElfImage &Elf) { Elf.Machine = 62; }, nullptr, "machine 62 is not RISC-V (243)"},
      {__LINE__, [](ElfImage &Elf) { Elf.Type = 2; }, nullptr,
       "ELF type 2 is not a position-independent executable (ET_DYN): link with -pie"},
      {__LINE__, nullptr, [](Bytes &File) { Put(File, 32, 0x100000, 8); },
       "program headers outside the file or of an unknown size"},
      {__LINE__, [](ElfImage &Elf) { Elf.Segments.clear(), Elf.Dynamic = false; }, nullptr, "no loadable segment"},
      // More sections than the PE headers have room for below the first one (at 0x1000 here:
      // 64 + 4 + 20 + 240 bytes and 40 a section come to 0x1000 at 94 sections), or than a PE
      // image may have at all.
      {__LINE__, [](ElfImage &Elf) { AddSegments(Elf, 90); }, nullptr,
       "94 loadable segments and the base relocations make 95 sections, whose PE headers take 0x1020 bytes, more "
       "than the 0x1000 below the first segment"},
      {__LINE__, [](ElfImage &Elf) { Elf.Dynamic = false, AddSegments(Elf, 92); }, nullptr,
       "95 loadable segments make 95 sections, whose PE headers take 0x1020 bytes, more than the 0x1000 below the "
       "first segment"},
      {__LINE__, [](ElfImage &Elf) { Elf.Dynamic = false, AddSegments(Elf, 93); }, nullptr,
       "96 loadable segments, more than the 95 sections a PE image can give them"},
      // Segments a PE section cannot map at the same address.
      {__LINE__, [](ElfImage &Elf) { Elf.Segments[0].Address = 0x1800; }, nullptr,
       "segment 0 at 0x1800: not aligned to a 4 KiB page"},
      {__LINE__, [](ElfImage &Elf) { Elf.Segments[0].Address = 0; }, nullptr,
       "segment 0 at 0x0: in the first page, which holds the PE headers"},
      {__LINE__, [](ElfImage &Elf) { std::swap(Elf.Segments[0], Elf.Segments[1]); }, nullptr,
       "segment 1 at 0x1000: below the end of the segment before it"},
      {__LINE__, [](ElfImage &Elf) { Elf.Segments[0].MemorySize = 0x1001; }, nullptr,
       "segment 1 at 0x2000: below the end of the segment before it"},
      {__LINE__, [](ElfImage &Elf) { Elf.Segments[1].Flags |= PF_W; }, nullptr,
       "segment 1 at 0x2000: both writable and executable"},
      {__LINE__, [](ElfImage &Elf) { Elf.Segments[1].MemorySize = 0x40; }, nullptr,
       "segment 1 at 0x2000: more file bytes than memory bytes"},
      {__LINE__, nullptr, [](Bytes &File) { Put(File, 64 + 8, File.size() - 0x10, 8); },
       "segment 0 at 0x1000: its file bytes lie outside the file"},
      {__LINE__, [](ElfImage &Elf) { Elf.Segments[2].Address = 0xFFFFF000; }, nullptr,
       "segment 2 at 0xfffff000: ends past 4 GiB, beyond a PE image's 32-bit addresses"},
      // The entry point in code the image holds.
      {__LINE__, [](ElfImage &Elf) { Elf.Entry = 0x1010; }, nullptr,
       "entry point 0x1010 lies outside the executable segments"},
      {__LINE__, [](ElfImage &Elf) { Elf.Entry = 0x2100; }, nullptr,
       "entry point 0x2100 lies outside the executable segments"},
      // What only a dynamic linker or an operating system provides.
      {__LINE__, [](ElfImage &Elf) { Elf.ExtraProgramTypes = {PT_INTERP}; }, nullptr,
       "asks for a dynamic linker (PT_INTERP): link with --no-dynamic-linker"},
      {__LINE__, [](ElfImage &Elf) { Elf.ExtraProgramTypes = {PT_TLS}; }, nullptr,
       "has thread-local storage (PT_TLS), which no UEFI loader sets up"},
      {__LINE__,
       [](ElfImage &Elf) {
         Elf.ExtraDynamic = {{DT_NEEDED, 1}};
       },
       nullptr, "needs a shared library (DT_NEEDED): a UEFI image links statically"},
      {__LINE__,
       [](ElfImage &Elf) {
         Elf.ExtraDynamic = {{DT_JMPREL, 0x8000}};
       },
       nullptr, "has PLT relocations (DT_JMPREL): calls into a shared library"},
      {__LINE__,
       [](ElfImage &Elf) {
         Elf.ExtraDynamic = {{DT_REL, 0x8000}};
       },
       nullptr, "has REL relocations (DT_REL), where RISC-V uses RELA"},
      {__LINE__,
       [](ElfImage &Elf) {
         Elf.ExtraDynamic = {{DT_RELR, 0x8000}};
       },
       nullptr, "has packed relative relocations (DT_RELR): link without --pack-dyn-relocs"},
      // Code that runs before or after the entry point, which the PE image would run without.
      {__LINE__,
       [](ElfImage &Elf) {
         Elf.ExtraDynamic = {{DT_INIT, 0x2000}};
       },
       nullptr, "has start-up code (DT_INIT), which no UEFI loader calls: it calls the entry point alone"},
      {__LINE__,
       [](ElfImage &Elf) {
         Elf.ExtraDynamic = {{DT_FINI, 0x2000}};
       },
       nullptr, "has shut-down code (DT_FINI), which no UEFI loader calls: it calls the entry point alone"},
      {__LINE__,
       [](ElfImage &Elf) {
         Elf.ExtraDynamic = {{DT_INIT_ARRAY, 0x3010}, {DT_INIT_ARRAYSZ, 8}};
       },
       nullptr, "has constructors (DT_INIT_ARRAY), which no UEFI loader calls: it calls the entry point alone"},
      {__LINE__,
       [](ElfImage &Elf) {
         Elf.ExtraDynamic = {{DT_INIT_ARRAY, 0x3010}}; // of no known size
       },
       nullptr, "has constructors (DT_INIT_ARRAY), which no UEFI loader calls: it calls the entry point alone"},
      {__LINE__,
       [](ElfImage &Elf) {
         Elf.ExtraDynamic = {{DT_INIT_ARRAYSZ, 8}}; // at no known address
       },
       nullptr, "has constructors (DT_INIT_ARRAY), which no UEFI loader calls: it calls the entry point alone"},
      {__LINE__,
       [](ElfImage &Elf) {
         Elf.ExtraDynamic = {{DT_PREINIT_ARRAY, 0x3010}, {DT_PREINIT_ARRAYSZ, 8}};
       },
       nullptr, "has start-up code (DT_PREINIT_ARRAY), which no UEFI loader calls: it calls the entry point alone"},
      {__LINE__,
       [](ElfImage &Elf) {
         Elf.ExtraDynamic = {{DT_FINI_ARRAY, 0x3010}, {DT_FINI_ARRAYSZ, 16}};
       },
       nullptr, "has destructors (DT_FINI_ARRAY), which no UEFI loader calls: it calls the entry point alone"},
      {__LINE__,
       [](ElfImage &Elf) {
         Elf.ExtraDynamic = {{DT_INIT_ARRAY, 0x3010}, {DT_INIT_ARRAYSZ, 0}, {DT_INIT_ARRAYSZ, 8}};
       },
       nullptr, "the dynamic array gives DT_INIT_ARRAYSZ twice"},
      // The relocation table and its entries: address, size and entry size together, each once.
      {__LINE__, [](ElfImage &Elf) { Elf.OmittedDynamic = {DT_RELASZ}; }, nullptr,
       "a relocation table at 0x8000 (DT_RELA) without its size (DT_RELASZ)"},
      {__LINE__, [](ElfImage &Elf) { Elf.OmittedDynamic = {DT_RELASZ}, Elf.Relocations.clear(); }, nullptr,
       "a relocation table at 0x8000 (DT_RELA) without its size (DT_RELASZ)"},
      {__LINE__, [](ElfImage &Elf) { Elf.OmittedDynamic = {DT_RELA}; }, nullptr,
       "relocations of 0x18 bytes (DT_RELASZ) without their table's address (DT_RELA)"},
      {__LINE__, [](ElfImage &Elf) { Elf.OmittedDynamic = {DT_RELAENT}; }, nullptr,
       "a relocation table at 0x8000 (DT_RELA) without its entry size (DT_RELAENT)"},
      {__LINE__,
       [](ElfImage &Elf) {
         Elf.ExtraDynamic = {{DT_RELA, 0x3000}};
       },
       nullptr, "the dynamic array gives DT_RELA twice"},
      {__LINE__,
       [](ElfImage &Elf) {
         Elf.ExtraDynamic = {{DT_RELASZ, 0}};
       },
       nullptr, "the dynamic array gives DT_RELASZ twice"},
      {__LINE__,
       [](ElfImage &Elf) {
         Elf.ExtraDynamic = {{DT_RELAENT, 24}};
       },
       nullptr, "the dynamic array gives DT_RELAENT twice"},
      {__LINE__, [](ElfImage &Elf) { Elf.RelaEntrySize = 16; }, nullptr,
       "relocation entries of 16 bytes, where an ELF64 RELA entry has 24"},
      {__LINE__, [](ElfImage &Elf) { Elf.RelaEntrySize = 16, Elf.Relocations.clear(); }, nullptr,
       "relocation entries of 16 bytes, where an ELF64 RELA entry has 24"},
      {__LINE__,
       [](ElfImage &Elf) {
         Elf.Relocations = {{0x3000, R_RISCV_RELATIVE, 0x1000}, {0x3008, R_RISCV_RELATIVE, 0x1000}};
         Elf.RelaSize = 30; // the second entry cut short
       },
       nullptr, "a relocation table of 30 bytes, not a whole number of 24-byte entries"},
      {__LINE__, [](ElfImage &Elf) { Elf.RelaSize = 24 * 1000; }, nullptr,
       "the relocation table at 0x8000 (0x5dc0 bytes) lies outside the segments' file bytes"},
      {__LINE__,
       [](ElfImage &Elf) {
         Elf.Relocations = {{0x3000, R_RISCV_64, 0, 1}};
       },
       nullptr, "relocation type 2 (R_RISCV_64) at 0x3000: only R_RISCV_RELATIVE becomes a PE base relocation"},
      {__LINE__,
       [](ElfImage &Elf) {
         Elf.Relocations = {{0x3008, R_RISCV_JUMP_SLOT, 0, 1}};
       },
       nullptr, "relocation type 5 (R_RISCV_JUMP_SLOT) at 0x3008: only R_RISCV_RELATIVE becomes a PE base relocation"},
      {__LINE__,
       [](ElfImage &Elf) {
         Elf.Relocations = {{0x3000, 200, 0}};
       },
       nullptr, "relocation type 200 at 0x3000: only R_RISCV_RELATIVE becomes a PE base relocation"},
      {__LINE__,
       [](ElfImage &Elf) {
         Elf.Relocations = {{0x3000, R_RISCV_RELATIVE, 0, 2}};
       },
       nullptr, "relocation at 0x3000 refers to dynamic symbol 2: a relative relocation names none"},
      // Places outside the bytes the image carries: zeros the loader makes, the end of the file
      // bytes, no segment at all.
      {__LINE__,
       [](ElfImage &Elf) {
         Elf.Relocations = {{0x3100, R_RISCV_RELATIVE, 0}};
       },
       nullptr, "relocation at 0x3100 lies outside the segments' file bytes"},
      {__LINE__,
       [](ElfImage &Elf) {
         Elf.Relocations = {{0x307c, R_RISCV_RELATIVE, 0}};
       },
       nullptr, "relocation at 0x307c lies outside the segments' file bytes"},
      {__LINE__,
       [](ElfImage &Elf) {
         Elf.Relocations = {{0x9000, R_RISCV_RELATIVE, 0}};
       },
       nullptr, "relocation at 0x9000 lies outside the segments' file bytes"},
      {__LINE__,
       [](ElfImage &Elf) {
         Elf.Relocations = {{0x3004, R_RISCV_RELATIVE, 0}, {0x3000, R_RISCV_RELATIVE, 0}};
       },
       nullptr, "relocations at 0x3000 and 0x3004 overlap"},
      {__LINE__,
       [](ElfImage &Elf) {
         Elf.Relocations = {{0x3008, R_RISCV_RELATIVE, 0}, {0x3008, R_RISCV_RELATIVE, 0}};
       },
       nullptr, "relocations at 0x3008 and 0x3008 overlap"},
      // Section headers that disagree with the segments.
      {__LINE__,
       [](ElfImage &Elf) {
         Elf.Sections = {{".stray", SHT_PROGBITS, SHF_ALLOC, 0x7000, 0x10}};
       },
       nullptr, "section .stray at 0x7000 (0x10 bytes) lies outside the loadable segments"},
      // A name from the file stays on the line: control bytes escaped, a long name cut.
      {__LINE__,
       [](ElfImage &Elf) {
         Elf.Sections = {{".a\nb\\", SHT_PROGBITS, SHF_ALLOC, 0x7000, 0x10}};
       },
       nullptr, "section .a\\x0Ab\\x5C at 0x7000 (0x10 bytes) lies outside the loadable segments"},
      {__LINE__,
       [](ElfImage &Elf) {
         Elf.Sections = {{std::string(70, 'n'), SHT_PROGBITS, SHF_ALLOC, 0x7000, 0x10}};
       },
       nullptr, "section " + std::string(64, 'n') + "... at 0x7000 (0x10 bytes) lies outside the loadable segments"},
      {__LINE__,
       [](ElfImage &Elf) {
         Elf.Sections = {{".data", SHT_PROGBITS, SHF_ALLOC, 0x3000, 0x300}};
       },
       nullptr, "section .data at 0x3000 (0x300 bytes) lies outside the loadable segments"},
      {__LINE__,
       [](ElfImage &Elf) {
         Elf.Sections = {{".rela.plt", SHT_RELA, SHF_ALLOC, 0x1000, 24}};
       },
       nullptr, "section .rela.plt holds relocations outside the dynamic relocation table"},
      {__LINE__,
       [](ElfImage &Elf) {
         Bytes Symbols(48, 0);
         Put(Symbols, 24, 1, 4); // "puts", undefined (section index 0)
         Put(Symbols, 24 + 4, 0x12, 1);
         Elf.Sections = {{".dynsym", SHT_DYNSYM, SHF_ALLOC, 0x1000, 48, Symbols, 2, 24},
                         {".dynstr", SHT_STRTAB, SHF_ALLOC, 0x1030, 6, {0, 'p', 'u', 't', 's', 0}}};
       },
       nullptr, "imports the symbol puts, which no UEFI loader resolves"},
  };
  for (const Row &Each : Rows) {
    SCOPED_TRACE(Each.Line);
    ElfImage Elf;
    Elf.Relocations = {{0x3000, R_RISCV_RELATIVE, 0x1000}};
    if (Each.Change) {
      Each.Change(Elf);
    }
    Bytes File = Elf.Build();
    if (Each.Patch) {
      Each.Patch(File);
    }
    Bytes Pe = {1, 2, 3};
    auto Problem = elf2pe::ConvertElfToPe(File, Pe);
    ASSERT_TRUE(Problem);
    EXPECT_EQ(*Problem, Each.Expected);
    EXPECT_TRUE(Pe.empty());
  }
}

// What ld.lld may write and a PE image carries faithfully: headers right up to the first
// section, relocation tags for a table of no entries (or none at all), arrays of no functions.
TEST(Elf2Pe, ConvertsUpToTheLimits) {
  struct Row {
    int Line;
    std::function<void(ElfImage &)> Change;
    size_t Sections;
    uint32_t SizeOfHeaders;
  };
  const Row Rows[] = {
      // 93 segments and .reloc: the section table ends 8 bytes below the first segment.
      {__LINE__, [](ElfImage &Elf) { AddSegments(Elf, 89); }, 94, 0x1000},
      {__LINE__, [](ElfImage &Elf) { Elf.Dynamic = false, AddSegments(Elf, 91); }, 94, 0x1000},
      // The first segment higher: room for the most sections a PE image may have.
      {__LINE__, [](ElfImage &Elf) { Elf.Segments.erase(Elf.Segments.begin()), AddSegments(Elf, 92); }, 96, 0x1200},
      {__LINE__,
       [](ElfImage &Elf) {
         Elf.ExtraDynamic = {{DT_INIT_ARRAY, 0x3010},
                             {DT_INIT_ARRAYSZ, 0},
                             {DT_FINI_ARRAY, 0x3010},
                             {DT_FINI_ARRAYSZ, 0},
                             {DT_PREINIT_ARRAYSZ, 0}};
       },
       5, 0x400},
      {__LINE__, [](ElfImage &Elf) { Elf.Relocations.clear(); }, 4, 0x200},
      {__LINE__, [](ElfImage &Elf) { Elf.Relocations.clear(), Elf.OmittedDynamic = {DT_RELA}; }, 4, 0x200},
      {__LINE__, [](ElfImage &Elf) { Elf.Relocations.clear(), Elf.OmittedDynamic = {DT_RELAENT}; }, 4, 0x200},
      {__LINE__,
       [](ElfImage &Elf) {
         Elf.Relocations.clear(), Elf.OmittedDynamic = {DT_RELA, DT_RELASZ, DT_RELAENT};
       },
       4, 0x200},
  };
  for (const Row &Each : Rows) {
    SCOPED_TRACE(Each.Line);
    ElfImage Elf;
    Elf.Relocations = {{0x3000, R_RISCV_RELATIVE, 0x1000}};
    Each.Change(Elf);
    PeImage Pe = Convert(Elf);
    ASSERT_EQ(Pe.SectionCount(), Each.Sections);
    EXPECT_EQ(Pe.At(Pe.Optional() + 60, 4), Each.SizeOfHeaders);
    EXPECT_LE(Pe.SectionHeader(Each.Sections), Each.SizeOfHeaders); // the section table inside the headers
    EXPECT_LE(Each.SizeOfHeaders, Pe.Section(0, VirtualAddress));   // and the headers below the first section
    EXPECT_EQ(Pe.Section(0, PointerToRawData), Each.SizeOfHeaders);
    Bytes Memory = LoadedMemory(Pe);
    if (Elf.Dynamic && !Elf.Relocations.empty()) {
      EXPECT_EQ(Pe.SectionName(Each.Sections - 1), ".reloc");
      EXPECT_EQ(Get(Memory, 0x3000, 8), 0x1000u);
    }
  }
}

// The program as the firmware build runs it: the image written, or one line and no image at all,
// not even an earlier build's.
TEST(Elf2PeProgram, WritesTheImageOrOneLineAndNothing) {
  TempDir Dir("boardid-elf2pe");
  ElfImage Good;
  Good.Relocations = {{0x3000, R_RISCV_RELATIVE, 0x1000}};
  Bytes GoodElf = Good.Build(), Expected;
  ASSERT_FALSE(elf2pe::ConvertElfToPe(GoodElf, Expected));
  Dir.Write("good.elf", std::string(GoodElf.begin(), GoodElf.end()));
  RunResult Run = RunProgram(Elf2PePath(), {"good.elf", "good.efi"}, Dir.Path());
  EXPECT_EQ(Run.ExitCode, 0);
  EXPECT_EQ(Run.Err, "");
  EXPECT_EQ(Dir.Read("good.efi"), std::string(Expected.begin(), Expected.end()));

  ElfImage Bad = Good;
  Bad.Relocations[0].Type = R_RISCV_64;
  Bytes BadElf = Bad.Build();
  Dir.Write("bad.elf", std::string(BadElf.begin(), BadElf.end()));
  Dir.Write("bad.efi", "an earlier build's image");
  Run = RunProgram(Elf2PePath(), {"bad.elf", "bad.efi"}, Dir.Path());
  EXPECT_EQ(Run.ExitCode, 1);
  EXPECT_EQ(Run.Err, "elf2pe: bad.elf: relocation type 2 (R_RISCV_64) at 0x3000: only R_RISCV_RELATIVE becomes a "
                     "PE base relocation\n");
  EXPECT_FALSE(Dir.Read("bad.efi"));

  ElfImage Crowded = Good;
  AddSegments(Crowded, 90);
  Bytes CrowdedElf = Crowded.Build();
  Dir.Write("crowded.elf", std::string(CrowdedElf.begin(), CrowdedElf.end()));
  Dir.Write("crowded.efi", "an earlier build's image");
  Run = RunProgram(Elf2PePath(), {"crowded.elf", "crowded.efi"}, Dir.Path());
  EXPECT_EQ(Run.ExitCode, 1);
  EXPECT_EQ(Run.Err, "elf2pe: crowded.elf: 94 loadable segments and the base relocations make 95 sections, whose PE "
                     "headers take 0x1020 bytes, more than the 0x1000 below the first segment\n");
  EXPECT_FALSE(Dir.Read("crowded.efi"));

  Run = RunProgram(Elf2PePath(), {"missing.elf", "missing.efi"}, Dir.Path());
  EXPECT_EQ(Run.ExitCode, 1);
  EXPECT_EQ(Run.Err, "elf2pe: missing.elf: cannot be read\n");
  Run = RunProgram(Elf2PePath(), {"good.elf"}, Dir.Path());
  EXPECT_EQ(Run.ExitCode, 2);
}

} // namespace
