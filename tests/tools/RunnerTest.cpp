// boardid-sim run as a user runs it: corpus dumps, a user's run, bad command lines, no shell, sysfs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

#include "Harness.h"
#include "record/BoardRecord.h"
#include "tests/support/ReportText.h"

namespace fs = std::filesystem;

namespace {

// ---- The console report as the application prints it (CR LF as the console receives it) ----

const std::string NoShellMessage = "InitShellApp: Application not started from Shell\r\n";

std::string ExitLine(uint64_t Status) {
  char Text[64];
  std::snprintf(Text, sizeof Text, "BoardId exited with status 0x%016llX\n", (unsigned long long)Status);
  return Text;
}

// One Base Board structure: its string numbers and, where they resolve, its strings.
struct Board {
  unsigned VersionNumber, SerialNumber;
  std::optional<std::string> Version, Serial;
};

std::string BoardBlock(const Board &B) {
  return support::CrLf(support::BoardText(B.VersionNumber, B.Version, B.SerialNumber, B.Serial));
}

std::string Report(const std::vector<Board> &Boards) {
  std::string Text = support::CrLf(support::ReportStartText());
  if (Boards.empty()) {
    return Text + support::CrLf(support::NotFoundText());
  }
  for (const Board &B : Boards) {
    Text += BoardBlock(B);
  }
  return Text;
}

// What a file ends up holding: the last string that resolved, empty if none did.
std::pair<std::string, std::string> LastStrings(const std::vector<Board> &Boards) {
  std::string Version, Serial;
  for (const Board &B : Boards) {
    if (B.Version) {
      Version = *B.Version;
    }
    if (B.Serial) {
      Serial = *B.Serial;
    }
  }
  return {Version, Serial};
}

// ---- expected.tsv: dmidecode's Version and Serial Number of every Type 2, per dump ----

using DmidecodeValues = std::map<std::string, std::vector<std::pair<std::string, std::string>>>;

DmidecodeValues ReadExpectedTsv(const fs::path &Path) {
  DmidecodeValues Values;
  std::istringstream Lines(ReadFile(Path).value_or(""));
  std::string Line;
  std::getline(Lines, Line); // header
  while (std::getline(Lines, Line)) {
    std::vector<std::string> Fields;
    for (size_t Start = 0;;) {
      size_t Tab = Line.find('\t', Start);
      Fields.push_back(Line.substr(Start, Tab - Start));
      if (Tab == std::string::npos) {
        break;
      }
      Start = Tab + 1;
    }
    if (Fields.size() != 4) {
      continue;
    }
    auto &Rows = Values[Fields[0]];
    if (Fields[1] != "(none)") {
      Rows.emplace_back(Fields[2], Fields[3]);
    }
  }
  return Values;
}

constexpr uint64_t EFI_DEVICE_ERROR_STATUS = 0x8000000000000007ULL;
constexpr uint64_t SMBIOS_NOT_FOUND = 0x8000000000030004ULL;
constexpr uint64_t STATUS_NO_END_OF_TABLE_STATUS = 0x8000000000030005ULL;
const char *const HeaderTooShort = "  Found structure with header length < 4\r\n\r\n";

// ---- A minimal dump for the tests that need one made to measure ----

// A _SM_ entry point at 0, the table at 0x20: one Base Board (Version "1.0", Serial "S123") and
// the End-of-Table structure.
std::string SmallDump() {
  std::string Table = std::string("\x02\x08\x10\x00\x00\x00\x01\x02", 8) + std::string("1.0\0S123\0\0", 10) +
                      std::string("\x7F\x04\x11\x00\x00\x00", 6);
  std::string Dump(0x20, '\0');
  std::memcpy(Dump.data(), "_SM_", 4);
  Dump[5] = 0x1F;
  std::memcpy(&Dump[0x10], "_DMI_", 5);
  Dump[0x16] = (char)Table.size();
  Dump[0x18] = 0x20;
  Dump[0x1C] = 1; // one structure before the End-of-Table structure
  return Dump + Table;
}

std::string Smbios3Dump() {
  std::string Dump(0x20, '\0');
  std::memcpy(Dump.data(), "_SM3_", 5);
  Dump[6] = 0x18;
  Dump[0x0C] = 6;    // maximum size
  Dump[0x10] = 0x20; // table offset
  return Dump + std::string("\x7F\x04\x00\x00\x00\x00", 6);
}

std::string With(std::string Dump, size_t Offset, std::string Bytes) {
  Dump.replace(Offset, Bytes.size(), Bytes);
  return Dump;
}

class RunnerTest : public testing::Test {
protected:
  TempDir Root; // served as fs0:
  TempDir Work; // dumps and other inputs, never served
};

// ---- 1. The corpus: every dump, console, status and files ----

struct CorpusRow {
  int Line;
  const char *File;
  uint64_t Status;
  const char *Fault;   // the application's fault message, printed before the report
  const char *Numbers; // Version/Serial Number string numbers of each Type 2, in table order
  const char *Why;     // where our result differs from dmidecode's, and why
};

const CorpusRow CorpusRows[] = {
    {__LINE__, "asrockrack-x570d4u-3.3.bin", SMBIOS_NOT_FOUND, "", "", "3.x entry point only: no 2.x table to read"},
    {__LINE__, "asus-ux305la-2.8.bin", 0, "", "3/4", ""},
    {__LINE__, "beelink-eq12-3.5.0.bin", SMBIOS_NOT_FOUND, "", "", "3.x entry point only"},
    {__LINE__, "dell-dimension-4400-2.3.bin", 0, "", "3/4", "32-byte entry point"},
    {__LINE__, "dell-latitude-d610-2.3.bin", 0, "", "3/4", ""},
    {__LINE__, "dell-optiplex-gx110-2.3.bin", 0, "", "4/3", "Version is string 4, Serial string 3"},
    {__LINE__, "dell-powerapp-web-110-2.3.bin", 0, "", "3/4", "32-byte entry point"},
    {__LINE__, "dell-poweredge-1300-2.2.bin", 0, "", "", "no Type 2: both files empty"},
    {__LINE__, "dell-poweredge-1655mc-2.3.bin", 0, "", "3/4 3/4", "two Type 2: the files hold the second's strings"},
    {__LINE__, "dell-poweredge-1800-2.3.bin", 0, "", "3/4", ""},
    {__LINE__, "dell-poweredge-8450-2.1.bin", 0, "", "3/4",
     "no End-of-Table, but the walk ends exactly at the table length with the declared count: a clean table"},
    {__LINE__, "dell-poweredge-r630-2.8.bin", 0, "", "3/4", ""},
    {__LINE__, "dell-precision-t7600-2.6.bin", 0, "", "3/4", ""},
    {__LINE__, "dell-precision-workstation-490-2.3.bin", 0, "", "3/4", ""},
    {__LINE__, "dell-xps-13-9365-3.0.0.bin", SMBIOS_NOT_FOUND, "", "", "3.x entry point only"},
    {__LINE__, "gigabyte-ga-ma74gmt-s2-2.4.bin", 0, "", "3/4", ""},
    {__LINE__, "gigabyte-x399-aorus-xtreme-3.1.1.bin", SMBIOS_NOT_FOUND, "", "", "3.x entry point only"},
    {__LINE__, "hp-proliant-bl460c-g1-2.4.bin", 0, "", "", "no Type 2: both files empty"},
    {__LINE__, "hp-proliant-dl580-g5-2.5.bin", 0, "", "", "no Type 2: both files empty"},
    {__LINE__, "ibm-x3950-m2-2.4.bin", 0, "", "0/0 0/0 0/0 0/0 0/0 0/0",
     "string numbers 0: dmidecode says Not Specified, we show no string and the files stay empty"},
    {__LINE__, "lenovo-thinkpad-t480-3.0.0.bin", SMBIOS_NOT_FOUND, "", "", "3.x entry point only"},
    {__LINE__, "lenovo-thinkpad-t490-3.1.1.bin", SMBIOS_NOT_FOUND, "", "", "3.x entry point only"},
    {__LINE__, "lenovo-thinkpad-t61p-2.4.bin", 0, "", "3/4", ""},
    {__LINE__, "lenovo-thinkpad-w510-2.6.bin", 0, "", "3/4", ""},
    {__LINE__, "microsoft-hyperv-gen1-2.3.bin", EFI_DEVICE_ERROR_STATUS, HeaderTooShort, "3/4",
     "the 6th header (table offset 0x1DE) has Type 0 and Length 0 but Handle 5: a short header, not a zero "
     "block; dmidecode stops there too, and the Type 2 before it is reported"},
    {__LINE__, "microsoft-surface-laptop-3-3.2.bin", SMBIOS_NOT_FOUND, "", "", "3.x entry point only"},
    {__LINE__, "msi-ms-7816-2.8.bin", 0, "", "3/4", ""},
    {__LINE__, "parallels-virtual-platform-2.3.bin", 0, "", "", "no Type 2: both files empty"},
    {__LINE__, "qemu-kvm-2.4.bin", 0, "", "", "no Type 2: both files empty"},
    {__LINE__, "supermicro-h8qg6-2.6.bin", 0, "", "3/4", ""},
    {__LINE__, "supermicro-sys-1027r-wrf-2.7.bin", 0, "", "3/4", ""},
    {__LINE__, "synology-rs3614xsp-2.7.bin", 0, "", "3/4", ""},
    {__LINE__, "thomas-krenn-supermicro-x9dbl-2.7.bin", 0, "", "3/4", ""},
    {__LINE__, "toshiba-satellite-pro-l70-a-2.7.bin", 0, "", "3/4", ""},
    {__LINE__, "vmware-virtual-platform-2.31.bin", 0, "", "3/4", ""},
    {__LINE__, "vmware-virtual-platform-2.7.bin", 0, "", "3/4", ""},
};

std::vector<std::pair<unsigned, unsigned>> ParseNumbers(const std::string &Text) {
  std::vector<std::pair<unsigned, unsigned>> Numbers;
  std::istringstream Words(Text);
  std::string Word;
  while (Words >> Word) {
    unsigned Version = 0, Serial = 0;
    std::sscanf(Word.c_str(), "%u/%u", &Version, &Serial);
    Numbers.emplace_back(Version, Serial);
  }
  return Numbers;
}

// A run over a dump whose boards dmidecode decoded: the console is the fault line (if any) and
// one block per board, the status line and exit code follow Status, and the two files hold the
// last strings that resolved. Numbers gives each board's "version/serial" string numbers;
// dmidecode's values stand for the strings where the number is not 0.
void ExpectBoardRun(const RunResult &Run, const fs::path &Root, const std::string &Fault, uint64_t Status,
                    const std::string &NumberText, const std::vector<std::pair<std::string, std::string>> &Values) {
  const auto Numbers = ParseNumbers(NumberText);
  ASSERT_EQ(Numbers.size(), Values.size());
  std::vector<Board> Boards;
  for (size_t I = 0; I < Numbers.size(); I++) {
    Board B{Numbers[I].first, Numbers[I].second, Values[I].first, Values[I].second};
    if (B.VersionNumber == 0) {
      EXPECT_EQ(*B.Version, "Not Specified");
      B.Version.reset();
    }
    if (B.SerialNumber == 0) {
      EXPECT_EQ(*B.Serial, "Not Specified");
      B.Serial.reset();
    }
    Boards.push_back(B);
  }
  auto [Version, Serial] = LastStrings(Boards);
  EXPECT_EQ(Run.Out, Fault + Report(Boards));
  EXPECT_EQ(Run.Err, Status ? ExitLine(Status) : "");
  EXPECT_EQ(Run.ExitCode, Status ? 1 : 0);
  std::map<std::string, std::string> Files = {{"SN.txt", Version}, {"PN.txt", Serial}};
  EXPECT_EQ(FilesUnder(Root), Files);
}

TEST_F(RunnerTest, EveryCorpusDumpGivesTheExpectedConsoleStatusAndFiles) {
  fs::path Corpus = CorpusDir();
  ASSERT_TRUE(fs::is_directory(Corpus)) << "no SMBIOS corpus at " << Corpus << " (BOARDID_CORPUS)";
  DmidecodeValues Dmidecode = ReadExpectedTsv(Corpus / "expected.tsv");

  // The table must keep up with the corpus: a dump without a row would go untested.
  std::set<std::string> Dumps, Rows;
  for (const auto &Entry : fs::directory_iterator(Corpus)) {
    if (Entry.path().extension() == ".bin") {
      Dumps.insert(Entry.path().filename().string());
    }
  }
  for (const CorpusRow &Row : CorpusRows) {
    Rows.insert(Row.File);
  }
  EXPECT_EQ(Dumps, Rows);

  for (const CorpusRow &Row : CorpusRows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line << ": " << Row.File << " " << Row.Why);
    TempDir Out;
    RunResult Run = RunRunner({"--dump", (Corpus / Row.File).string(), "--root", Out.Path().string()}, Work.Path());
    ASSERT_FALSE(Run.TimedOut);
    // The console against the dump's reviewed transcript, kept as data rather than rebuilt from
    // the report's texts: a mistake made both in the report and in ReportText shows here.
    const fs::path Transcript = Corpus / (fs::path(Row.File).stem().string() + ".console.txt");
    const std::optional<std::string> Reviewed = support::ReadFile(Transcript);
    ASSERT_TRUE(Reviewed.has_value()) << "no transcript " << Transcript;
    EXPECT_EQ(Run.Out, support::CrLf(*Reviewed));

    if (Row.Status == SMBIOS_NOT_FOUND) {
      EXPECT_EQ(Run.Out, "");
      EXPECT_EQ(Run.Err, ExitLine(Row.Status));
      EXPECT_EQ(Run.ExitCode, 1);
      EXPECT_TRUE(FilesUnder(Out.Path()).empty());
      continue;
    }

    ASSERT_TRUE(Dmidecode.count(Row.File)) << "no row in expected.tsv";
    ExpectBoardRun(Run, Out.Path(), Row.Fault, Row.Status, Row.Numbers, Dmidecode[Row.File]);
  }
}

