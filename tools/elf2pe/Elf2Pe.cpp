// ELF64 RISC-V to PE32+: every length and address of the input checked before it is trusted,
// anything a UEFI loader could not reproduce refused with one line.
#include "tools/elf2pe/Elf2Pe.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "tools/elf2pe/ElfLayout.h"
#include "tools/elf2pe/PeLayout.h"

namespace elf2pe {
namespace {

// RVAs are 32-bit: the whole image, headers to base relocations, stays below 4 GiB.
constexpr uint64_t MaxImageEnd = 0x100000000ull;
// The section table of a PE image holds at most 96 entries; one is the base relocations'.
constexpr size_t MaxSegments = 95;

// The dynamic relocation types a RISC-V link may leave besides R_RISCV_RELATIVE, by name for the
// refusal: each needs a symbol lookup or thread-local storage that a PE base relocation cannot do.
struct RelocationName {
  uint32_t Type;
  const char *Name;
};
constexpr RelocationName RelocationNames[] = {
    {1, "R_RISCV_32"},           {2, "R_RISCV_64"},           {4, "R_RISCV_COPY"},         {5, "R_RISCV_JUMP_SLOT"},
    {6, "R_RISCV_TLS_DTPMOD32"}, {7, "R_RISCV_TLS_DTPMOD64"}, {8, "R_RISCV_TLS_DTPREL32"}, {9, "R_RISCV_TLS_DTPREL64"},
    {10, "R_RISCV_TLS_TPREL32"}, {11, "R_RISCV_TLS_TPREL64"}, {58, "R_RISCV_IRELATIVE"},
};

// The dynamic tags whose values the converter reads, by name for the refusals. Each may appear
// once: a second one would replace the first, and the relocations or code it names would be lost.
struct DynamicTagName {
  int64_t Tag;
  const char *Name;
};
constexpr DynamicTagName ReadTags[] = {
    {DT_RELA, "DT_RELA"},
    {DT_RELASZ, "DT_RELASZ"},
    {DT_RELAENT, "DT_RELAENT"},
    {DT_PREINIT_ARRAY, "DT_PREINIT_ARRAY"},
    {DT_PREINIT_ARRAYSZ, "DT_PREINIT_ARRAYSZ"},
    {DT_INIT_ARRAY, "DT_INIT_ARRAY"},
    {DT_INIT_ARRAYSZ, "DT_INIT_ARRAYSZ"},
    {DT_FINI_ARRAY, "DT_FINI_ARRAY"},
    {DT_FINI_ARRAYSZ, "DT_FINI_ARRAYSZ"},
};

// Code that a dynamic linker or a C runtime calls before or after the entry point. A UEFI loader
// calls the entry point and nothing else, so an image that has any of it would run without it.
// An array of no entries calls nothing, and is no reason to refuse the image.
constexpr const char *NotCalled = ", which no UEFI loader calls: it calls the entry point alone";
struct StartUpArray {
  int64_t Array, Size;
  const char *What;
};
constexpr StartUpArray StartUpArrays[] = {
    {DT_PREINIT_ARRAY, DT_PREINIT_ARRAYSZ, "start-up code (DT_PREINIT_ARRAY)"},
    {DT_INIT_ARRAY, DT_INIT_ARRAYSZ, "constructors (DT_INIT_ARRAY)"},
    {DT_FINI_ARRAY, DT_FINI_ARRAYSZ, "destructors (DT_FINI_ARRAY)"},
};

std::string Hex(uint64_t Value) {
  char Text[24];
  std::snprintf(Text, sizeof Text, "0x%" PRIx64, Value);
  return Text;
}

std::string RelocationTypeText(uint32_t Type) {
  for (const RelocationName &Known : RelocationNames) {
    if (Known.Type == Type) {
      return std::to_string(Type) + " (" + Known.Name + ")";
    }
  }
  return std::to_string(Type);
}

// A name from the file as it goes into a refusal: a line of its own whatever the file holds, so
// control bytes and bytes past ASCII are shown as \xHH, and a long name is cut at 64 bytes.
std::string Printable(std::string_view Name) {
  constexpr size_t MaxName = 64;
  std::string Text;
  for (char Each : Name.substr(0, MaxName)) {
    unsigned char Byte = (unsigned char)Each;
    if (Byte >= 0x20 && Byte < 0x7F && Byte != '\\') {
      Text += Each;
    } else {
      char Escaped[8];
      std::snprintf(Escaped, sizeof Escaped, "\\x%02X", Byte);
      Text += Escaped;
    }
  }
  return Name.size() > MaxName ? Text + "..." : Text;
}

constexpr uint64_t AlignUp(uint64_t Value, uint64_t Alignment) { return (Value + Alignment - 1) & ~(Alignment - 1); }

// [Offset, Offset + Size) within Length, without overflow.
constexpr bool Within(uint64_t Offset, uint64_t Size, uint64_t Length) {
  return Size <= Length && Offset <= Length - Size;
}

template <typename Record> Record ReadAt(std::span<const uint8_t> Bytes, uint64_t Offset) {
  Record Value;
  std::memcpy(&Value, Bytes.data() + Offset, sizeof Value);
  return Value;
}

template <typename Record> void WriteAt(std::vector<uint8_t> &Bytes, uint64_t Offset, const Record &Value) {
  std::memcpy(Bytes.data() + Offset, &Value, sizeof Value);
}

struct Segment {
  uint64_t VirtualAddress, MemorySize, FileOffset, FileSize;
  uint32_t Flags;
  std::vector<uint8_t> Bytes; // the file bytes, relocated places holding their link-time values
};

class Converter {
public:
  explicit Converter(std::span<const uint8_t> Input) : Elf(Input) {}

