// Boot runs of the stick with one firmware call failing at a time: the run always ends, and the
// record never claims what the files do not hold.
#include <string>
#include <vector>

#include "tests/bridge/BridgeFixture.h"

namespace {

// What the firmware is made to fail.
enum class Point { Allocation, Open, Delete, Write, Close };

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
      case Point::Close:
        Faults.FailCloseNumber = N;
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
  } Points[] = {{Point::Allocation, Allocations},
                {Point::Open, Clean.Opens},
                {Point::Delete, Clean.Deletes},
                {Point::Write, Clean.Writes},
                {Point::Close, Clean.Closes}};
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
      if (!Record || Record->empty() || Record->back() != '\n') {
        // No whole line: named on the console, or the run could not start on its volume and said so.
        EXPECT_TRUE(Out.find("Failed to write the record") != std::string::npos ||
                    Fw.StdErr().Utf8().find("BoardIdStick: cannot") != std::string::npos)
            << Out << Fw.StdErr().Utf8();
        continue;
      }
      const std::string Line = Record->substr(Record->rfind('\n', Record->size() - 2) + 1);
      const std::vector<std::string> F = Fields(Line.substr(0, Line.size() - 1));
      ASSERT_EQ(F.size(), 5u) << Line;
      if (F[0] == "time") {
        continue; // only the header made it: the line's write failed, and the console says so
      }
      EXPECT_EQ(F[1], Pass ? "PASS" : "FAIL");
      // A field holds the file's bytes, or "-" for a file that was not read back: never a string
      // the file does not hold.
      EXPECT_TRUE(F[3] == "-" || F[3] == Sn) << F[3];
      EXPECT_TRUE(F[4] == "-" || F[4] == Pn) << F[4];
    }
  }
  // The sweep reached both verdicts: faults that the run survives and faults that fail it.
  EXPECT_GT(Passes, 0u);
  EXPECT_LT(Passes, Runs);
}

} // namespace