// ---- 1b. --shell2: BoardIdStick under a UEFI Shell 2.x ----

// The dumps that have only a 3.x entry point, read through the 2.x entry point that BoardIdStick
// gives the application: the status, the fault message and the Type 2 string numbers.
struct Shell2Row {
  uint64_t Status;
  const char *Fault;
  const char *Numbers;
};

const char *const NoEndOfTable = "  End-of-Table structure not found.  Found block of zero memory where End-of-Table "
                                 "structure type 127 was expected\r\n";

const std::map<std::string, Shell2Row> Shell2Rows = {
    {"asrockrack-x570d4u-3.3.bin", {0, "", "3/4"}},
    // 4291 table bytes of a maximum of 5809, no End-of-Table structure: served followed by zeros,
    // so the bridge describes it up to the maximum size and the application finds the zero block.
    {"beelink-eq12-3.5.0.bin", {STATUS_NO_END_OF_TABLE_STATUS, NoEndOfTable, "3/4"}},
    {"dell-xps-13-9365-3.0.0.bin", {0, "", "3/4"}},
    {"gigabyte-x399-aorus-xtreme-3.1.1.bin", {0, "", "3/4"}},
    {"lenovo-thinkpad-t480-3.0.0.bin", {0, "", "3/4"}},
    {"lenovo-thinkpad-t490-3.1.1.bin", {0, "", "3/4"}},
    {"microsoft-surface-laptop-3-3.2.bin", {0, "", "0/3"}},
};