  std::optional<std::string> Convert(std::vector<uint8_t> &Pe) {
    for (auto Step : {&Converter::ReadHeader, &Converter::ReadProgramHeaders, &Converter::ReadDynamic,
                      &Converter::ReadRelocations, &Converter::ReadSectionHeaders}) {
      if (auto Problem = (this->*Step)()) {
        return Problem;
      }
    }
    return Write(Pe);
  }

private:
  std::span<const uint8_t> Elf;
  Elf64_Ehdr Header{};
  std::vector<Segment> Segments;
  std::optional<Elf64_Phdr> Dynamic;
  std::vector<std::pair<int64_t, uint64_t>> Tags; // those of ReadTags the dynamic array gives
  std::optional<uint64_t> RelaAddress;
  uint64_t RelaSize = 0;
  std::vector<uint64_t> Places; // virtual addresses of the 64-bit words to relocate

  std::optional<std::string> ReadHeader() {
    if (Elf.size() < sizeof(Elf64_Ehdr) || std::memcmp(Elf.data(), ElfMagic, sizeof ElfMagic) != 0) {
      return "not an ELF file";
    }
    Header = ReadAt<Elf64_Ehdr>(Elf, 0);
    if (Header.e_ident[EI_CLASS] != ELFCLASS64) {
      return "not a 64-bit ELF file (class " + std::to_string(Header.e_ident[EI_CLASS]) + ")";
    }
    if (Header.e_ident[EI_DATA] != ELFDATA2LSB) {
      return "not a little-endian ELF file";
    }
    if (Header.e_ident[EI_VERSION] != EV_CURRENT || Header.e_version != EV_CURRENT) {
      return "unknown ELF version " + std::to_string(Header.e_version);
    }
    if (Header.e_machine != EM_RISCV) {
      return "machine " + std::to_string(Header.e_machine) + " is not RISC-V (" + std::to_string(EM_RISCV) + ")";
    }
    if (Header.e_type != ET_DYN) {
      return "ELF type " + std::to_string(Header.e_type) +
             " is not a position-independent executable (ET_DYN): link with -pie";
    }
    return std::nullopt;
  }

