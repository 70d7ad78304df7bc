// Tests of the Base Board report: console blocks, the two files, their paths and failures.
#include <optional>
#include <string>
#include <vector>

#include "Library/Init.h"
#include "app/BoardId.h"
#include "tests/app/AppFixture.h"

namespace {

class ReportTest : public AppTest {
protected:
  void SetUp() override {
    AppTest::SetUp();
    StartLibrary();
    LibShellServices = Fw.ShellServices();
  }
  void TearDown() override {
    ReleaseStructureIndex();
    AppTest::TearDown();
  }

  // Indexes the table as a run does, then runs the report on a clean console.
  EFI_STATUS Report(const TableBuilder &Table, uint16_t Declared) {
    UseTable(PlaceTable(Fw, Table, Declared, {}, false));
    ScanStructureTable(TRUE);
    Fw.ConOut().Clear();
    const EFI_STATUS Status = DumpSerialAndPartNumber();
    ReleaseStructureIndex();
    return Status;
  }
};

const std::optional<std::string> None;

struct ContentRow {
  int Line;
  TableBuilder Table;
  uint16_t Declared;
  std::string Console; // LF line ends
  std::string Sn, Pn;
};

// SN.txt receives the Version string, PN.txt the Serial Number string: the last one resolved,
// as raw bytes. A string that was never obtained (or is too long for the 80-byte buffer)
// leaves the buffer as it was, an empty string at first.
TEST_F(ReportTest, DumpSerialAndPartNumber) {
  const std::string Long100(100, 'L');
  const std::string Long79(79, 'M');
  // More Base Boards than an 8-bit count holds: every one is reported, the last one's strings
  // go to the files.
  TableBuilder Boards256;
  std::string Boards256Text = REPORT_START;
  for (int Board = 0; Board < 256; ++Board) {
    const std::string Number = std::to_string(Board);
    Boards256.BaseBoard((uint16_t)(0x10 + Board), 1, 2, {"V" + Number, "S" + Number});
    Boards256Text += BoardText(1, "V" + Number, 2, "S" + Number);
  }
  Boards256.EndOfTable();
  const std::vector<ContentRow> Rows = {
      {__LINE__, TableBuilder().Filler(2).BaseBoard(2, 1, 2, {"1.0", "S123"}).EndOfTable(), 3,
       REPORT_START + BoardText(1, "1.0", 2, "S123"), "1.0", "S123"},
      {__LINE__, TableBuilder().Filler(2).EndOfTable(), 2, REPORT_START + NOT_FOUND_TEXT, "", ""},
      // Version string number 0; a Serial Number beyond the structure's strings.
      {__LINE__, TableBuilder().BaseBoard(2, 0, 1, {"S9"}).EndOfTable(), 1, REPORT_START + BoardText(0, None, 1, "S9"),
       "", "S9"},
      {__LINE__, TableBuilder().BaseBoard(2, 1, 3, {"V1", "S1"}).EndOfTable(), 1,
       REPORT_START + BoardText(1, "V1", 3, None), "V1", ""},
      // Two boards in table order; each file keeps the last string that resolved.
      {__LINE__,
       TableBuilder().BaseBoard(2, 1, 2, {"V1", "S1"}).Filler(1).BaseBoard(3, 2, 1, {"S2", "V2"}).EndOfTable(), 3,
       REPORT_START + BoardText(1, "V1", 2, "S1") + BoardText(2, "V2", 1, "S2"), "V2", "S2"},
      {__LINE__, TableBuilder().BaseBoard(2, 1, 2, {"V1", "S1"}).BaseBoard(3, 0, 1, {"S2"}).EndOfTable(), 2,
       REPORT_START + BoardText(1, "V1", 2, "S1") + BoardText(0, None, 1, "S2"), "V1", "S2"},
      // 79 characters fit the buffer; 100 do not and are never cut short into a file.
      {__LINE__, TableBuilder().BaseBoard(2, 1, 2, {Long79, Long100}).EndOfTable(), 1,
       REPORT_START + BoardText(1, Long79, 2, None), Long79, ""},
      {__LINE__, TableBuilder().BaseBoard(2, 1, 2, {"V1", "S1"}).BaseBoard(3, 1, 2, {Long100, Long100}).EndOfTable(), 2,
       REPORT_START + BoardText(1, "V1", 2, "S1") + BoardText(1, None, 2, None), "V1", "S1"},
      {__LINE__, Boards256, 256, Boards256Text, "V255", "S255"},
      // A Base Board structure too short to hold the two fields: they read as "no string".
      {__LINE__, TableBuilder().Add(2, 7, {0, 0}, {"X"}).EndOfTable(), 1, REPORT_START + BoardText(0, None, 0, None),
       "", ""},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    EXPECT_EQ(Report(Row.Table, Row.Declared), EFI_SUCCESS);
    EXPECT_EQ(Fw.ConOut().Utf8(), CrLf(Row.Console));
    EXPECT_EQ(ReadFile("SN.txt"), Row.Sn);
    EXPECT_EQ(ReadFile("PN.txt"), Row.Pn);
  }
}

struct PathRow {
  int Line;
  std::u16string CurrentDir;
  std::string HostDir;    // where the files must land, relative to the volume's root
  std::string OldContent; // an earlier SN.txt there, or empty for none
};

TEST_F(ReportTest, DumpSerialAndPartNumberPaths) {
  const std::vector<PathRow> Rows = {
      {__LINE__, u"fs0:\\", "", ""},
      {__LINE__, u"fs0:\\tools", "tools", ""},
      {__LINE__, u"fs0:\\tools\\", "tools", ""},
      // An earlier, longer file is replaced by one that holds only the new string.
      {__LINE__, u"fs0:\\", "", std::string(100, 'x')},
  };
  const TableBuilder Table = TableBuilder().BaseBoard(2, 1, 2, {"1.0", "S123"}).EndOfTable();
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    std::filesystem::remove_all(Root);
    std::filesystem::create_directories(Root / Row.HostDir);
    if (!Row.OldContent.empty()) {
      WriteFile(std::filesystem::path(Row.HostDir) / "SN.txt", Row.OldContent);
      WriteFile(std::filesystem::path(Row.HostDir) / "PN.txt", Row.OldContent);
    }
    Fw.SetCurrentDir(Row.CurrentDir);

    EXPECT_EQ(Report(Table, 1), EFI_SUCCESS);
    EXPECT_EQ(ReadFile(std::filesystem::path(Row.HostDir) / "SN.txt"), "1.0");
    EXPECT_EQ(ReadFile(std::filesystem::path(Row.HostDir) / "PN.txt"), "S123");
  }
}

