// The ELF-to-PE converter: a RISC-V position-independent executable becomes a PE32+ EFI
// application with the same memory image and a base relocation for every absolute address.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace elf2pe {

// Where the PE image puts its sections in memory and in the file: the page size that UEFI
// loaders map and protect by, and the sector size the file is laid out by.
constexpr uint32_t SectionAlignment = 0x1000;
constexpr uint32_t FileAlignment = 0x200;

// Converts an ELF64 RISC-V image linked with -pie (each loadable segment page-aligned at or above
// 0x1000, the first page being the PE headers', only R_RISCV_RELATIVE dynamic relocations, no
// start-up or shut-down code besides the entry point) into a PE32+ EFI application for the same
// addresses: ImageBase 0, so RVA = ELF virtual address. On success Pe holds the image; otherwise
// the reason comes back as one line and Pe is left empty.
std::optional<std::string> ConvertElfToPe(std::span<const uint8_t> Elf, std::vector<uint8_t> &Pe);

} // namespace elf2pe