  std::optional<std::string> ReadProgramHeaders() {
    if (Header.e_phnum == PN_XNUM || Header.e_phentsize != sizeof(Elf64_Phdr) ||
        !Within(Header.e_phoff, (uint64_t)Header.e_phnum * sizeof(Elf64_Phdr), Elf.size())) {
      return "program headers outside the file or of an unknown size";
    }
    for (uint16_t Index = 0; Index < Header.e_phnum; ++Index) {
      auto Program = ReadAt<Elf64_Phdr>(Elf, Header.e_phoff + Index * sizeof(Elf64_Phdr));
      switch (Program.p_type) {
        case PT_LOAD:
          if (auto Problem = AddSegment(Index, Program)) {
            return Problem;
          }
          break;
        case PT_DYNAMIC:
          if (!Within(Program.p_offset, Program.p_filesz, Elf.size())) {
            return "the dynamic segment lies outside the file";
          }
          Dynamic = Program;
          break;
        case PT_INTERP:
          return "asks for a dynamic linker (PT_INTERP): link with --no-dynamic-linker";
        case PT_TLS:
          return "has thread-local storage (PT_TLS), which no UEFI loader sets up";
        default:
          break; // PT_PHDR, PT_GNU_STACK, PT_NOTE, attributes: nothing a PE image needs
      }
    }
    if (Segments.empty()) {
      return "no loadable segment";
    }
    if (Segments.size() > MaxSegments) {
      return std::to_string(Segments.size()) + " loadable segments, more than the " + std::to_string(MaxSegments) +
             " sections a PE image can give them";
    }
    for (const Segment &Code : Segments) {
      if ((Code.Flags & PF_X) && Header.e_entry >= Code.VirtualAddress &&
          Header.e_entry - Code.VirtualAddress < Code.FileSize) {
        return std::nullopt;
      }
    }
    return "entry point " + Hex(Header.e_entry) + " lies outside the executable segments";
  }

  // Each segment becomes one PE section at the same address, so it must start on a page of its
  // own above the headers' page, after the one before it.
  std::optional<std::string> AddSegment(uint16_t Index, const Elf64_Phdr &Program) {
    if (Program.p_memsz == 0) {
      return std::nullopt;
    }
    std::string Name = "segment " + std::to_string(Index) + " at " + Hex(Program.p_vaddr);
    if (!Within(Program.p_offset, Program.p_filesz, Elf.size())) {
      return Name + ": its file bytes lie outside the file";
    }
    if (Program.p_filesz > Program.p_memsz) {
      return Name + ": more file bytes than memory bytes";
    }
    if (Program.p_vaddr % SectionAlignment != 0) {
      return Name + ": not aligned to a 4 KiB page";
    }
    if (Program.p_vaddr < SectionAlignment) {
      return Name + ": in the first page, which holds the PE headers";
    }
    if (!Within(Program.p_vaddr, Program.p_memsz, MaxImageEnd - SectionAlignment)) {
      return Name + ": ends past 4 GiB, beyond a PE image's 32-bit addresses";
    }
    if (!Segments.empty() && Program.p_vaddr < Segments.back().VirtualAddress + Segments.back().MemorySize) {
      return Name + ": below the end of the segment before it";
    }
    if ((Program.p_flags & PF_W) && (Program.p_flags & PF_X)) {
      return Name + ": both writable and executable";
    }
    auto First = Elf.begin() + (ptrdiff_t)Program.p_offset;
    Segments.push_back({Program.p_vaddr, Program.p_memsz, Program.p_offset, Program.p_filesz, Program.p_flags,
                        std::vector<uint8_t>(First, First + (ptrdiff_t)Program.p_filesz)});
    return std::nullopt;
  }