TEST_F(RunnerTest, Shell2ReadsTheThreeXOnlyDumpsAndRunsTheOthersAsBefore) {
  fs::path Corpus = CorpusDir();
  ASSERT_TRUE(fs::is_directory(Corpus)) << "no SMBIOS corpus at " << Corpus << " (BOARDID_CORPUS)";
  DmidecodeValues Dmidecode = ReadExpectedTsv(Corpus / "expected.tsv");
  for (const CorpusRow &Row : CorpusRows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line << ": " << Row.File);
    TempDir Plain, Shell2;
    const std::string Dump = (Corpus / Row.File).string();
    RunResult Before = RunRunner({"--dump", Dump, "--root", Plain.Path().string()}, Work.Path());
    RunResult After = RunRunner({"--shell2", "--dump", Dump, "--root", Shell2.Path().string()}, Work.Path());
    ASSERT_FALSE(Before.TimedOut || After.TimedOut);

    const auto Found = Shell2Rows.find(Row.File);
    EXPECT_EQ(Found != Shell2Rows.end(), Row.Status == SMBIOS_NOT_FOUND) << "3.x-only dumps have a row";
    if (Found == Shell2Rows.end()) {
      EXPECT_EQ(After.Out, Before.Out);
      EXPECT_EQ(After.Err, Before.Err);
      EXPECT_EQ(After.ExitCode, Before.ExitCode);
      EXPECT_EQ(FilesUnder(Shell2.Path()), FilesUnder(Plain.Path()));
      continue;
    }
    const Shell2Row &Expected = Found->second;
    ExpectBoardRun(After, Shell2.Path(), Expected.Fault, Expected.Status, Expected.Numbers, Dmidecode[Row.File]);
  }
}

