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

  // Both files hold a previous board's strings, the table is indexed, the report's own lines
  // are hidden (LogThreshold 0) and fs0: has no faults yet. Returns the pool blocks the index
  // holds, all that may stay after the report.
  size_t StartWithOldFiles(const std::string &OldSnText, const std::string &OldPnText) {
    std::filesystem::remove_all(Root);
    std::filesystem::create_directories(Root);
    WriteFile("SN.txt", OldSnText);
    WriteFile("PN.txt", OldPnText);
    Fw.SetCurrentDir(u"fs0:\\");
    Fw.SetCurrentDirNull(false);
    Fw.Faults(u"fs0:") = sim::FileFaults{};
    LogThreshold = 0;
    UseTable(PlaceTable(Fw, TableBuilder().BaseBoard(2, 1, 2, {"1.0", "S123"}).EndOfTable(), 1, {}, false));
    ScanStructureTable(TRUE);
    Fw.ConOut().Clear();
    return Fw.LiveBlocks().size();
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

// With every step succeeding, the file calls come in this order: each step for SN.txt, then
// for PN.txt, before the next step. Each open by shell path opens the file from the volume's
// root and closes the root again; the second opens find no file and create it.
TEST_F(ReportTest, FileCallsComeInTheirOrder) {
  WriteFile("SN.txt", "OLD-VERSION-1.00-rev-B");
  WriteFile("PN.txt", "OLD-SERIAL");
  const size_t Before = Fw.Counters(u"fs0:").Log.size();
  EXPECT_EQ(Report(TableBuilder().BaseBoard(2, 1, 2, {"1.0", "S123"}).EndOfTable(), 1), EFI_SUCCESS);
  const std::vector<std::string> Log = Fw.Counters(u"fs0:").Log;
  const std::vector<std::string> Calls(Log.begin() + (std::ptrdiff_t)Before, Log.end());
  EXPECT_EQ(Calls, (std::vector<std::string>{"Open \\SN.txt", "Close \\", "Open \\PN.txt", "Close \\", // first opens
                                             "Delete \\SN.txt", "Delete \\PN.txt", // the deletes close the files
                                             "Open \\SN.txt", "Open \\SN.txt", "Close \\", // not found, then created
                                             "Open \\PN.txt", "Open \\PN.txt", "Close \\", //
                                             "Write \\SN.txt", "Write \\PN.txt", "Close \\SN.txt", "Close \\PN.txt"}));
  EXPECT_EQ(ReadFile("SN.txt"), "1.0");
  EXPECT_EQ(ReadFile("PN.txt"), "S123");
}

enum class Fault {
  NullDir,
  EmptyDir,
  NoPoolForPath,
  NoPoolAtAll,
  ReadOnlyVolume,
  UnknownDevice,
  Open, // the Nth call of the kind on fs0: fails (N in the row)
  OpenWithoutOldFiles,
  Delete,
  Write,
  Close,
  ReadOnlySn, // the file's read-only attribute
  ReadOnlyPn,
  DirectorySn, // a directory named SN.txt, with a file in it
  EmptyDirectorySn,
};

struct FailureRow {
  int Line;
  Fault What;
  size_t N;
  EFI_STATUS Expected;
  std::string Console; // LF line ends
  std::optional<std::string> Sn, Pn;
};

const std::string OldSn = "OLD-VERSION-1.00-rev-B";
const std::string OldPn = "OLD-SERIAL-0001";
const std::string IsDirectory = "(a directory)";

std::string FailedText(const std::string &What, const std::string &Path) {
  return "Failed to " + What + " the configuration file " + Path + "\n";
}

// Both files hold a previous board's strings. Whatever fails with one file, the other still
// receives its string, and each file holds its new string or is named on the console: never
// a previous board's bytes without a message. The status is the first failure's. Every end
// closes what is open and releases the path strings. LogThreshold 0 hides the report's own
// lines, so the console shows only the failure messages.
TEST_F(ReportTest, EachFileFailsOnItsOwnAndIsNamed) {
  const std::string Sn = "fs0:\\SN.txt", Pn = "fs0:\\PN.txt";
  const std::vector<FailureRow> Rows = {
      // No path for either file: both named by their bare names, both keep their bytes.
      {__LINE__, Fault::NullDir, 0, EFI_NOT_FOUND, OpenFailedText("SN.txt") + OpenFailedText("PN.txt"), OldSn, OldPn},
      {__LINE__, Fault::EmptyDir, 0, EFI_NOT_FOUND, OpenFailedText("SN.txt") + OpenFailedText("PN.txt"), OldSn, OldPn},
      // No pool for the first path only: PN.txt goes on.
      {__LINE__, Fault::NoPoolForPath, 0, EFI_OUT_OF_RESOURCES, OpenFailedText("SN.txt"), OldSn, "S123"},
      // The failure messages need no pool of their own: without them, the run would look clean.
      {__LINE__, Fault::NoPoolAtAll, 0, EFI_OUT_OF_RESOURCES, OpenFailedText("SN.txt") + OpenFailedText("PN.txt"),
       OldSn, OldPn},
      {__LINE__, Fault::ReadOnlyVolume, 0, EFI_WRITE_PROTECTED, OpenFailedText(Sn) + OpenFailedText(Pn), OldSn, OldPn},
      {__LINE__, Fault::UnknownDevice, 0, EFI_DEVICE_ERROR,
       OpenFailedText("fs7:\\SN.txt") + OpenFailedText("fs7:\\PN.txt"), OldSn, OldPn},
      // Each step of each file. An open by shell path tries the file without the create bit
      // first and creates it only when that fails, so the creating opens are the ones that
      // fail alone: without old files the second and fourth opens (first opens of SN and PN),
      // with them the fourth and sixth (second opens, after the deletes).
      {__LINE__, Fault::OpenWithoutOldFiles, 2, EFI_VOLUME_FULL, OpenFailedText(Sn), None, "S123"},
      {__LINE__, Fault::OpenWithoutOldFiles, 4, EFI_VOLUME_FULL, OpenFailedText(Pn), "1.0", None},
      {__LINE__, Fault::Open, 4, EFI_VOLUME_FULL, OpenFailedText(Sn), None, "S123"},
      {__LINE__, Fault::Open, 6, EFI_VOLUME_FULL, OpenFailedText(Pn), "1.0", None},
      // A file that could not be deleted keeps its old bytes: nothing is written over them.
      {__LINE__, Fault::Delete, 1, EFI_WARN_DELETE_FAILURE, FailedText("delete", Sn), OldSn, "S123"},
      {__LINE__, Fault::Delete, 2, EFI_WARN_DELETE_FAILURE, FailedText("delete", Pn), "1.0", OldPn},
      {__LINE__, Fault::Write, 1, EFI_VOLUME_FULL, FailedText("write", Sn), "", "S123"},
      {__LINE__, Fault::Write, 2, EFI_VOLUME_FULL, FailedText("write", Pn), "1.0", ""},
      // The close of a written file is part of the write (the fifth and sixth closes: each of
      // the four opens closes the volume root).
      {__LINE__, Fault::Close, 5, EFI_VOLUME_FULL, FailedText("write", Sn), "1.0", "S123"},
      {__LINE__, Fault::Close, 6, EFI_VOLUME_FULL, FailedText("write", Pn), "1.0", "S123"},
      // The first open of a file whose read-only attribute is set fails with or without the
      // create bit: the file keeps its bytes, and is named.
      {__LINE__, Fault::ReadOnlySn, 0, EFI_ACCESS_DENIED, OpenFailedText(Sn), OldSn, "S123"},
      {__LINE__, Fault::ReadOnlyPn, 0, EFI_ACCESS_DENIED, OpenFailedText(Pn), "1.0", OldPn},
      // A directory in a file's place: open, but not deletable while it holds a file; an
      // empty one is deleted like a file, and the file takes its place.
      {__LINE__, Fault::DirectorySn, 0, EFI_WARN_DELETE_FAILURE, FailedText("delete", Sn), IsDirectory, "S123"},
      {__LINE__, Fault::EmptyDirectorySn, 0, EFI_SUCCESS, "", "1.0", "S123"},
  };
  const auto Holds = [this](const std::string &Name) -> std::optional<std::string> {
    return std::filesystem::is_directory(Root / Name) ? IsDirectory : ReadFile(Name);
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    const size_t IndexBlocks = StartWithOldFiles(OldSn, OldPn);
    sim::FileFaults &Faults = Fw.Faults(u"fs0:");
    Faults.Status = EFI_VOLUME_FULL;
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
      case Fault::ReadOnlyVolume:
        Faults.ReadOnly = true;
        break;
      case Fault::UnknownDevice:
        Fw.SetCurrentDir(u"fs7:\\");
        break;
      case Fault::OpenWithoutOldFiles:
        std::filesystem::remove(Root / "SN.txt");
        std::filesystem::remove(Root / "PN.txt");
        Faults.FailOpenNumber = Row.N;
        break;
      case Fault::Open:
        Faults.FailOpenNumber = Row.N;
        break;
      case Fault::Delete:
        Faults.FailDeleteNumber = Row.N;
        break;
      case Fault::Write:
        Faults.FailWriteNumber = Row.N;
        break;
      case Fault::Close:
        Faults.FailCloseNumber = Row.N;
        break;
      case Fault::ReadOnlySn:
        std::filesystem::permissions(Root / "SN.txt", std::filesystem::perms::owner_read);
        break;
      case Fault::ReadOnlyPn:
        std::filesystem::permissions(Root / "PN.txt", std::filesystem::perms::owner_read);
        break;
      case Fault::DirectorySn:
        std::filesystem::remove(Root / "SN.txt");
        WriteFile("SN.txt/inside.txt", "x");
        break;
      case Fault::EmptyDirectorySn:
        std::filesystem::remove(Root / "SN.txt");
        std::filesystem::create_directory(Root / "SN.txt");
        break;
    }

    EXPECT_EQ(DumpSerialAndPartNumber(), Row.Expected);
    Fw.StopFailingAllocations();
    EXPECT_EQ(Fw.ConOut().Utf8(), CrLf(Row.Console));
    EXPECT_EQ(Holds("SN.txt"), Row.Sn);
    EXPECT_EQ(Holds("PN.txt"), Row.Pn);
    EXPECT_EQ(Fw.OpenFileHandles(), 0u);
    EXPECT_EQ(Fw.LiveBlocks().size(), IndexBlocks) << "the paths are released";
    ReleaseStructureIndex();
  }
}