  // The segment whose file bytes hold [Address, Address + Size), if one does.
  Segment *FileBacked(uint64_t Address, uint64_t Size) {
    for (Segment &Each : Segments) {
      if (Address >= Each.VirtualAddress && Within(Address - Each.VirtualAddress, Size, Each.FileSize)) {
        return &Each;
      }
    }
    return nullptr;
  }

  bool Loaded(uint64_t Address, uint64_t Size) const {
    for (const Segment &Each : Segments) {
      if (Address >= Each.VirtualAddress && Within(Address - Each.VirtualAddress, Size, Each.MemorySize)) {
        return true;
      }
    }
    return false;
  }

  // Section headers are optional (a loader never reads them), but where they are present they
  // must agree with the segments: every allocated section inside one, relocations only in the
  // dynamic table, no undefined dynamic symbol.
  std::optional<std::string> ReadSectionHeaders() {
    if (Header.e_shoff == 0) {
      return std::nullopt;
    }
    if (Header.e_shentsize != sizeof(Elf64_Shdr) || !Within(Header.e_shoff, sizeof(Elf64_Shdr), Elf.size())) {
      return "section headers outside the file or of an unknown size";
    }
    auto First = ReadAt<Elf64_Shdr>(Elf, Header.e_shoff);
    uint64_t Count = Header.e_shnum != 0 ? Header.e_shnum : First.sh_size; // the count's escape for large tables
    uint32_t NamesIndex = Header.e_shstrndx != SHN_XINDEX ? Header.e_shstrndx : First.sh_link;
    if (Count > Elf.size() / sizeof(Elf64_Shdr) || !Within(Header.e_shoff, Count * sizeof(Elf64_Shdr), Elf.size())) {
      return "section headers outside the file";
    }
    auto Section = [&](uint64_t Index) { return ReadAt<Elf64_Shdr>(Elf, Header.e_shoff + Index * sizeof(Elf64_Shdr)); };
    auto StringAt = [&](uint64_t TableIndex, uint64_t Offset, const std::string &Otherwise) {
      if (TableIndex == 0 || TableIndex >= Count) {
        return Otherwise;
      }
      auto Table = Section(TableIndex);
      if (!Within(Table.sh_offset, Table.sh_size, Elf.size()) || Offset >= Table.sh_size) {
        return Otherwise;
      }
      const char *Start = (const char *)Elf.data() + Table.sh_offset + Offset;
      return Printable(std::string_view(Start, strnlen(Start, Table.sh_size - Offset)));
    };
    for (uint64_t Index = 1; Index < Count; ++Index) {
      auto Each = Section(Index);
      std::string Name = "section " + StringAt(NamesIndex, Each.sh_name, "#" + std::to_string(Index));
      if ((Each.sh_flags & SHF_ALLOC) && Each.sh_size != 0 && !Loaded(Each.sh_addr, Each.sh_size)) {
        return Name + " at " + Hex(Each.sh_addr) + " (" + Hex(Each.sh_size) +
               " bytes) lies outside the loadable segments";
      }
      if ((Each.sh_type == SHT_REL || Each.sh_type == SHT_RELA) && (Each.sh_flags & SHF_ALLOC) &&
          (!RelaAddress || Each.sh_addr != *RelaAddress)) {
        return Name + " holds relocations outside the dynamic relocation table";
      }
      if (Each.sh_type == SHT_DYNSYM) {
        if (Each.sh_entsize != sizeof(Elf64_Sym) || !Within(Each.sh_offset, Each.sh_size, Elf.size())) {
          return Name + " lies outside the file or has entries of an unknown size";
        }
        for (uint64_t Symbol = 1; Symbol < Each.sh_size / sizeof(Elf64_Sym); ++Symbol) {
          auto Entry = ReadAt<Elf64_Sym>(Elf, Each.sh_offset + Symbol * sizeof(Elf64_Sym));
          if (Entry.st_shndx == SHN_UNDEF) {
            return "imports the symbol " + StringAt(Each.sh_link, Entry.st_name, "#" + std::to_string(Symbol)) +
                   ", which no UEFI loader resolves";
          }
        }
      }
    }
    return std::nullopt;
  }