// ---- 1c. --boot: the stick started by a boot manager ----

// The record's lines, the result and the exit status: 0 for PASS, 1 for FAIL; --stay keeps the
// board up; the record grows by one line a run.
TEST_F(RunnerTest, BootRunsTheStickAndKeepsTheRecord) {
  WriteFile(Work.Path() / "board.bin", SmallDump());
  const std::string Board = (Work.Path() / "board.bin").string(), Stick = Root.Path().string();
  struct Row {
    int Line;
    std::vector<std::string> Extra;
    bool ReadOnlySn; // a previous board's SN.txt that cannot be replaced
    int ExitCode;
    std::string Result, Ending;
  } Rows[] = {
      {__LINE__, {}, false, 0, "PASS\t0x0\t1.0\tS123\t-\tuuid", "Powering off\r\n"},
      // A key keeps the board in its firmware; the runner's has no setup to restart into, so it
      // holds, and powers off at the hold's end.
      {__LINE__,
       {"--stay"},
       false,
       0,
       "PASS\t0x0\t1.0\tS123\t-\trepeat",
       "A key was pressed: the board stays in its firmware\r\nHolding here: press a key to power off\r\n"
       "Powering off\r\n"},
      // A previous board's string is never recorded as this board's.
      {__LINE__, {}, true, 1, "FAIL\t0x0\t-\tS123\t-\tunwritten", "Powering off\r\n"},
  };
  size_t Lines = 1; // the header
  for (const Row &R : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << R.Line);
    if (R.ReadOnlySn) {
      WriteFile(Root.Path() / "SN.txt", "OLD-VER");
      fs::permissions(Root.Path() / "SN.txt", fs::perms::owner_read);
    }
    std::vector<std::string> Args = {"--boot", "--dump", Board, "--root", Stick};
    Args.insert(Args.end(), R.Extra.begin(), R.Extra.end());
    RunResult Run = RunRunner(Args, Work.Path());
    fs::permissions(Root.Path() / "SN.txt", fs::perms::owner_all);
    ASSERT_FALSE(Run.TimedOut);
    EXPECT_EQ(Run.ExitCode, R.ExitCode);
    EXPECT_NE(Run.Out.find(R.ExitCode == 0 ? "BOARDID RESULT PASS 0x0\r\n" : "BOARDID RESULT FAIL 0x0\r\n"),
              std::string::npos);
    EXPECT_TRUE(Run.Out.size() >= R.Ending.size() &&
                Run.Out.compare(Run.Out.size() - R.Ending.size(), R.Ending.size(), R.Ending) == 0)
        << Run.Out;
    const std::string Record = ReadFile(Root.Path() / "BOARDS.TSV").value_or("");
    ASSERT_EQ((size_t)std::count(Record.begin(), Record.end(), '\n'), ++Lines);
    const size_t Last = Record.rfind('\n', Record.size() - 2) + 1;
    // The runner's board keeps the host's clock in UTC: YYYY-MM-DDTHH:MM:SS+00:00; the line
    // ends in its checksum.
    EXPECT_EQ(Record.substr(Last + 19, 6), "+00:00");
    EXPECT_EQ(Record.substr(Last + 25, Record.size() - Last - 25 - RECORD_CRC_DIGITS - 2), "\t" + R.Result);
    EXPECT_EQ(Record[Last + 10], 'T');
  }
}