enum class Fault {
  NullDir,
  EmptyDir,
  NoPoolForPath,
  NoPoolAtAll,
  ReadOnly,
  UnknownDevice,
  FirstDelete,
  FirstWrite,
  SecondWrite,
  LastClose
};

struct FailureRow {
  int Line;
  Fault What;
  EFI_STATUS Expected;
  std::string Console; // LF line ends
  std::optional<std::string> Sn, Pn;
};

// Every end closes what is open and releases the path strings (the fixture checks both).
// LogThreshold 0 hides the report's own lines, so the console shows only the failure message.
TEST_F(ReportTest, DumpSerialAndPartNumberFailures) {
  const std::vector<FailureRow> Rows = {
      {__LINE__, Fault::NullDir, EFI_NOT_FOUND, OpenFailedText("SN.txt"), None, None},
      {__LINE__, Fault::EmptyDir, EFI_NOT_FOUND, OpenFailedText("SN.txt"), None, None},
      {__LINE__, Fault::NoPoolForPath, EFI_OUT_OF_RESOURCES, OpenFailedText("SN.txt"), None, None},
      // The failure message needs no pool of its own: without it, the run would look clean.
      {__LINE__, Fault::NoPoolAtAll, EFI_OUT_OF_RESOURCES, OpenFailedText("SN.txt"), None, None},
      {__LINE__, Fault::ReadOnly, EFI_WRITE_PROTECTED, OpenFailedText("fs0:\\SN.txt"), None, None},
      {__LINE__, Fault::UnknownDevice, EFI_DEVICE_ERROR, OpenFailedText("fs7:\\SN.txt"), None, None},
      // A file that could not be deleted keeps its old bytes: nothing is written over them.
      {__LINE__, Fault::FirstDelete, EFI_WARN_DELETE_FAILURE, "Failed to delete the configuration file fs0:\\SN.txt\n",
       "", None},
      // Failed writes have their message too, and so has the failed close of a written file
      // (the fifth close: each of the four opens closes the volume root).
      {__LINE__, Fault::FirstWrite, EFI_VOLUME_FULL, "Failed to write the configuration file fs0:\\SN.txt\n", "", ""},
      {__LINE__, Fault::SecondWrite, EFI_VOLUME_FULL, "Failed to write the configuration file fs0:\\PN.txt\n", "1.0",
       ""},
      {__LINE__, Fault::LastClose, EFI_VOLUME_FULL, "Failed to write the configuration file fs0:\\SN.txt\n", "1.0",
       "S123"},
  };
  const TableBuilder Table = TableBuilder().BaseBoard(2, 1, 2, {"1.0", "S123"}).EndOfTable();
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    std::filesystem::remove_all(Root);
    std::filesystem::create_directories(Root);
    Fw.SetCurrentDir(u"fs0:\\");
    Fw.SetCurrentDirNull(false);
    Fw.Faults(u"fs0:") = sim::FileFaults{};
    Fw.Faults(u"fs0:").Status = EFI_VOLUME_FULL;
    LogThreshold = 0;
    UseTable(PlaceTable(Fw, Table, 1, {}, false));
    ScanStructureTable(TRUE);
    Fw.ConOut().Clear();
    switch (Row.What) {
      case Fault::NullDir:
        Fw.SetCurrentDirNull(true);
        break;
      case Fault::EmptyDir:
        Fw.SetCurrentDir(u"");
        break;
      case Fault::NoPoolForPath:
        Fw.FailAllocationNumber(1);
        break;
      case Fault::NoPoolAtAll:
        Fw.FailAllocationsAfter(0);
        break;
      case Fault::ReadOnly:
        Fw.Faults(u"fs0:").ReadOnly = true;
        break;
      case Fault::UnknownDevice:
        Fw.SetCurrentDir(u"fs7:\\");
        break;
      case Fault::FirstDelete:
        Fw.Faults(u"fs0:").FailDeleteNumber = 1;
        break;
      case Fault::FirstWrite:
        Fw.Faults(u"fs0:").FailWriteNumber = 1;
        break;
      case Fault::SecondWrite:
        Fw.Faults(u"fs0:").FailWriteNumber = 2;
        break;
      case Fault::LastClose:
        Fw.Faults(u"fs0:").FailCloseNumber = 5;
        break;
    }

    EXPECT_EQ(DumpSerialAndPartNumber(), Row.Expected);
    EXPECT_EQ(Fw.ConOut().Utf8(), CrLf(Row.Console));
    EXPECT_EQ(ReadFile("SN.txt"), Row.Sn);
    EXPECT_EQ(ReadFile("PN.txt"), Row.Pn);
    Fw.StopFailingAllocations();
    ReleaseStructureIndex();
  }
}

