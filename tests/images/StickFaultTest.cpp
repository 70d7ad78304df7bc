// Boot runs of the stick with one firmware call failing at a time: the run always ends, the
// record never claims what the files do not hold, and each of its lines is whole or marked torn.
#include <string>
#include <vector>

#include "tests/bridge/BridgeFixture.h"

namespace {

// What the firmware is made to fail.
enum class Point { Allocation, Open, Delete, Write, ShortWrite, Close, SetInfo, Flush };

// The fields of a record line.
std::vector<std::string> Fields(const std::string &Line) {
  std::vector<std::string> Out(1);
  for (char Char : Line) {
    if (Char == '\t') {
      Out.emplace_back();
    } else {
      Out.back() += Char;
    }
  }
  return Out;
}

class StickFaultTest : public BridgeTest {
protected:
  void SetUp() override {
    BridgeTest::SetUp();
    PlaceTable(Fw, TableBuilder().BaseBoard(2, 1, 2, {"2.0", "S456"}).EndOfTable(), 2);
  }

  // A previous board's files, then a boot run with the Nth call of What failing.
  void RunWithFault(Point What, size_t N) {
    std::filesystem::remove(Root / "BOARDS.TSV");
    WriteFile("SN.txt", "OLD-SN");
    WriteFile("PN.txt", "OLD-PN");
    sim::FileFaults &Faults = Fw.Faults(u"fs0:");
    Faults = sim::FileFaults{};
    switch (What) {
      case Point::Allocation:
        Fw.FailAllocationNumber(N);
        break;
      case Point::Open:
        Faults.FailOpenNumber = N;
        break;
      case Point::Delete:
        Faults.FailDeleteNumber = N;
        break;
      case Point::Write:
        Faults.FailWriteNumber = N;
        break;
      case Point::ShortWrite:
        Faults.FailWriteNumber = N;
        Faults.Status = EFI_SUCCESS;
        Faults.WriteKeeps = 3;
        break;
      case Point::Close:
        Faults.FailCloseNumber = N;
        break;
      case Point::SetInfo:
        Faults.FailSetInfoNumber = N;
        break;
      case Point::Flush:
        Faults.FailFlushNumber = N;
        break;
    }
    Fw.ConOut().Clear();
    Fw.StdErr().Clear();
    Status = RunStick(Starter::BootManager);
    Fw.StopFailingAllocations();
    Faults = sim::FileFaults{};
  }

  EFI_STATUS Status = EFI_SUCCESS;
};

TEST_F(StickFaultTest, TheRecordNeverClaimsWhatTheFilesDoNotHold) {
  // How many calls of each kind a clean run makes: each is failed in turn, and one more.
  RunWithFault(Point::Allocation, 0);
  ASSERT_EQ(Status, EFI_SUCCESS);
  const sim::FileCounters Clean = Fw.Counters(u"fs0:");
  const size_t Allocations = Fw.Allocations();
  const struct {
    Point What;
    size_t Calls;
  } Points[] = {{Point::Allocation, Allocations}, {Point::Open, Clean.Opens},        {Point::Delete, Clean.Deletes},
                {Point::Write, Clean.Writes},     {Point::ShortWrite, Clean.Writes}, {Point::Close, Clean.Closes},
                {Point::SetInfo, Clean.SetInfos}, {Point::Flush, Clean.Flushes}};
  size_t Runs = 0, Passes = 0;
  for (const auto &P : Points) {
    for (size_t N = 1; N <= P.Calls + 1; ++N) {
      SCOPED_TRACE(testing::Message() << "point " << (int)P.What << ", call " << N);
      const size_t ResetsBefore = Fw.Resets().size();
      RunWithFault(P.What, N);
      ++Runs;
      // The run ended by itself, powering the board off with its verdict, and left nothing behind.
      ASSERT_EQ(Fw.Resets().size(), ResetsBefore + 1);
      EXPECT_EQ(Fw.Resets().back().Status, Status);
      ExpectCleanedUp();
      ExpectNoProblems(Fw);

      const std::string Out = Fw.ConOut().Utf8();
      const bool Pass = Out.find("BOARDID RESULT PASS 0x0\r\n") != std::string::npos;
      EXPECT_NE(Pass, Out.find("BOARDID RESULT FAIL ") != std::string::npos) << Out;
      EXPECT_EQ(Pass, Status == EFI_SUCCESS);
      const std::optional<std::string> Sn = ReadFile("SN.txt"), Pn = ReadFile("PN.txt");
      if (Pass) {
        ++Passes;
        EXPECT_EQ(Sn, "2.0");
        EXPECT_EQ(Pn, "S456");
      }
      const std::optional<std::string> Record = ReadFile("BOARDS.TSV");
      const std::vector<std::string> Lines = RecordLinesOf(Record.value_or(""));
      if (Lines.empty() || Lines.back() == "torn") {
        // No whole line: undone and named on the console, left torn and said so, or the run
        // could not start on its volume and said so.
        EXPECT_FALSE(Pass);
        const std::string Said = Out + Fw.StdErr().Utf8();
        EXPECT_TRUE(Said.find("Failed to write the record") != std::string::npos ||
                    Said.find("Failed to read the record") != std::string::npos ||
                    Said.find("Failed to read the line's choices") != std::string::npos ||
                    Said.find("BoardIdStick: cannot") != std::string::npos)
            << Said;
        EXPECT_TRUE(Lines.empty() || Out.find("the line may stand torn") != std::string::npos) << Out;
        continue;
      }
      const std::vector<std::string> F = Fields(Lines.back());
      ASSERT_EQ(F.size(), 7u) << Lines.back();
      EXPECT_TRUE(F[1] == "FAIL" || Pass) << "a PASS line is a PASS on the console";
      // A field holds the file's bytes, or "-" for a file that was not read back: never a string
      // the file does not hold.
      EXPECT_TRUE(F[3] == "-" || F[3] == Sn) << F[3];
      EXPECT_TRUE(F[4] == "-" || F[4] == Pn) << F[4];
      EXPECT_NE(F[3], "OLD-SN");
      EXPECT_NE(F[4], "OLD-PN");
    }
  }
  // The sweep reached both verdicts: faults that the run survives and faults that fail it.
  EXPECT_GT(Passes, 0u);
  EXPECT_LT(Passes, Runs);
}

} // namespace