// --type answers the board's question for its label: the text and Enter, typed on its keyboard.
TEST_F(RunnerTest, TypeAnswersTheBoardsQuestionForItsLabel) {
  WriteFile(Work.Path() / "board.bin", SmallDump());
  WriteFile(Root.Path() / "BOARDID.CFG", "label = serial\nlabel-seconds = 1\ncountdown = 0\n");
  const struct {
    int Line;
    std::vector<std::string> Extra;
    int ExitCode;
    std::string Said, Check;
  } Rows[] = {
      {__LINE__, {"--type", "S123"}, 0, "then Enter: S123\r\n", "uuid"},
      {__LINE__, {"--type= S1x\b23 "}, 0, "S1x\b \b23 \r\n", "uuid"},
      {__LINE__, {"--type", "S124"}, 1, "Label    'S124'\r\nSerial   'S123'\r\n", "label"},
      {__LINE__, {}, 1, "No label scanned within 1 second\r\n", "label"},
  };
  for (const auto &R : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << R.Line);
    fs::remove(Root.Path() / "BOARDS.TSV");
    std::vector<std::string> Args = {"--boot", "--dump", (Work.Path() / "board.bin").string(), "--root",
                                     Root.Path().string()};
    Args.insert(Args.end(), R.Extra.begin(), R.Extra.end());
    const RunResult Run = RunRunner(Args, Work.Path());
    ASSERT_FALSE(Run.TimedOut);
    EXPECT_EQ(Run.ExitCode, R.ExitCode);
    EXPECT_NE(Run.Out.find(R.Said), std::string::npos) << Run.Out;
    const std::string Record = ReadFile(Root.Path() / "BOARDS.TSV").value_or("");
    EXPECT_NE(Record.find("\t1.0\tS123\t-\t" + R.Check + "\t"), std::string::npos) << Record;
  }
}

// Every dump of the corpus booted from the stick: the verdict and check that the line's rules give
// the board its firmware shipped with. A rule that moves a real board's verdict shows here.
TEST_F(RunnerTest, EveryCorpusDumpGetsItsVerdictAtTheLine) {
  const fs::path Corpus = CorpusDir();
  ASSERT_TRUE(fs::is_directory(Corpus)) << "no SMBIOS corpus at " << Corpus << " (BOARDID_CORPUS)";
  const struct {
    int Line;
    std::string File, Result, Check;
  } Rows[] = {
      {__LINE__, "asrockrack-x570d4u-3.3.bin", "FAIL", "unprogrammed"},
      {__LINE__, "asus-ux305la-2.8.bin", "FAIL", "placeholder"},
      {__LINE__, "beelink-eq12-3.5.0.bin", "FAIL", "run"},
      {__LINE__, "dell-dimension-4400-2.3.bin", "PASS", "ok"},
      {__LINE__, "dell-latitude-d610-2.3.bin", "FAIL", "unprogrammed"},
      {__LINE__, "dell-optiplex-gx110-2.3.bin", "FAIL", "unprogrammed"},
      {__LINE__, "dell-powerapp-web-110-2.3.bin", "PASS", "ok"},
      {__LINE__, "dell-poweredge-1300-2.2.bin", "FAIL", "unprogrammed"},
      {__LINE__, "dell-poweredge-1655mc-2.3.bin", "FAIL", "unprogrammed"},
      {__LINE__, "dell-poweredge-1800-2.3.bin", "PASS", "ok"},
      {__LINE__, "dell-poweredge-8450-2.1.bin", "FAIL", "placeholder"},
      {__LINE__, "dell-poweredge-r630-2.8.bin", "PASS", "ok"},
      {__LINE__, "dell-precision-t7600-2.6.bin", "FAIL", "unprogrammed"},
      {__LINE__, "dell-precision-workstation-490-2.3.bin", "PASS", "ok"},
      {__LINE__, "dell-xps-13-9365-3.0.0.bin", "PASS", "ok"},
      {__LINE__, "gigabyte-ga-ma74gmt-s2-2.4.bin", "FAIL", "unprogrammed"},
      {__LINE__, "gigabyte-x399-aorus-xtreme-3.1.1.bin", "FAIL", "placeholder"},
      {__LINE__, "hp-proliant-bl460c-g1-2.4.bin", "FAIL", "unprogrammed"},
      {__LINE__, "hp-proliant-dl580-g5-2.5.bin", "FAIL", "unprogrammed"},
      {__LINE__, "ibm-x3950-m2-2.4.bin", "FAIL", "unprogrammed"},
      {__LINE__, "lenovo-thinkpad-t480-3.0.0.bin", "PASS", "ok"},
      {__LINE__, "lenovo-thinkpad-t490-3.1.1.bin", "PASS", "ok"},
      {__LINE__, "lenovo-thinkpad-t61p-2.4.bin", "FAIL", "placeholder"},
      {__LINE__, "lenovo-thinkpad-w510-2.6.bin", "FAIL", "placeholder"},
      {__LINE__, "microsoft-hyperv-gen1-2.3.bin", "FAIL", "run"},
      {__LINE__, "microsoft-surface-laptop-3-3.2.bin", "FAIL", "unprogrammed"},
      {__LINE__, "msi-ms-7816-2.8.bin", "FAIL", "placeholder"},
      {__LINE__, "parallels-virtual-platform-2.3.bin", "FAIL", "unprogrammed"},
      {__LINE__, "qemu-kvm-2.4.bin", "FAIL", "unprogrammed"},
      {__LINE__, "supermicro-h8qg6-2.6.bin", "FAIL", "placeholder"},
      {__LINE__, "supermicro-sys-1027r-wrf-2.7.bin", "FAIL", "placeholder"},
      {__LINE__, "synology-rs3614xsp-2.7.bin", "FAIL", "placeholder"},
      {__LINE__, "thomas-krenn-supermicro-x9dbl-2.7.bin", "FAIL", "placeholder"},
      {__LINE__, "toshiba-satellite-pro-l70-a-2.7.bin", "FAIL", "placeholder"},
      {__LINE__, "vmware-virtual-platform-2.31.bin", "FAIL", "placeholder"},
      {__LINE__, "vmware-virtual-platform-2.7.bin", "FAIL", "placeholder"},
  };
  EXPECT_EQ(std::size(Rows), std::size(CorpusRows)) << "a dump without a verdict";
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line << ": " << Row.File);
    TempDir Stick;
    WriteFile(Stick.Path() / "BOARDID.CFG", "countdown = 0\n");
    const RunResult Run =
        RunRunner({"--boot", "--dump", (Corpus / Row.File).string(), "--root", Stick.Path().string()}, Work.Path());
    ASSERT_FALSE(Run.TimedOut);
    EXPECT_EQ(Run.ExitCode, Row.Result == "PASS" ? 0 : 1) << Run.Out;
    const std::string Record = ReadFile(Stick.Path() / "BOARDS.TSV").value_or("");
    const size_t Last = Record.rfind('\n', Record.size() - 2) + 1;
    std::vector<std::string> Fields(1);
    for (const char Char : Record.substr(Last, Record.size() - Last - 1)) {
      if (Char == '\t') {
        Fields.emplace_back();
      } else {
        Fields.back() += Char;
      }
    }
    ASSERT_EQ(Fields.size(), (size_t)RECORD_COLUMN_COUNT) << Record;
    EXPECT_EQ(Fields[RecordResult] + " " + Fields[RecordCheck], Row.Result + " " + Row.Check);
  }
}