// Whichever pool allocation of the report fails (paths, format blocks, path copies of the file
// walk), it ends with an error status, leaves no file open and no block behind.
TEST_F(ReportTest, DumpSerialAndPartNumberWithoutPool) {
  UseTable(PlaceTable(Fw, TableBuilder().BaseBoard(2, 1, 2, {"1.0", "S123"}).EndOfTable(), 1, {}, false));
  ASSERT_EQ(ScanStructureTable(TRUE), EFI_SUCCESS);
  LogThreshold = 0;
  const size_t IndexBlocks = Fw.LiveBlocks().size();
  for (size_t Failing = 1;; ++Failing) {
    SCOPED_TRACE(testing::Message() << "allocation " << Failing);
    const size_t Before = Fw.Allocations();
    Fw.FailAllocationNumber(Failing);
    const EFI_STATUS Status = DumpSerialAndPartNumber();
    Fw.StopFailingAllocations();
    EXPECT_EQ(Fw.OpenFileHandles(), 0u);
    EXPECT_EQ(Fw.LiveBlocks().size(), IndexBlocks) << "only the index records stay";
    if (Fw.Allocations() - Before < Failing) {
      EXPECT_EQ(Status, EFI_SUCCESS);
      break;
    }
    EXPECT_TRUE(EFI_ERROR(Status));
  }
}

} // namespace
