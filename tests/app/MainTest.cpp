// Tests of the run: LevelPrint, the entry point lookup, and whole runs of the image.
#include <optional>
#include <string>
#include <vector>

#include "Library/Init.h"
#include "app/BoardId.h"
#include "tests/app/AppFixture.h"

namespace {

const std::optional<std::string> None;

// ---- LevelPrint -----------------------------------------------------------------------------

using MainTest = AppTest;

TEST_F(MainTest, LevelPrint) {
  const struct {
    int Line;
    INT32 Level;
    BOOLEAN AppendNewline;
    const CHAR16 *Format;
    std::string Expected;
  } Rows[] = {
      {__LINE__, 3, TRUE, u"Hidden", ""},
      {__LINE__, 2, TRUE, u"Text", "Text\r\n"},
      {__LINE__, 2, TRUE, u"Text\n", "Text\r\n\r\n"},
      {__LINE__, 2, FALSE, u"Text", "Text"},
      // The comparison is signed: a negative level is always shown.
      {__LINE__, -1, TRUE, u"Low", "Low\r\n"},
  };
  StartLibrary();
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    LogAppendNewline = Row.AppendNewline;
    Fw.ConOut().Clear();
    const UINTN Result = LevelPrint(Row.Level, Row.Format);
    EXPECT_EQ(Fw.ConOut().Utf8(), Row.Expected);
    EXPECT_EQ(Result == EFI_NOT_STARTED, Row.Expected.empty());
  }
  Fw.ConOut().Clear();
  LogAppendNewline = TRUE;
  LevelPrint(LEVEL_TABLE_FAULT, u"%d of %a", 40, "these");
  EXPECT_EQ(Fw.ConOut().Utf8(), "40 of these\r\n");

  // The line break still comes when its own print finds no pool (the message took the first
  // two allocations), so the next message does not run on in the same line.
  Fw.ConOut().Clear();
  Fw.FailAllocationNumber(3);
  LevelPrint(LEVEL_REPORT, u"Text");
  Fw.StopFailingAllocations();
  EXPECT_EQ(Fw.ConOut().Utf8(), "Text\r\n");
}

// ---- LocateSmbiosEntryPoint ----------------------------------------------------------------

TEST_F(MainTest, LocateSmbiosEntryPoint) {
  StartLibrary();
  EXPECT_EQ(LocateSmbiosEntryPoint(), STATUS_SMBIOS_NOT_FOUND);
  EXPECT_EQ(SmbiosEntryPoint, nullptr);

  // Only the 2.x entry point counts.
  SMBIOS3_ENTRY_POINT Entry3 = {};
  Fw.AddConfigurationTable(SMBIOS3_TABLE_GUID, &Entry3);
  EXPECT_EQ(LocateSmbiosEntryPoint(), STATUS_SMBIOS_NOT_FOUND);

  const PlacedTable Placed = PlaceTable(Fw, TableBuilder().EndOfTable(), 0);
  StructureTableAddress = 0xFFFFFFFF00000000ULL;
  EXPECT_EQ(LocateSmbiosEntryPoint(), EFI_SUCCESS);
  EXPECT_EQ(SmbiosEntryPoint, Placed.EntryPoint);
  EXPECT_EQ(StructureTableAddress, (UINT64)(uintptr_t)Placed.Table) << "zero-extended";

  ClearSmbiosEntryPoint();
  EXPECT_EQ(SmbiosEntryPoint, nullptr);
}

// ---- AppMain --------------------------------------------------------------------------------

struct RunRow {
  int Line;
  TableBuilder Table;
  uint16_t Declared;
  bool ReadOnlyVolume;
  EFI_STATUS Expected;
  std::string Console; // LF line ends
  std::optional<std::string> Sn, Pn;
};

const std::string NO_END_TEXT = "  End-of-Table structure not found.  Found block of zero memory where End-of-Table "
                                "structure type 127 was expected\n";