// ---- 2. A user's run: the current directory as the root, and --cwd ----

TEST_F(RunnerTest, UserRunWritesTheFilesIntoTheCurrentDirectory) {
  // As typed at a prompt: no --root, so the runner serves the directory it was started in, where
  // an older and longer SN.txt is replaced.
  WriteFile(Work.Path() / "board.bin", SmallDump());
  WriteFile(Root.Path() / "SN.txt", std::string(100, 'x'));
  RunResult Run = RunRunner({"--dump", (Work.Path() / "board.bin").string()}, Root.Path());
  ASSERT_FALSE(Run.TimedOut);

  EXPECT_EQ(Run.Out, Report({{1, 2, "1.0", "S123"}}));
  EXPECT_EQ(Run.Err, "");
  EXPECT_EQ(Run.ExitCode, 0);
  std::map<std::string, std::string> Files = {{"SN.txt", "1.0"}, {"PN.txt", "S123"}};
  EXPECT_EQ(FilesUnder(Root.Path()), Files);
}

TEST_F(RunnerTest, CwdPutsTheFilesIntoThatDirectory) {
  struct Row {
    int Line;
    const char *Cwd;
    const char *Dir; // where the files must land, relative to the root
  };
  const Row Rows[] = {
      {__LINE__, "fs0:\\tools", "tools/"},
      {__LINE__, "FS0:\\tools\\deeper\\", "tools/deeper/"},
      {__LINE__, "tools/deeper", "tools/deeper/"},
      {__LINE__, "fs0:", ""},
  };
  WriteFile(Work.Path() / "board.bin", SmallDump());
  for (const Row &R : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << R.Line);
    TempDir Served;
    fs::create_directories(Served.Path() / "tools" / "deeper");
    RunResult Run =
        RunRunner({"--dump", (Work.Path() / "board.bin").string(), "--root", Served.Path().string(), "--cwd", R.Cwd},
                  Work.Path());
    ASSERT_FALSE(Run.TimedOut);
    EXPECT_EQ(Run.ExitCode, 0) << Run.Err;
    std::map<std::string, std::string> Files = {{std::string(R.Dir) + "SN.txt", "1.0"},
                                                {std::string(R.Dir) + "PN.txt", "S123"}};
    EXPECT_EQ(FilesUnder(Served.Path()), Files);
  }
}

// ---- 3. Bad command lines and bad dumps: exit 2, one line naming the problem, nothing written ----