enum class Answer { Open, Write, Close, WriteThenFailedClose };

struct WarningRow {
  int Line;
  Answer What;
  size_t N;          // the Nth call of the kind on fs0: answers Status
  EFI_STATUS Status; // EFI_SUCCESS with WriteKeeps: a short write
  size_t WriteKeeps;
  EFI_STATUS Expected;
  std::string Console; // LF line ends
  std::string Sn, Pn;
};

// A status without the error bit is success: the file goes on and receives its string, and
// nothing is printed. A write that stores fewer bytes than asked is a write failure, whatever
// its status, and names its file. With old files in place the opens by shell path are: 1 and
// 2 the first opens of SN.txt and PN.txt; 3 and 5 the second opens without the create bit,
// which find no file; 4 and 6 the ones that create them. The closes are 1 to 4 of the volume
// root, 5 of SN.txt, 6 of PN.txt.
TEST_F(ReportTest, AWarningIsSuccessAndAShortWriteIsAFailure) {
  const std::string Sn = "fs0:\\SN.txt", Pn = "fs0:\\PN.txt";
  const EFI_STATUS Warning = EFI_WARN_WRITE_FAILURE;
  const std::vector<WarningRow> Rows = {
      {__LINE__, Answer::Open, 1, Warning, SIZE_MAX, EFI_SUCCESS, "", "1.0", "S123"},
      {__LINE__, Answer::Open, 2, Warning, SIZE_MAX, EFI_SUCCESS, "", "1.0", "S123"},
      {__LINE__, Answer::Open, 4, Warning, SIZE_MAX, EFI_SUCCESS, "", "1.0", "S123"},
      {__LINE__, Answer::Open, 6, Warning, SIZE_MAX, EFI_SUCCESS, "", "1.0", "S123"},
      {__LINE__, Answer::Write, 1, Warning, SIZE_MAX, EFI_SUCCESS, "", "1.0", "S123"},
      {__LINE__, Answer::Write, 2, Warning, SIZE_MAX, EFI_SUCCESS, "", "1.0", "S123"},
      {__LINE__, Answer::Close, 5, Warning, SIZE_MAX, EFI_SUCCESS, "", "1.0", "S123"},
      {__LINE__, Answer::Close, 6, Warning, SIZE_MAX, EFI_SUCCESS, "", "1.0", "S123"},
      // A warning from the write hides no later failure of the close, which is part of it.
      {__LINE__, Answer::WriteThenFailedClose, 1, Warning, SIZE_MAX, EFI_VOLUME_FULL, FailedText("write", Sn), "1.0",
       "S123"},
      {__LINE__, Answer::WriteThenFailedClose, 2, Warning, SIZE_MAX, EFI_VOLUME_FULL, FailedText("write", Pn), "1.0",
       "S123"},
      // Short writes: one byte of "1.0", three of "S123"; with a warning too.
      {__LINE__, Answer::Write, 1, EFI_SUCCESS, 1, EFI_DEVICE_ERROR, FailedText("write", Sn), "1", "S123"},
      {__LINE__, Answer::Write, 2, EFI_SUCCESS, 3, EFI_DEVICE_ERROR, FailedText("write", Pn), "1.0", "S12"},
      {__LINE__, Answer::Write, 2, Warning, 0, EFI_DEVICE_ERROR, FailedText("write", Pn), "1.0", ""},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    const size_t IndexBlocks = StartWithOldFiles(OldSn, OldPn);
    sim::FileFaults &Faults = Fw.Faults(u"fs0:");
    Faults.Status = Row.Status;
    Faults.WriteKeeps = Row.WriteKeeps;
    switch (Row.What) {
      case Answer::Open:
        Faults.FailOpenNumber = Row.N;
        break;
      case Answer::Write:
        Faults.FailWriteNumber = Row.N;
        break;
      case Answer::Close:
        Faults.FailCloseNumber = Row.N;
        break;
      case Answer::WriteThenFailedClose:
        Faults.FailWriteNumber = Row.N;
        Faults.FailCloseNumber = 4 + Row.N;
        Faults.CloseStatus = EFI_VOLUME_FULL;
        break;
    }

    EXPECT_EQ(DumpSerialAndPartNumber(), Row.Expected);
    EXPECT_EQ(Fw.ConOut().Utf8(), CrLf(Row.Console));
    EXPECT_EQ(ReadFile("SN.txt"), Row.Sn);
    EXPECT_EQ(ReadFile("PN.txt"), Row.Pn);
    EXPECT_EQ(Fw.OpenFileHandles(), 0u);
    EXPECT_EQ(Fw.LiveBlocks().size(), IndexBlocks) << "the paths are released";
    ReleaseStructureIndex();
  }
}

// A failed close of a handle that only releases it after an earlier failure adds no message:
// the write of SN.txt fails and so does the close of its handle.
TEST_F(ReportTest, AFailedReleaseAfterAFailureIsNotASecondFailure) {
  UseTable(PlaceTable(Fw, TableBuilder().BaseBoard(2, 1, 2, {"1.0", "S123"}).EndOfTable(), 1, {}, false));
  ASSERT_EQ(ScanStructureTable(TRUE), EFI_SUCCESS);
  LogThreshold = 0;
  Fw.ConOut().Clear();
  sim::FileFaults &Faults = Fw.Faults(u"fs0:");
  Faults.Status = EFI_VOLUME_FULL;
  Faults.FailWriteNumber = 1;
  Faults.FailCloseNumber = 5;
  EXPECT_EQ(DumpSerialAndPartNumber(), EFI_VOLUME_FULL);
  EXPECT_EQ(Fw.ConOut().Utf8(), CrLf(FailedText("write", "fs0:\\SN.txt")));
  EXPECT_EQ(ReadFile("SN.txt"), "");
  EXPECT_EQ(ReadFile("PN.txt"), "S123");
  EXPECT_EQ(Fw.OpenFileHandles(), 0u);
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