  std::optional<uint64_t> Given(int64_t Tag) const {
    for (auto [Each, Value] : Tags) {
      if (Each == Tag) {
        return Value;
      }
    }
    return std::nullopt;
  }

  std::optional<std::string> ReadDynamic() {
    if (!Dynamic) {
      return std::nullopt;
    }
    for (uint64_t Offset = 0; Offset + sizeof(Elf64_Dyn) <= Dynamic->p_filesz; Offset += sizeof(Elf64_Dyn)) {
      auto Entry = ReadAt<Elf64_Dyn>(Elf, Dynamic->p_offset + Offset);
      if (Entry.d_tag == DT_NULL) {
        break;
      }
      for (const DynamicTagName &Read : ReadTags) {
        if (Read.Tag == Entry.d_tag) {
          if (Given(Read.Tag)) {
            return std::string("the dynamic array gives ") + Read.Name + " twice";
          }
          Tags.push_back({Entry.d_tag, Entry.d_val});
        }
      }
      switch (Entry.d_tag) {
        case DT_NEEDED:
          return "needs a shared library (DT_NEEDED): a UEFI image links statically";
        case DT_JMPREL:
        case DT_PLTRELSZ:
          if (Entry.d_val != 0) {
            return "has PLT relocations (DT_JMPREL): calls into a shared library";
          }
          break;
        case DT_REL:
        case DT_RELSZ:
          if (Entry.d_val != 0) {
            return "has REL relocations (DT_REL), where RISC-V uses RELA";
          }
          break;
        case DT_RELR:
        case DT_RELRSZ:
          if (Entry.d_val != 0) {
            return "has packed relative relocations (DT_RELR): link without --pack-dyn-relocs";
          }
          break;
        case DT_INIT:
          return std::string("has start-up code (DT_INIT)") + NotCalled;
        case DT_FINI:
          return std::string("has shut-down code (DT_FINI)") + NotCalled;
        default:
          break;
      }
    }
    // The relocation table: its address, its size and its entries' size come together, or the
    // relocations would be dropped (a table of no size relocates nothing, whatever its address).
    RelaAddress = Given(DT_RELA);
    auto Size = Given(DT_RELASZ), EntrySize = Given(DT_RELAENT);
    if (RelaAddress && !Size) {
      return "a relocation table at " + Hex(*RelaAddress) + " (DT_RELA) without its size (DT_RELASZ)";
    }
    if (!RelaAddress && Size.value_or(0) != 0) {
      return "relocations of " + Hex(*Size) + " bytes (DT_RELASZ) without their table's address (DT_RELA)";
    }
    if (EntrySize && *EntrySize != sizeof(Elf64_Rela)) {
      return "relocation entries of " + std::to_string(*EntrySize) + " bytes, where an ELF64 RELA entry has 24";
    }
    if (RelaAddress && *Size != 0 && !EntrySize) {
      return "a relocation table at " + Hex(*RelaAddress) + " (DT_RELA) without its entry size (DT_RELAENT)";
    }
    RelaSize = Size.value_or(0);
    for (const StartUpArray &Each : StartUpArrays) {
      auto Array = Given(Each.Array), Length = Given(Each.Size);
      if ((Array || Length) && Length.value_or(1) != 0) {
        return std::string("has ") + Each.What + NotCalled;
      }
    }
    return std::nullopt;
  }

