// Fuzz target: whole runs of the application in the simulated firmware on fuzzer-made SMBIOS tables.
//
// Input: a flags byte, the entry point's Number of SMBIOS Structures (UINT16), its Structure
// Table Length L (UINT16), a fill byte, then the table bytes. The firmware publishes exactly L
// bytes, ending right at an unmapped page: the input's bytes cut to L, or followed by the fill
// byte up to L when they are fewer. The application bounds every read of the table by L, so a
// read at or past it faults, and a table that ends early leaves the walk to meet the fill.
//
// Flags: bits 0-1 the entry point (0, 1: published; 2: none; 3: a null table pointer under the
// SMBIOS GUID), bit 2 the current directory fs0:\sub instead of fs0:\, bit 3 a read-only volume,
// bit 4 earlier SN.txt and PN.txt of 100 bytes in place.
//
// After each run: a status the run can return, the firmware's end-of-run check (no pool block
// leaked, freed twice or overrun, no file handle open or used after close, no event open, no hung
// wait, no failed check), the index released, and files that hold what the console showed.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/BoardId.h"
#include "fuzz/FuzzSupport.h"
#include "sim/Sim.h"
#include "tests/support/HostFiles.h"
#include "tests/support/SmbiosTable.h"

namespace {

constexpr uint8_t ENTRY_MASK = 0x3;
constexpr uint8_t ENTRY_NONE = 2;
constexpr uint8_t ENTRY_NULL = 3;
constexpr uint8_t FLAG_SUBDIR = 0x4;
constexpr uint8_t FLAG_READ_ONLY = 0x8;
constexpr uint8_t FLAG_OLD_FILES = 0x10;

constexpr size_t REPORT_STRING_MAX = 79;

// One directory for the whole session (removed at exit), emptied before every run.
const support::TempDir &Volume() {
  static const support::TempDir Dir("boardid-fuzz-app");
  return Dir;
}
std::filesystem::path VolumeDir() { return Volume().Path(); }

void ResetVolume(uint8_t Flags) {
  Volume().Clear();
  std::filesystem::create_directories(VolumeDir() / "sub");
  if (Flags & FLAG_OLD_FILES) {
    const std::filesystem::path Where = (Flags & FLAG_SUBDIR) ? VolumeDir() / "sub" : VolumeDir();
    support::WriteFile(Where / "SN.txt", std::string(100, 'o'));
    support::WriteFile(Where / "PN.txt", std::string(100, 'o'));
  }
}

bool RunMayReturn(EFI_STATUS Status) {
  return Status == EFI_SUCCESS || Status == STATUS_SMBIOS_NOT_FOUND || Status == STATUS_NO_END_OF_TABLE ||
         Status == STATUS_TOO_MANY_STRUCTURES || Status == EFI_DEVICE_ERROR || Status == EFI_OUT_OF_RESOURCES ||
         Status == EFI_ABORTED;
}

// The console text of a string line: the engine turns an LF that does not follow a CR into
// CR LF, also inside the string.
std::u16string ConsoleForm(const std::u16string &Text, char16_t Before) {
  std::u16string Out;
  char16_t Last = Before;
  for (char16_t C : Text) {
    if (C == u'\n' && Last != u'\r') {
      Out += u'\r';
    }
    Out += C;
    Last = C;
  }
  return Out;
}

// A report file holds the bytes of one SMBIOS string: at most 79, no NUL, and when it is not
// empty the console showed that string on the line with Lead.
void CheckReportFile(const std::optional<std::string> &Content, const char *Name, const std::u16string &Console,
                     const std::u16string &Lead) {
  if (!Content || Content->empty()) {
    return;
  }
  if (Content->size() > REPORT_STRING_MAX) {
    FuzzFail("%s holds %zu bytes, more than a report string", Name, Content->size());
  }
  if (Content->find('\0') != std::string::npos) {
    FuzzFail("%s holds a NUL byte", Name);
  }
  std::u16string Wide;
  for (unsigned char C : *Content) {
    Wide += (char16_t)C;
  }
  const std::u16string Line = Lead + ConsoleForm(Wide, u'\'') + u"'\r\n";
  if (Console.find(Line) == std::u16string::npos) {
    FuzzFail("%s holds a string that the console never showed", Name);
  }
}

const std::u16string VERSION_LEAD = u"      Version string ..................................... '";
const std::u16string SERIAL_LEAD = u"      Serial Number string ............................... '";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  InputReader In(Data, Size);
  const uint8_t Flags = In.Byte();
  const uint16_t Declared = In.Word();
  const uint16_t TableLength = In.Word();
  const uint8_t Fill = In.Byte();
  std::vector<uint8_t> Table = In.Rest();
  Table.resize(TableLength, Fill);