TEST_F(MainTest, AppMain) {
  const std::string Board = BoardText(1, "1.0", 2, "S123");
  const std::vector<RunRow> Rows = {
      {__LINE__, TableBuilder().Filler(2).BaseBoard(2, 1, 2, {"1.0", "S123"}).EndOfTable(), 3, false, EFI_SUCCESS,
       REPORT_START + Board, "1.0", "S123"},
      // A table complete without an End-of-Table structure (every declared byte, every structure).
      {__LINE__, TableBuilder().Filler(2).BaseBoard(2, 1, 2, {"1.0", "S123"}), 3, false, EFI_SUCCESS,
       REPORT_START + Board, "1.0", "S123"},
      // The 11th structure is a block of zero bytes: the report runs over the first 10.
      {__LINE__, TableBuilder().Filler(4).BaseBoard(2, 1, 2, {"1.0", "S123"}).Filler(5).Zeros(16), 12, false,
       STATUS_NO_END_OF_TABLE, NO_END_TEXT + REPORT_START + Board, "1.0", "S123"},
      {__LINE__, TableBuilder().Filler(1).BaseBoard(2, 1, 2, {"1.0", "S123"}).Filler(41).EndOfTable(), 40, false,
       STATUS_TOO_MANY_STRUCTURES, "  Found more Smbios Table Structures than expected 40\n\n" + REPORT_START + Board,
       "1.0", "S123"},
      {__LINE__, TableBuilder().BaseBoard(2, 1, 2, {"1.0", "S123"}).Raw({5, 2, 1, 0}).Zeros(8), 3, false,
       EFI_DEVICE_ERROR, "  Found structure with header length < 4\n\n" + REPORT_START + Board, "1.0", "S123"},
      // A fault before the Base Board structure: the report finds none.
      {__LINE__, TableBuilder().Filler(1).Zeros(4).BaseBoard(2, 1, 2, {"1.0", "S123"}).EndOfTable(), 3, false,
       STATUS_NO_END_OF_TABLE, NO_END_TEXT + REPORT_START + NOT_FOUND_TEXT, "", ""},
      {__LINE__, TableBuilder().BaseBoard(2, 1, 2, {"1.0", "S123"}).Raw({1, 4, 9, 0, 'A', 'B'}), 3, false,
       EFI_DEVICE_ERROR, "  Found structure that runs past the end of the table\n\n" + REPORT_START + Board, "1.0",
       "S123"},
      // The report can create neither file: both named, and the walk's status.
      {__LINE__, TableBuilder().BaseBoard(2, 1, 2, {"1.0", "S123"}).EndOfTable(), 1, true, EFI_SUCCESS,
       REPORT_START + Board + OpenFailedText("fs0:\\SN.txt") + OpenFailedText("fs0:\\PN.txt"), None, None},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    ResetApplicationState();
    std::filesystem::remove_all(Root);
    std::filesystem::create_directories(Root);
    Fw.Faults(u"fs0:").ReadOnly = Row.ReadOnlyVolume;
    PlaceTable(Fw, Row.Table, Row.Declared);
    Fw.ConOut().Clear();

    EXPECT_EQ(Fw.RunImage(AppMain), Row.Expected);
    EXPECT_EQ(Fw.ConOut().Utf8(), CrLf(Row.Console));
    EXPECT_EQ(ReadFile("SN.txt"), Row.Sn);
    EXPECT_EQ(ReadFile("PN.txt"), Row.Pn);
    EXPECT_EQ(StructureList, nullptr);
    EXPECT_EQ(SmbiosEntryPoint, nullptr);
  }
}

TEST_F(MainTest, AppMainWithoutSmbios) {
  EXPECT_EQ(Fw.RunImage(AppMain), STATUS_SMBIOS_NOT_FOUND);
  EXPECT_EQ(Fw.ConOut().Utf8(), "");
  EXPECT_EQ(ReadFile("SN.txt"), None);
}

// A run that cannot allocate an index record releases the records it has and ends without a
// report. The first run (no table) counts the allocations the run makes before the walk.
TEST_F(MainTest, AppMainWithoutPoolForRecords) {
  const size_t Before = Fw.Allocations();
  ASSERT_EQ(Fw.RunImage(AppMain), STATUS_SMBIOS_NOT_FOUND);
  const size_t BeforeWalk = Fw.Allocations() - Before;

  ResetApplicationState();
  PlaceTable(Fw, TableBuilder().Filler(2).BaseBoard(2, 1, 2, {"1.0", "S123"}).EndOfTable(), 3);
  Fw.FailAllocationNumber(BeforeWalk + 2);
  EXPECT_EQ(Fw.RunImage(AppMain), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Fw.ConOut().Utf8(), "");
  EXPECT_EQ(ReadFile("SN.txt"), None);
  EXPECT_EQ(StructureList, nullptr);
  EXPECT_EQ(SmbiosEntryPoint, nullptr);
}

} // namespace