  std::optional<std::string> ReadRelocations() {
    if (!RelaAddress || RelaSize == 0) {
      return std::nullopt;
    }
    if (RelaSize % sizeof(Elf64_Rela) != 0) {
      return "a relocation table of " + std::to_string(RelaSize) + " bytes, not a whole number of 24-byte entries";
    }
    const Segment *Table = FileBacked(*RelaAddress, RelaSize);
    if (!Table) {
      return "the relocation table at " + Hex(*RelaAddress) + " (" + Hex(RelaSize) +
             " bytes) lies outside the segments' file bytes";
    }
    uint64_t TableOffset = Table->FileOffset + (*RelaAddress - Table->VirtualAddress);
    for (uint64_t Offset = 0; Offset < RelaSize; Offset += sizeof(Elf64_Rela)) {
      auto Entry = ReadAt<Elf64_Rela>(Elf, TableOffset + Offset);
      uint32_t Type = (uint32_t)Entry.r_info, Symbol = (uint32_t)(Entry.r_info >> 32);
      std::string At = " at " + Hex(Entry.r_offset);
      if (Type == R_RISCV_NONE) {
        continue;
      }
      if (Type != R_RISCV_RELATIVE) {
        return "relocation type " + RelocationTypeText(Type) + At +
               ": only R_RISCV_RELATIVE becomes a PE base relocation";
      }
      if (Symbol != 0) {
        return "relocation" + At + " refers to dynamic symbol " + std::to_string(Symbol) +
               ": a relative relocation names none";
      }
      Segment *Place = FileBacked(Entry.r_offset, sizeof(uint64_t));
      if (!Place) {
        return "relocation" + At + " lies outside the segments' file bytes";
      }
      // The word holds the address for ImageBase 0, the loader adds the image's load address.
      WriteAt(Place->Bytes, Entry.r_offset - Place->VirtualAddress, (uint64_t)Entry.r_addend);
      Places.push_back(Entry.r_offset);
    }
    std::sort(Places.begin(), Places.end());
    for (size_t Index = 1; Index < Places.size(); ++Index) {
      if (Places[Index] - Places[Index - 1] < sizeof(uint64_t)) {
        return "relocations at " + Hex(Places[Index - 1]) + " and " + Hex(Places[Index]) + " overlap";
      }
    }
    return std::nullopt;
  }

  // The base relocation table: a block per 4 KiB page that holds places, each entry DIR64 and
  // the place's offset in the page, a block of an odd count padded by one ABSOLUTE entry.
  // Places 0x3008, 0x3010, 0x5ff8 give: {0x3000, 12, 0xA008 0xA010}, {0x5000, 12, 0xAFF8 0x0000}.
  std::vector<uint8_t> BaseRelocations() const {
    std::vector<uint8_t> Table;
    for (size_t First = 0; First < Places.size();) {
      uint64_t Page = Places[First] & ~(uint64_t)(SectionAlignment - 1);
      size_t End = First;
      while (End < Places.size() && (Places[End] & ~(uint64_t)(SectionAlignment - 1)) == Page) {
        ++End;
      }
      size_t Entries = AlignUp(End - First, 2);
      BaseRelocationBlock Block{(uint32_t)Page, (uint32_t)(sizeof Block + Entries * sizeof(uint16_t))};
      size_t At = Table.size();
      Table.resize(At + Block.BlockSize, 0);
      WriteAt(Table, At, Block);
      for (size_t Index = First; Index < End; ++Index) {
        uint16_t Entry = (uint16_t)(IMAGE_REL_BASED_DIR64 << 12 | (Places[Index] - Page));
        WriteAt(Table, At + sizeof Block + (Index - First) * sizeof Entry, Entry);
      }
      First = End;
    }
    return Table;
  }

