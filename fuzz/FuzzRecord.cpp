// Fuzz target: boot runs of the stick on a stick whose BOARDS.TSV and BOARDID.CFG are fuzzer-made.
//
// Input: a flags byte, the length N of BOARDID.CFG (UINT16), N bytes of it, then the bytes of
// BOARDS.TSV. Flags: bit 0 a BOARDID.CFG (else none), bit 1 no BOARDS.TSV, bit 2 the board's
// Base Board strings are a placeholder's, bit 3 its System UUID is all zeros.
//
// After each run: the firmware's end-of-run check, one result line, the record never rewritten
// (what was there stays a prefix of the file, or the file stays as it was), and a PASS only with
// this board's whole line at the end of a record file.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "images/Images.h"
#include "record/BoardRecord.h"
#include "sim/Sim.h"
#include "tests/support/HostFiles.h"
#include "tests/support/SmbiosTable.h"

namespace {

constexpr uint8_t FLAG_CHOICES = 0x1;
constexpr uint8_t FLAG_NO_RECORD = 0x2;
constexpr uint8_t FLAG_PLACEHOLDER = 0x4;
constexpr uint8_t FLAG_ZERO_UUID = 0x8;

const support::TempDir &Volume() {
  static const support::TempDir Dir("boardid-fuzz-record");
  return Dir;
}

// The last line of Text (without its LF) parsed as a board's line, or nullopt.
std::optional<std::string> LastBoardLine(const std::string &Text) {
  if (Text.size() < 2 || Text.back() != '\n') {
    return std::nullopt;
  }
  const size_t Start = Text.rfind('\n', Text.size() - 2) + 1;
  const std::string Line = Text.substr(Start, Text.size() - 1 - Start);
  RECORD_FIELDS Fields = {};
  if (RecordParseLine(Line.data(), Line.size(), &Fields) != RecordLineBoard) {
    return std::nullopt;
  }
  return Line;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  InputReader In(Data, Size);
  const uint8_t Flags = In.Byte();
  const std::vector<uint8_t> Choices = In.Bytes(In.Word());
  const std::vector<uint8_t> RecordBytes = In.Rest();
  const std::string Before(RecordBytes.begin(), RecordBytes.end());

  ResetApplicationState();
  Volume().Clear();
  const std::filesystem::path Root = Volume().Path();
  if (Flags & FLAG_CHOICES) {
    support::WriteFile(Root / "BOARDID.CFG", std::string(Choices.begin(), Choices.end()));
  }
  if (!(Flags & FLAG_NO_RECORD)) {
    support::WriteFile(Root / "BOARDS.TSV", Before);
  }
  {
    sim::Firmware Fw;
    Fw.InstallCheckReporter();
    Fw.AddVolume(u"fs0:", Root);
    EFI_TIME Time = {};
    Time.Year = 2026, Time.Month = 12, Time.Day = 17, Time.TimeZone = 0x07FF;
    Fw.SetClock(Time);
    std::vector<uint8_t> System(21, 0);
    for (size_t Index = 0; Index < 16 && !(Flags & FLAG_ZERO_UUID); ++Index) {
      System[4 + Index] = (uint8_t)(0x11 * (Index + 1));
    }
    support::TableBuilder Table;
    Table.Add(1, 1, System);
    Table.BaseBoard(2, 1, 2, {"1.0", (Flags & FLAG_PLACEHOLDER) ? "To Be Filled By O.E.M." : "S123"});
    Table.EndOfTable();
    support::PlaceTable(Fw, Table, 3);

    sim::ImageOptions Options;
    Options.InstallShell = false;
    Options.FilePath = u"\\EFI\\BOOT\\BOOTX64.EFI";
    const EFI_STATUS Status = Fw.RunImage(BoardIdStickMain, Options);
    CheckFirmwareClean(Fw, "the stick's run");

    const std::string Console = Fw.ConOut().Utf8();
    const bool Pass = Console.find("BOARDID RESULT PASS 0x0\r\n") != std::string::npos;
    const bool Fail = Console.find("BOARDID RESULT FAIL ") != std::string::npos;
    if (Pass == Fail) {
      FuzzFail("the run showed %s result line", Pass ? "two kinds of" : "no");
    }
    if (Pass != (Status == EFI_SUCCESS)) {
      FuzzFail("the run showed %s and returned 0x%llx", Pass ? "PASS" : "FAIL", (unsigned long long)Status);
    }
    // The record only ever grows, or stays as it was.
    const std::optional<std::string> After = support::ReadFile(Root / "BOARDS.TSV");
    if (!(Flags & FLAG_NO_RECORD) && (!After || After->compare(0, Before.size(), Before) != 0)) {
      FuzzFail("BOARDS.TSV was rewritten");
    }
    if (Pass) {
      // This board's whole line ends the record it went to.
      std::optional<std::string> Line;
      for (const char *Name : {"BOARDS.TSV", "BOARDS1.TSV", "BOARDS2.TSV", "BOARDS3.TSV", "BOARDS4.TSV", "BOARDS5.TSV",
                               "BOARDS6.TSV", "BOARDS7.TSV", "BOARDS8.TSV", "BOARDS9.TSV"}) {
        const std::optional<std::string> Text = support::ReadFile(Root / Name);
        if (Text && Text->compare(0, RECORD_HEADER_BYTES, RECORD_HEADER) == 0) {
          if (std::optional<std::string> Last = LastBoardLine(*Text)) {
            Line = std::move(Last);
          }
        }
      }
      if (!Line || Line->find("\tPASS\t0x0\t1.0\tS123\t") == std::string::npos) {
        FuzzFail("a PASS without this board's whole line in a record");
      }
    }
  }
  return 0;
}
