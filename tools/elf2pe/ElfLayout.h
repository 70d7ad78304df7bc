// ELF64 records the converter reads: file header, program and section headers, dynamic entries,
// RELA relocations and symbols, in the published little-endian layouts.
#pragma once

#include <cstddef>
#include <cstdint>

namespace elf2pe {

// Gives raw ELF64 bytes named fields. The file header locates the program header table (e_phoff,
// e_phnum) and the section header table (e_shoff, e_shnum); a PT_DYNAMIC segment holds the
// Elf64_Dyn list, whose tags lead to the relocation tables. The records rely on natural alignment
// instead of packing, and the assertions beside them stop the build if a field moves. Copying
// bytes straight into them gives right values only on a little-endian host.
struct Elf64_Ehdr {
  uint8_t e_ident[16];
  uint16_t e_type;
  uint16_t e_machine;
  uint32_t e_version;
  uint64_t e_entry;
  uint64_t e_phoff;
  uint64_t e_shoff;
  uint32_t e_flags;
  uint16_t e_ehsize;
  uint16_t e_phentsize;
  uint16_t e_phnum;
  uint16_t e_shentsize;
  uint16_t e_shnum;
  uint16_t e_shstrndx;
};
// 16 identification bytes, 8 up to e_version, 24 for the three 64-bit fields, 4 of flags and six
// 16-bit fields make 64, with no padding.
static_assert(sizeof(Elf64_Ehdr) == 64);
static_assert(offsetof(Elf64_Ehdr, e_type) == 16 && offsetof(Elf64_Ehdr, e_machine) == 18 &&
              offsetof(Elf64_Ehdr, e_version) == 20 && offsetof(Elf64_Ehdr, e_entry) == 24 &&
              offsetof(Elf64_Ehdr, e_phoff) == 32 && offsetof(Elf64_Ehdr, e_shoff) == 40 &&
              offsetof(Elf64_Ehdr, e_flags) == 48 && offsetof(Elf64_Ehdr, e_ehsize) == 52 &&
              offsetof(Elf64_Ehdr, e_phentsize) == 54 && offsetof(Elf64_Ehdr, e_phnum) == 56 &&
              offsetof(Elf64_Ehdr, e_shentsize) == 58 && offsetof(Elf64_Ehdr, e_shnum) == 60 &&
              offsetof(Elf64_Ehdr, e_shstrndx) == 62);

struct Elf64_Phdr {
  uint32_t p_type;
  // Second here, unlike in ELF32, so that the 64-bit p_offset falls on offset 8 without padding.
  uint32_t p_flags;
  uint64_t p_offset;
  uint64_t p_vaddr;
  uint64_t p_paddr;
  uint64_t p_filesz;
  // May exceed p_filesz; the rest is zero-filled memory. With p_filesz 0x300 and p_memsz 0x500,
  // the last 0x200 bytes have no file contents.
  uint64_t p_memsz;
  uint64_t p_align;
};
static_assert(sizeof(Elf64_Phdr) == 56);
static_assert(offsetof(Elf64_Phdr, p_flags) == 4 && offsetof(Elf64_Phdr, p_offset) == 8 &&
              offsetof(Elf64_Phdr, p_vaddr) == 16 && offsetof(Elf64_Phdr, p_paddr) == 24 &&
              offsetof(Elf64_Phdr, p_filesz) == 32 && offsetof(Elf64_Phdr, p_memsz) == 40 &&
              offsetof(Elf64_Phdr, p_align) == 48);

struct Elf64_Shdr {
  uint32_t sh_name;
  uint32_t sh_type;
  uint64_t sh_flags;
  uint64_t sh_addr;
  uint64_t sh_offset;
  // For SHT_NOBITS this counts memory only, so sh_offset + sh_size is no range of the file.
  uint64_t sh_size;
  uint32_t sh_link;
  uint32_t sh_info;
  uint64_t sh_addralign;
  uint64_t sh_entsize;
};
static_assert(sizeof(Elf64_Shdr) == 64);
static_assert(offsetof(Elf64_Shdr, sh_type) == 4 && offsetof(Elf64_Shdr, sh_flags) == 8 &&
              offsetof(Elf64_Shdr, sh_addr) == 16 && offsetof(Elf64_Shdr, sh_offset) == 24 &&
              offsetof(Elf64_Shdr, sh_size) == 32 && offsetof(Elf64_Shdr, sh_link) == 40 &&
              offsetof(Elf64_Shdr, sh_info) == 44 && offsetof(Elf64_Shdr, sh_addralign) == 48 &&
              offsetof(Elf64_Shdr, sh_entsize) == 56);

struct Elf64_Dyn {
  // Decides whether d_val is an address or a size. The list ends at DT_NULL, not at a stored
  // count.
  int64_t d_tag;
  uint64_t d_val;
};
static_assert(sizeof(Elf64_Dyn) == 16 && offsetof(Elf64_Dyn, d_val) == 8);

struct Elf64_Rela {
  uint64_t r_offset;
  uint64_t r_info; // symbol index in the upper 32 bits, relocation type in the lower 32
  // For R_RISCV_RELATIVE the stored value is load base + addend: 0x2010 loaded at 0x80000000
  // becomes 0x80002010.
  int64_t r_addend;
};
static_assert(sizeof(Elf64_Rela) == 24 && offsetof(Elf64_Rela, r_info) == 8 && offsetof(Elf64_Rela, r_addend) == 16);

struct Elf64_Sym {
  uint32_t st_name;
  // Binding in the upper four bits, type in the lower four: 0x12 is binding 1, type 2.
  uint8_t st_info;
  uint8_t st_other;
  uint16_t st_shndx;
  uint64_t st_value;
  uint64_t st_size;
};
static_assert(sizeof(Elf64_Sym) == 24);
static_assert(offsetof(Elf64_Sym, st_info) == 4 && offsetof(Elf64_Sym, st_other) == 5 &&
              offsetof(Elf64_Sym, st_shndx) == 6 && offsetof(Elf64_Sym, st_value) == 8 &&
              offsetof(Elf64_Sym, st_size) == 16);

// e_ident
constexpr uint8_t ElfMagic[4] = {0x7F, 'E', 'L', 'F'};
// Indexes into e_ident; the constants below are the values found there.
constexpr size_t EI_CLASS = 4, EI_DATA = 5, EI_VERSION = 6;
constexpr uint8_t ELFCLASS64 = 2, ELFDATA2LSB = 1, EV_CURRENT = 1;

// e_type, e_machine
constexpr uint16_t ET_EXEC = 2, ET_DYN = 3;
constexpr uint16_t EM_RISCV = 243;

// p_type, p_flags
constexpr uint32_t PT_LOAD = 1, PT_DYNAMIC = 2, PT_INTERP = 3, PT_TLS = 7;
constexpr uint32_t PF_X = 1, PF_W = 2, PF_R = 4;

// sh_type, sh_flags, special section indexes
constexpr uint32_t SHT_RELA = 4, SHT_NOBITS = 8, SHT_REL = 9, SHT_DYNSYM = 11;
constexpr uint64_t SHF_ALLOC = 2;
// The 0xFFFF values are escapes, not numbers to use: e_shstrndx then has its real index in section
// header 0's sh_link, and e_phnum its real count in that header's sh_info.
constexpr uint16_t SHN_UNDEF = 0, SHN_XINDEX = 0xFFFF, PN_XNUM = 0xFFFF;

// d_tag
constexpr int64_t DT_NULL = 0, DT_NEEDED = 1, DT_PLTRELSZ = 2, DT_RELA = 7, DT_RELASZ = 8, DT_RELAENT = 9, DT_INIT = 12,
                  DT_FINI = 13, DT_REL = 17, DT_RELSZ = 18, DT_JMPREL = 23, DT_INIT_ARRAY = 25, DT_FINI_ARRAY = 26,
                  DT_INIT_ARRAYSZ = 27, DT_FINI_ARRAYSZ = 28, DT_PREINIT_ARRAY = 32, DT_PREINIT_ARRAYSZ = 33,
                  DT_RELRSZ = 35, DT_RELR = 36;

// RISC-V relocation types: the one a position-independent image needs at load time, and the
// others a dynamic table may hold, named in refusals.
constexpr uint32_t R_RISCV_NONE = 0, R_RISCV_RELATIVE = 3;

} // namespace elf2pe