  ResetApplicationState();
  ResetVolume(Flags);
  const uint8_t Entry = Flags & ENTRY_MASK;
  const bool ReadOnly = Flags & FLAG_READ_ONLY;
  {
    sim::Firmware Fw;
    Fw.InstallCheckReporter();
    Fw.AddVolume(u"fs0:", VolumeDir());
    Fw.SetCurrentDir((Flags & FLAG_SUBDIR) ? u"fs0:\\sub" : u"fs0:\\");
    Fw.Faults(u"fs0:").ReadOnly = ReadOnly;

    const support::PlacedTable Placed = support::PlaceTable(Fw, Table, Declared, TableLength, false);
    if (Entry == ENTRY_NULL) {
      Fw.AddConfigurationTable(SMBIOS_TABLE_GUID, nullptr);
    } else if (Entry != ENTRY_NONE) {
      Fw.AddConfigurationTable(SMBIOS_TABLE_GUID, Placed.EntryPoint);
    }

    const EFI_STATUS Status = Fw.RunImage(AppMain);

    if (!RunMayReturn(Status)) {
      FuzzFail("the run returned 0x%llx", (unsigned long long)Status);
    }
    if (Fw.ExitCalled()) {
      FuzzFail("the image ended through Exit with 0x%llx", (unsigned long long)Status);
    }
    const bool Found = Entry != ENTRY_NONE && Entry != ENTRY_NULL;
    if ((Status == STATUS_SMBIOS_NOT_FOUND) == Found) {
      FuzzFail("the run returned 0x%llx with%s an entry point", (unsigned long long)Status, Found ? "" : "out");
    }
    // Nothing here makes the pool fail, and the index needs one small block per structure.
    if (Status == EFI_OUT_OF_RESOURCES) {
      FuzzFail("the run ran out of pool");
    }
    if (StructureList != nullptr || SmbiosEntryPoint != nullptr) {
      FuzzFail("the run left the index or the entry point set");
    }
    CheckFirmwareClean(Fw, "the run");

    const std::filesystem::path Where = (Flags & FLAG_SUBDIR) ? VolumeDir() / "sub" : VolumeDir();
    const std::optional<std::string> Sn = support::ReadFile(Where / "SN.txt");
    const std::optional<std::string> Pn = support::ReadFile(Where / "PN.txt");
    const std::u16string Console = Fw.ConOut().Text();
    // The report writes both files whenever it runs on a writable volume.
    if (Found && !ReadOnly && (!Sn || !Pn)) {
      FuzzFail("the report did not write both files");
    }
    if (Found && !ReadOnly && (Flags & FLAG_OLD_FILES) &&
        (*Sn == std::string(100, 'o') || *Pn == std::string(100, 'o'))) {
      FuzzFail("the report left an earlier file in place");
    }
    // Without a report (no entry point) or a writable volume, earlier files stay as they were.
    if (Found && !ReadOnly) {
      CheckReportFile(Sn, "SN.txt", Console, VERSION_LEAD);
      CheckReportFile(Pn, "PN.txt", Console, SERIAL_LEAD);
    }
  }
  return 0;
}