  static SectionHeader SectionFor(const Segment &Each) {
    SectionHeader Section{};
    const char *Name = ".rdata";
    Section.Characteristics = IMAGE_SCN_CNT_INITIALIZED_DATA | IMAGE_SCN_MEM_READ;
    if (Each.Flags & PF_X) {
      Name = ".text";
      Section.Characteristics = IMAGE_SCN_CNT_CODE | IMAGE_SCN_MEM_EXECUTE | IMAGE_SCN_MEM_READ;
    } else if (Each.Flags & PF_W) {
      Name = Each.FileSize != 0 ? ".data" : ".bss";
      Section.Characteristics =
          (Each.FileSize != 0 ? IMAGE_SCN_CNT_INITIALIZED_DATA : IMAGE_SCN_CNT_UNINITIALIZED_DATA) |
          IMAGE_SCN_MEM_READ | IMAGE_SCN_MEM_WRITE;
    }
    std::strncpy(Section.Name, Name, sizeof Section.Name);
    return Section;
  }

  std::optional<std::string> Write(std::vector<uint8_t> &Pe) {
    std::vector<uint8_t> Relocations = BaseRelocations();
    size_t SectionCount = Segments.size() + (Relocations.empty() ? 0 : 1);
    uint32_t PeOffset = sizeof(DosHeader);
    uint32_t HeadersEnd = PeOffset + sizeof PeSignature + sizeof(CoffFileHeader) + sizeof(OptionalHeader64) +
                          (uint32_t)(SectionCount * sizeof(SectionHeader));
    uint32_t SizeOfHeaders = (uint32_t)AlignUp(HeadersEnd, FileAlignment);
    // The loader maps the headers at the image's base, up to SizeOfHeaders: the section table
    // must end below the first section, whose address is the first segment's (page-aligned, so
    // the file alignment of SizeOfHeaders never carries it past).
    uint64_t FirstSection = Segments.front().VirtualAddress;
    if (SizeOfHeaders > FirstSection) {
      return std::to_string(Segments.size()) + " loadable segments" +
             (Relocations.empty() ? "" : " and the base relocations") + " make " + std::to_string(SectionCount) +
             " sections, whose PE headers take " + Hex(HeadersEnd) + " bytes, more than the " + Hex(FirstSection) +
             " below the first segment";
    }

    OptionalHeader64 Optional{};
    Optional.Magic = PE32PlusMagic;
    Optional.AddressOfEntryPoint = (uint32_t)Header.e_entry;
    Optional.ImageBase = 0;
    Optional.SectionAlignment = SectionAlignment;
    Optional.FileAlignment = FileAlignment;
    Optional.SizeOfHeaders = SizeOfHeaders;
    Optional.Subsystem = IMAGE_SUBSYSTEM_EFI_APPLICATION;
    // Relocatable anywhere in 64 bits; no section is both writable and executable.
    Optional.DllCharacteristics = IMAGE_DLLCHARACTERISTICS_HIGH_ENTROPY_VA | IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE |
                                  IMAGE_DLLCHARACTERISTICS_NX_COMPAT;
    Optional.SizeOfStackReserve = 0x100000;
    Optional.SizeOfStackCommit = 0x1000;
    Optional.SizeOfHeapReserve = 0x100000;
    Optional.SizeOfHeapCommit = 0x1000;
    Optional.NumberOfRvaAndSizes = NumberOfDataDirectories;

    // Sections at the segments' addresses; each one's virtual size reaches the next one's page,
    // so that the sections are adjacent as the format asks, the gap being zeros as in memory.
    std::vector<SectionHeader> Sections;
    uint32_t RawOffset = SizeOfHeaders;
    for (size_t Index = 0; Index < Segments.size(); ++Index) {
      const Segment &Each = Segments[Index];
      SectionHeader Section = SectionFor(Each);
      uint64_t End = AlignUp(Each.VirtualAddress + Each.MemorySize, SectionAlignment);
      uint64_t Next = Index + 1 < Segments.size() ? Segments[Index + 1].VirtualAddress : End;
      Section.VirtualAddress = (uint32_t)Each.VirtualAddress;
      Section.VirtualSize = (uint32_t)(Next == End ? Each.MemorySize : Next - Each.VirtualAddress);
      Section.SizeOfRawData = (uint32_t)AlignUp(Each.FileSize, FileAlignment);
      Section.PointerToRawData = Section.SizeOfRawData != 0 ? RawOffset : 0;
      RawOffset += Section.SizeOfRawData;
      if (Each.Flags & PF_X) {
        Optional.SizeOfCode += Section.SizeOfRawData;
        if (Optional.BaseOfCode == 0) {
          Optional.BaseOfCode = Section.VirtualAddress;
        }
      } else {
        Optional.SizeOfInitializedData += Section.SizeOfRawData;
        Optional.SizeOfUninitializedData += (uint32_t)(Each.MemorySize - Each.FileSize);
      }
      Sections.push_back(Section);
    }
    uint64_t ImageEnd = AlignUp(Segments.back().VirtualAddress + Segments.back().MemorySize, SectionAlignment);
    if (!Relocations.empty()) {
      SectionHeader Section{};
      std::strncpy(Section.Name, ".reloc", sizeof Section.Name);
      Section.VirtualAddress = (uint32_t)ImageEnd;
      Section.VirtualSize = (uint32_t)Relocations.size();
      Section.SizeOfRawData = (uint32_t)AlignUp(Relocations.size(), FileAlignment);
      Section.PointerToRawData = RawOffset;
      Section.Characteristics = IMAGE_SCN_CNT_INITIALIZED_DATA | IMAGE_SCN_MEM_DISCARDABLE | IMAGE_SCN_MEM_READ;
      Optional.SizeOfInitializedData += Section.SizeOfRawData;
      Optional.DataDirectories[BaseRelocationDirectory] = {Section.VirtualAddress, Section.VirtualSize};
      RawOffset += Section.SizeOfRawData;
      ImageEnd = AlignUp(ImageEnd + Relocations.size(), SectionAlignment);
      Sections.push_back(Section);
    }
    if (ImageEnd >= MaxImageEnd) {
      return "the image would end at " + Hex(ImageEnd) + ", beyond a PE image's 32-bit addresses";
    }
    Optional.SizeOfImage = (uint32_t)ImageEnd;

    CoffFileHeader Coff{};
    Coff.Machine = IMAGE_FILE_MACHINE_RISCV64;
    Coff.NumberOfSections = (uint16_t)Sections.size();
    Coff.SizeOfOptionalHeader = sizeof(OptionalHeader64);
    Coff.Characteristics = IMAGE_FILE_EXECUTABLE_IMAGE | IMAGE_FILE_LARGE_ADDRESS_AWARE;
    DosHeader Dos{};
    Dos.e_magic = DosMagic;
    Dos.e_lfanew = PeOffset;

    Pe.assign(RawOffset, 0);
    WriteAt(Pe, 0, Dos);
    WriteAt(Pe, PeOffset, PeSignature);
    WriteAt(Pe, PeOffset + sizeof PeSignature, Coff);
    WriteAt(Pe, PeOffset + sizeof PeSignature + sizeof Coff, Optional);
    for (size_t Index = 0; Index < Sections.size(); ++Index) {
      WriteAt(Pe, PeOffset + sizeof PeSignature + sizeof Coff + sizeof Optional + Index * sizeof(SectionHeader),
              Sections[Index]);
    }
    for (size_t Index = 0; Index < Segments.size(); ++Index) {
      std::copy(Segments[Index].Bytes.begin(), Segments[Index].Bytes.end(),
                Pe.begin() + Sections[Index].PointerToRawData);
    }
    if (!Relocations.empty()) {
      std::copy(Relocations.begin(), Relocations.end(), Pe.begin() + Sections.back().PointerToRawData);
    }
    return std::nullopt;
  }
};

} // namespace

std::optional<std::string> ConvertElfToPe(std::span<const uint8_t> Elf, std::vector<uint8_t> &Pe) {
  Pe.clear();
  auto Problem = Converter(Elf).Convert(Pe);
  if (Problem) {
    Pe.clear();
  }
  return Problem;
}

} // namespace elf2pe
