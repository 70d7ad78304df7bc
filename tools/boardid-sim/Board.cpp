// Turning the runner's options into a simulated board: volume, current directory, variables, SMBIOS.
#include "tools/boardid-sim/Board.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <system_error>
#include <vector>

#include "efi/Shell.h"
#include "efi/Smbios.h"

namespace runner {
namespace {

std::u16string Widen(const std::string &Ascii) { return std::u16string(Ascii.begin(), Ascii.end()); }

// Writes a new table address into the entry point and moves one checksum byte by the opposite of
// the change, so the checksum keeps its relation to the bytes: a valid entry point stays valid and
// a broken one stays broken by the same amount. Example: address bytes 20 00 00 00 (sum 0x20)
// become 00 10 34 12 (sum 0x56); the checksum byte goes down by 0x36.
// In a 2.x entry point the intermediate checksum (0x15) covers the address; the entry point
// checksum covers both the address and the intermediate checksum, whose changes cancel out.
// In a 3.x entry point the entry point checksum (0x05) covers the address.
void RewriteTableAddress(std::vector<uint8_t> &EntryPoint, size_t AddressOffset, size_t AddressWidth, uint64_t Address,
                         size_t ChecksumOffset) {
  uint8_t Before = SmbiosByteSum(EntryPoint.data() + AddressOffset, AddressWidth);
  for (size_t I = 0; I < AddressWidth; I++) {
    EntryPoint[AddressOffset + I] = (uint8_t)(Address >> (8 * I));
  }
  uint8_t After = SmbiosByteSum(EntryPoint.data() + AddressOffset, AddressWidth);
  EntryPoint[ChecksumOffset] = (uint8_t)(EntryPoint[ChecksumOffset] - (uint8_t)(After - Before));
}

} // namespace

std::optional<std::string> ResolveCurrentDirectory(const std::string &Root, const std::string &Cwd,
                                                   CurrentDirectory &Dir) {
  std::error_code Error;
  if (!std::filesystem::is_directory(Root, Error)) {
    return "--root " + Root + " is not a directory";
  }
  for (unsigned char C : Cwd) {
    if (C < 0x20 || C > 0x7E) {
      return "--cwd " + Cwd + ": only printable ASCII paths are served";
    }
  }

  std::string Rest = Cwd;
  size_t Colon = Cwd.find(':');
  if (Colon != std::string::npos) {
    std::string Map = Cwd.substr(0, Colon);
    for (char &C : Map) {
      C = (char)std::tolower((unsigned char)C);
    }
    if (Map != "fs0") {
      return "--cwd " + Cwd + ": only the volume fs0: is served";
    }
    Rest = Cwd.substr(Colon + 1);
  }

  Dir.ShellPath = u"fs0:\\";
  Dir.RootPath = std::filesystem::absolute(Root, Error).lexically_normal();
  Dir.HostPath = Dir.RootPath;
  size_t Components = 0;
  for (size_t Start = 0; Start <= Rest.size();) {
    size_t End = Rest.find_first_of("\\/", Start);
    if (End == std::string::npos) {
      End = Rest.size();
    }
    std::string Part = Rest.substr(Start, End - Start);
    Start = End + 1;
    if (Part.empty() || Part == ".") {
      continue;
    }
    if (Part == "..") {
      return "--cwd " + Cwd + ": '..' is not allowed, the directory must lie under the root";
    }
    if (Components++) {
      Dir.ShellPath += u"\\";
    }
    Dir.ShellPath += Widen(Part);
    Dir.HostPath /= Part;
  }
  // With no component the directory is the root, a directory as seen above.
  if (Components != 0 && !std::filesystem::is_directory(Dir.HostPath, Error)) {
    return "--cwd " + Cwd + ": no directory " + Dir.HostPath.string() + " under the root";
  }
  return std::nullopt;
}

PlacedTables PlaceSmbiosTables(sim::Firmware &Fw, const SmbiosTables &Tables) {
  PlacedTables Placed;
  Placed.Table = Tables.Table.data();
  Placed.TableLength = Tables.Table.ServedBytes();
  uint64_t Address = (uint64_t)(uintptr_t)Placed.Table;

  std::vector<uint8_t> EntryPoint = Tables.EntryPoint;
  if (Tables.Kind == EntryPointKind::Smbios2) {
    RewriteTableAddress(EntryPoint, Smbios2TableAddressOffset, 4, Address,
                        offsetof(SMBIOS_ENTRY_POINT, IntermediateChecksum));
    Placed.EntryPoint = Fw.PlaceBelow4G(EntryPoint.data(), EntryPoint.size());
    Fw.AddConfigurationTable(SMBIOS_TABLE_GUID, const_cast<void *>(Placed.EntryPoint));
  } else {
    RewriteTableAddress(EntryPoint, Smbios3TableAddressOffset, 8, Address,
                        offsetof(SMBIOS3_ENTRY_POINT, EntryPointStructureChecksum));
    Placed.EntryPoint = Fw.PlaceBelow4G(EntryPoint.data(), EntryPoint.size());
    Fw.AddConfigurationTable(SMBIOS3_TABLE_GUID, const_cast<void *>(Placed.EntryPoint));
  }
  return Placed;
}

void SetUpBoard(sim::Firmware &Fw, const RunnerOptions &Options, const CurrentDirectory &Dir) {
  Fw.AddVolume(u"fs0", Dir.RootPath);
  Fw.SetCurrentDir(Dir.ShellPath);

  if (Options.DebugMask) {
    std::vector<UINT8> Bytes(8);
    for (size_t I = 0; I < 8; I++) {
      Bytes[I] = (UINT8)(*Options.DebugMask >> (8 * I)); // little-endian UINT64
    }
    Fw.SetVariable(u"EFIDebug", DEBUG_MASK_VARIABLE_GUID, Bytes);
  }
  // Firmware keeps the language variables as ASCII with their terminating NUL.
  auto AsciiVariable = [](const std::string &Text) {
    std::vector<UINT8> Bytes(Text.begin(), Text.end());
    Bytes.push_back(0);
    return Bytes;
  };
  if (Options.PlatformLang) {
    Fw.SetVariable(u"PlatformLang", EFI_GLOBAL_VARIABLE, AsciiVariable(*Options.PlatformLang));
  }
  if (Options.Lang) {
    Fw.SetVariable(u"Lang", EFI_GLOBAL_VARIABLE, AsciiVariable(*Options.Lang));
  }
}

} // namespace runner
