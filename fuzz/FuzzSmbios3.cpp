// Fuzz target: BoardIdStick on firmware that publishes only an SMBIOS 3.x entry point.
//
// Input: a flags byte, the entry point's Structure Table Maximum Size M (UINT16), its major and
// minor version, a fill byte, then the table bytes. The firmware publishes exactly M bytes,
// ending right at an unmapped page: the input's bytes cut to M, or followed by the fill byte up to
// M. The bridge walks at most M bytes and the application at most the length the bridge gives
// it, so a read at or past M faults.
//
// Flags: bit 0 a shell with the legacy interfaces instead of a UEFI Shell 2.x.
//
// After each run: a status the run can return, no Exit, the configuration table as it was, no
// legacy interface left behind, no pool block leaked, no file handle open, and one line on the
// error console exactly when the table was not given to the application.
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "app/BoardId.h"
#include "images/Images.h"
#include "fuzz/FuzzSupport.h"
#include "sim/Sim.h"
#include "tests/support/HostFiles.h"
#include "tests/support/SmbiosTable.h"

namespace {

constexpr uint8_t FLAG_LEGACY_SHELL = 0x1;

// One directory for the whole session (removed at exit), emptied before every run.
const support::TempDir &Volume() {
  static const support::TempDir Dir("boardid-fuzz-smbios3");
  return Dir;
}

bool RunMayReturn(EFI_STATUS Status) {
  return Status == EFI_SUCCESS || Status == STATUS_SMBIOS_NOT_FOUND || Status == STATUS_NO_END_OF_TABLE ||
         Status == STATUS_TOO_MANY_STRUCTURES || Status == EFI_DEVICE_ERROR;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  InputReader In(Data, Size);
  const uint8_t Flags = In.Byte();
  const uint16_t MaximumSize = In.Word();
  const uint8_t Major = In.Byte();
  const uint8_t Minor = In.Byte();
  const uint8_t Fill = In.Byte();
  std::vector<uint8_t> Table = In.Rest();
  Table.resize(MaximumSize, Fill);

  ResetApplicationState();
  Volume().Clear();
  {
    sim::Firmware Fw;
    Fw.InstallCheckReporter();
    Fw.AddVolume(u"fs0:", Volume().Path());

    const VOID *Placed = Fw.PlaceBelow4G(Table.data(), Table.size());
    const SMBIOS3_ENTRY_POINT Entry = support::EntryPoint3((uint64_t)(uintptr_t)Placed, MaximumSize, Major, Minor);
    Fw.AddConfigurationTable(SMBIOS3_TABLE_GUID, Fw.PlaceBelow4G(&Entry, sizeof Entry));
    const auto Before = support::ConfigTableEntries(Fw);

    sim::ImageOptions Options;
    const bool Legacy = Flags & FLAG_LEGACY_SHELL;
    Options.InstallShell = Legacy;
    Options.UefiShell = !Legacy;
    const EFI_STATUS Status = Fw.RunImage(BoardIdStickMain, Options);

    if (!RunMayReturn(Status)) {
      FuzzFail("the run returned 0x%llx", (unsigned long long)Status);
    }
    if (Fw.ExitCalled()) {
      FuzzFail("the image ended through Exit with 0x%llx", (unsigned long long)Status);
    }
    if (support::ConfigTableEntries(Fw) != Before) {
      FuzzFail("the configuration table differs after the run");
    }
    if (!Legacy) {
      for (const EFI_GUID *Guid : {&SHELL_APP_PROTOCOL_GUID, &SHELL_SERVICES_PROTOCOL_GUID}) {
        UINTN Bytes = 0;
        if (Fw.SystemTable()->BootServices->LocateHandle(ByProtocol, Guid, nullptr, &Bytes, nullptr) != EFI_NOT_FOUND) {
          FuzzFail("a legacy shell interface was left installed");
        }
      }
    }
    CheckFirmwareClean(Fw, "the run");

    // Not given to the application: one line saying why, and the application found no 2.x entry
    // point. Given: no line, and the application's own walk decided the status.
    const std::string Err = Fw.StdErr().Utf8();
    const std::string Lead = "SMBIOS 3.x table not given to the application: ";
    const bool OneLine = Err.rfind(Lead, 0) == 0 && Err.find("\r\n") == Err.size() - 2;
    if ((Status == STATUS_SMBIOS_NOT_FOUND) != OneLine || (!OneLine && !Err.empty())) {
      FuzzFail("status 0x%llx with error console \"%s\"", (unsigned long long)Status, Err.c_str());
    }
  }
  return 0;
}