TEST_F(RunnerTest, BadCommandLineOrDumpStopsBeforeTheApplicationRuns) {
  struct Row {
    int Line;
    std::vector<std::string> Args; // "{root}" and "{work}" stand for the two directories
    std::string Dump;              // written to {work}/d.bin first, unless empty
    const char *Message;
  };
  const std::string Dump = SmallDump();
  const Row Rows[] = {
      {__LINE__, {"--verbose"}, "", "unknown option '--verbose'"},
      {__LINE__, {"stray"}, "", "unexpected argument 'stray'"},
      {__LINE__, {"--dump"}, "", "option '--dump' needs a value"},
      {__LINE__, {"--dump", "{work}/d.bin", "--sysfs", "{work}"}, Dump, "only one of --dump and --sysfs"},
      {__LINE__, {"--dump", "{work}/d.bin", "--dump", "{work}/d.bin"}, Dump, "only one of --dump and --sysfs"},
      {__LINE__, {"--efidebug", "12x"}, "", "--efidebug needs a number"},
      {__LINE__, {"--efidebug=0x"}, "", "--efidebug needs a number"},
      {__LINE__, {"--efidebug", "0x10000000000000000"}, "", "--efidebug needs a number"},
      {__LINE__, {"--color=sometimes"}, "", "--color needs always, never or auto"},
      {__LINE__, {"--shell2", "--no-shell"}, "", "--no-shell, --shell2 and --boot each choose how the image starts"},
      {__LINE__, {"--boot", "--shell2"}, "", "--no-shell, --shell2 and --boot each choose how the image starts"},
      {__LINE__, {"--stay"}, "", "--stay presses a key during the countdown of --boot; it needs --boot"},
      {__LINE__,
       {"--type", "S123"},
       "",
       "--type answers the board's question for its label under --boot; it needs --boot"},
      {__LINE__, {"--boot", "--cwd", "fs0:\\sub"}, "", "--boot runs in the root of the stick"},
      {__LINE__, {"--shell2=yes"}, "", "option '--shell2' takes no value"},
      {__LINE__, {"--root", "{work}/missing"}, "", "is not a directory"},
      {__LINE__, {"--cwd", "fs0:\\missing"}, "", "no directory"},
      {__LINE__, {"--cwd", "..\\elsewhere"}, "", "'..' is not allowed"},
      {__LINE__, {"--cwd", "fs1:\\"}, "", "only the volume fs0: is served"},
      {__LINE__, {"--dump", "{work}/none.bin"}, "", "cannot read"},
      {__LINE__, {"--dump", "{work}"}, "", "cannot read"},
      {__LINE__, {"--dump", "{work}/d.bin"}, "_SM", "too short for an SMBIOS entry point"},
      {__LINE__, {"--dump", "{work}/d.bin"}, Dump.substr(0, 20), "too short for its _SM_ entry point"},
      {__LINE__, {"--dump", "{work}/d.bin"}, With(Dump, 0, "_XM_"), "does not start with an SMBIOS entry point anchor"},
      {__LINE__, {"--dump", "{work}/d.bin"}, With(Dump, 5, "\x10"), "entry point length 16 is not between 30 and 32"},
      {__LINE__,
       {"--dump", "{work}/d.bin"},
       With(Dump, 0x16, std::string(1, (char)(Dump.size() - 0x20 + 1))),
       "runs past its end"},
      {__LINE__, {"--dump", "{work}/d.bin"}, With(Dump, 0x18, "\xF0"), "lies beyond its end"},
      {__LINE__, {"--dump", "{work}/d.bin"}, With(Dump, 0x16, std::string(1, '\0')), "empty structure table"},
      {__LINE__,
       {"--dump", "{work}/d.bin"},
       With(Smbios3Dump(), 6, "\x10"),
       "entry point length 16 is not between 24 and 32"},
      {__LINE__, {"--dump", "{work}/d.bin"}, With(Smbios3Dump(), 0x14, "\x01"), "lies beyond its end"},
      {__LINE__, {"--sysfs", "{work}"}, "", "cannot read"},
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << R.Line);
    TempDir Served, Inputs;
    if (!R.Dump.empty()) {
      WriteFile(Inputs.Path() / "d.bin", R.Dump);
    }
    std::vector<std::string> Args = {"--root", Served.Path().string()};
    for (std::string Arg : R.Args) {
      for (auto [Name, Dir] : {std::pair{"{root}", &Served}, std::pair{"{work}", &Inputs}}) {
        if (size_t At = Arg.find(Name); At != std::string::npos) {
          Arg.replace(At, 6, Dir->Path().string());
        }
      }
      Args.push_back(Arg);
    }
    RunResult Run = RunRunner(Args, Inputs.Path());
    ASSERT_FALSE(Run.TimedOut);
    EXPECT_EQ(Run.ExitCode, 2);
    EXPECT_EQ(Run.Out, "");
    EXPECT_EQ(Run.Err.rfind("boardid-sim: ", 0), 0u) << Run.Err;
    EXPECT_NE(Run.Err.find(R.Message), std::string::npos) << Run.Err;
    EXPECT_EQ(std::count(Run.Err.begin(), Run.Err.end(), '\n'), 1) << Run.Err;
    EXPECT_TRUE(FilesUnder(Served.Path()).empty());
  }
}

// ---- 4. No shell, and the debug mask that decides whether its message shows ----

TEST_F(RunnerTest, NoShellEndsTheImageWithTheBindingStatus) {
  // HandleProtocol answers EFI_UNSUPPORTED for a protocol the image handle lacks, and the image
  // ends with that status. The message is an error (mask 0x80000000): "EFIDebug" decides.
  constexpr uint64_t Unsupported = 0x8000000000000003ULL;
  struct Row {
    int Line;
    std::vector<std::string> Extra;
    std::string Err;
  };
  const Row Rows[] = {
      {__LINE__, {}, NoShellMessage + ExitLine(Unsupported)},
      {__LINE__, {"--efidebug", "0"}, ExitLine(Unsupported)},
      {__LINE__, {"--efidebug", "0x80000000"}, NoShellMessage + ExitLine(Unsupported)},
      {__LINE__, {"--efidebug", "0xFFFFFFFF7FFFFFBF"}, ExitLine(Unsupported)},
  };
  WriteFile(Work.Path() / "board.bin", SmallDump());
  for (const Row &R : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << R.Line);
    std::vector<std::string> Args = {"--dump", (Work.Path() / "board.bin").string(), "--root", Root.Path().string(),
                                     "--no-shell"};
    Args.insert(Args.end(), R.Extra.begin(), R.Extra.end());
    RunResult Run = RunRunner(Args, Work.Path());
    ASSERT_FALSE(Run.TimedOut);
    EXPECT_EQ(Run.Out, "");
    EXPECT_EQ(Run.Err, R.Err);
    EXPECT_EQ(Run.ExitCode, 1);
    EXPECT_TRUE(FilesUnder(Root.Path()).empty());
  }
}

// ---- 5. --sysfs: the same tables from a directory give the same run as the dump ----

TEST_F(RunnerTest, SysfsDirectoryRunsLikeTheDumpItWasMadeFrom) {
  fs::path Corpus = CorpusDir();
  ASSERT_TRUE(fs::is_directory(Corpus)) << "no SMBIOS corpus at " << Corpus << " (BOARDID_CORPUS)";
  struct Row {
    int Line;
    const char *File;
    size_t EntryPointLength, AddressOffset;
  };
  const Row Rows[] = {
      {__LINE__, "asus-ux305la-2.8.bin", 0x1F, 0x18},
      {__LINE__, "microsoft-hyperv-gen1-2.3.bin", 0x1F, 0x18},
      {__LINE__, "lenovo-thinkpad-t480-3.0.0.bin", 0x18, 0x10},
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << R.Line << ": " << R.File);
    std::string Dump = ReadFile(Corpus / R.File).value_or("");
    // As the kernel shows them: the entry point alone, holding the table's physical address
    // (here 0x000F0020, a typical BIOS area address), and the table alone.
    TempDir Sysfs, FromDump, FromSysfs;
    WriteFile(Sysfs.Path() / "smbios_entry_point",
              With(Dump.substr(0, R.EntryPointLength), R.AddressOffset, std::string("\x20\x00\x0F", 3)));
    WriteFile(Sysfs.Path() / "DMI", Dump.substr(0x20));

    RunResult Expected =
        RunRunner({"--dump", (Corpus / R.File).string(), "--root", FromDump.Path().string()}, Work.Path());
    RunResult Run = RunRunner({"--sysfs", Sysfs.Path().string(), "--root", FromSysfs.Path().string()}, Work.Path());
    ASSERT_FALSE(Expected.TimedOut || Run.TimedOut);
    EXPECT_NE(Expected.ExitCode, 2) << Expected.Err;
    EXPECT_EQ(Run.Out, Expected.Out);
    EXPECT_EQ(Run.Err, Expected.Err);
    EXPECT_EQ(Run.ExitCode, Expected.ExitCode);
    EXPECT_EQ(FilesUnder(FromSysfs.Path()), FilesUnder(FromDump.Path()));
  }
}

// ---- Colours: only when asked, and the terminal is reset before the runner's own line ----

TEST_F(RunnerTest, ColorAlwaysShowsTheErrorAttributeAndResets) {
  WriteFile(Work.Path() / "board.bin", SmallDump());
  struct Row {
    int Line;
    const char *Color;
    bool Escapes;
  };
  const Row Rows[] = {
      {__LINE__, "--color=always", true}, {__LINE__, "--color=never", false}, {__LINE__, "--color=auto", false}};
  for (const Row &R : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << R.Line);
    RunResult Run = RunRunner(
        {"--dump", (Work.Path() / "board.bin").string(), "--root", Root.Path().string(), "--no-shell", R.Color},
        Work.Path());
    ASSERT_FALSE(Run.TimedOut);
    if (!R.Escapes) {
      EXPECT_EQ(Run.Err, NoShellMessage + ExitLine(0x8000000000000003ULL));
      continue;
    }
    // ESC[0;<colour>m message ESC[0m, then the runner's line in the terminal's own colours.
    size_t Text = Run.Err.find(NoShellMessage);
    ASSERT_NE(Text, std::string::npos) << Run.Err;
    EXPECT_EQ(Run.Err.rfind("\x1b[0;", 0), 0u) << Run.Err;
    EXPECT_EQ(Run.Err.substr(Text + NoShellMessage.size()), "\x1b[0m" + ExitLine(0x8000000000000003ULL));
  }
}

} // namespace
