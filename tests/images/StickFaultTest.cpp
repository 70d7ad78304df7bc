// Boot runs of the stick with one firmware call failing at a time: the run always ends, the
// record never claims what the files do not hold, and each of its lines is whole or marked torn.
#include <array>
#include <string>
#include <vector>

#include "tests/bridge/BridgeFixture.h"

namespace {

// What the firmware is made to fail.
enum class Point { Allocation, Open, Delete, Write, ShortWrite, Close, SetInfo, Flush };
constexpr size_t POINTS = 8;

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

// One firmware call made to fail: the Nth of its kind.
struct Fault {
  Point What;
  size_t N;
};

class StickFaultTest : public BridgeTest {
protected:
  void SetUp() override {
    BridgeTest::SetUp();
    PlaceTable(Fw, TableBuilder().BaseBoard(2, 1, 2, {"2.0", "S456"}).EndOfTable(), 2);
  }

  static void Arm(sim::Firmware &Fw, sim::FileFaults &Faults, Fault F) {
    switch (F.What) {
      case Point::Allocation:
        Fw.FailAllocationNumber(F.N);
        break;
      case Point::Open:
        Faults.FailOpenNumber = F.N;
        break;
      case Point::Delete:
        Faults.FailDeleteNumber = F.N;
        break;
      case Point::Write:
        Faults.FailWriteNumber = F.N;
        break;
      case Point::ShortWrite:
        Faults.FailWriteNumber = F.N;
        Faults.Status = EFI_SUCCESS;
        Faults.WriteKeeps = 3;
        Faults.CloseStatus = EFI_DEVICE_ERROR; // a Close failing beside it still fails
        break;
      case Point::Close:
        Faults.FailCloseNumber = F.N;
        break;
      case Point::SetInfo:
        Faults.FailSetInfoNumber = F.N;
        break;
      case Point::Flush:
        Faults.FailFlushNumber = F.N;
        break;
    }
  }

  // A previous board's files, then a boot run with the given calls failing.
  void RunWithFaults(std::initializer_list<Fault> Failing) {
    std::filesystem::remove(Root / "BOARDS.TSV");
    WriteFile("SN.txt", "OLD-SN");
    WriteFile("PN.txt", "OLD-PN");
    sim::FileFaults &Faults = Fw.Faults(u"fs0:");
    Faults = sim::FileFaults{};
    for (const Fault &F : Failing) {
      Arm(Fw, Faults, F);
    }
    Fw.ConOut().Clear();
    Fw.StdErr().Clear();
    Status = RunStick(Starter::BootManager);
    Fw.StopFailingAllocations();
    Faults = sim::FileFaults{};
  }

  // What every run under faults must hold; TRUE for a PASS.
  bool ExpectTheRunHolds(size_t ResetsBefore) {
    // The run ended by itself, powering the board off with its verdict, and left nothing behind.
    EXPECT_EQ(Fw.Resets().size(), ResetsBefore + 1);
    if (Fw.Resets().size() == ResetsBefore + 1) {
      EXPECT_EQ(Fw.Resets().back().Status, Status);
    }
    ExpectCleanedUp();
    ExpectNoProblems(Fw);

    const std::string Out = Fw.ConOut().Utf8();
    const bool Pass = Out.find("BOARDID RESULT PASS 0x0\r\n") != std::string::npos;
    EXPECT_NE(Pass, Out.find("BOARDID RESULT FAIL ") != std::string::npos) << Out;
    EXPECT_EQ(Pass, Status == EFI_SUCCESS);
    const std::optional<std::string> Sn = ReadFile("SN.txt"), Pn = ReadFile("PN.txt");
    if (Pass) {
      EXPECT_EQ(Sn, "2.0");
      EXPECT_EQ(Pn, "S456");
    }
    const std::vector<std::string> Lines = RecordLinesOf(ReadFile("BOARDS.TSV").value_or(""));
    // The screen and the stick say one verdict: a PASS is the last line, whole; after a FAIL no
    // whole PASS line of this board is left anywhere.
    for (const std::string &Line : Lines) {
      EXPECT_TRUE(Pass || Line == "torn" || Fields(Line)[1] == "FAIL") << Line;
    }
    if (Lines.empty() || Lines.back() == "torn") {
      // No whole line: undone and named on the console, left torn and said so, or the run
      // could not start on its volume and said so (or, out of pool for that message too, said
      // that much).
      EXPECT_FALSE(Pass);
      const std::string Said = Out + Fw.StdErr().Utf8();
      EXPECT_TRUE(Said.find("Failed to write the record") != std::string::npos ||
                  Said.find("Failed to seal the record") != std::string::npos ||
                  Said.find("Failed to read the record") != std::string::npos ||
                  Said.find("Failed to read the line's choices") != std::string::npos ||
                  Said.find("BoardIdStick: cannot") != std::string::npos ||
                  Said.find("AllocatePool: out of pool") != std::string::npos)
          << Said;
      EXPECT_TRUE(Lines.empty() || Out.find("the line may stand torn") != std::string::npos) << Out;
      return Pass;
    }
    const std::vector<std::string> F = Fields(Lines.back());
    EXPECT_EQ(F.size(), 7u) << Lines.back();
    if (F.size() != 7u) {
      return Pass;
    }
    EXPECT_EQ(F[1], Pass ? "PASS" : "FAIL") << "the line says what the screen said";
    // A field holds the file's bytes, or "-" for a file that was not read back: never a string
    // the file does not hold.
    EXPECT_TRUE(F[3] == "-" || F[3] == Sn) << F[3];
    EXPECT_TRUE(F[4] == "-" || F[4] == Pn) << F[4];
    EXPECT_NE(F[3], "OLD-SN");
    EXPECT_NE(F[4], "OLD-PN");
    return Pass;
  }

  // How many calls of each kind so far, by Point.
  std::array<size_t, POINTS> CallsSoFar() const {
    const sim::FileCounters C = Fw.Counters(u"fs0:");
    return {Fw.Allocations(), C.Opens, C.Deletes, C.Writes, C.Writes, C.Closes, C.SetInfos, C.Flushes};
  }

  // A run with the given calls failing; how many calls of each kind it made.
  std::array<size_t, POINTS> CountedRun(std::initializer_list<Fault> Failing) {
    const std::array<size_t, POINTS> Before = CallsSoFar();
    RunWithFaults(Failing);
    std::array<size_t, POINTS> Made = CallsSoFar();
    for (size_t Kind = 0; Kind < POINTS; ++Kind) {
      Made[Kind] -= Before[Kind];
    }
    return Made;
  }

  EFI_STATUS Status = EFI_SUCCESS;
};

TEST_F(StickFaultTest, TheRecordNeverClaimsWhatTheFilesDoNotHold) {
  // Each call of each kind a clean run makes is failed in turn, and one more.
  const std::array<size_t, POINTS> Clean = CountedRun({});
  ASSERT_EQ(Status, EFI_SUCCESS);
  size_t Runs = 0, Passes = 0;
  for (size_t Kind = 0; Kind < POINTS; ++Kind) {
    for (size_t N = 1; N <= Clean[Kind] + 1; ++N) {
      SCOPED_TRACE(testing::Message() << "point " << Kind << ", call " << N);
      const size_t ResetsBefore = Fw.Resets().size();
      RunWithFaults({{(Point)Kind, N}});
      ++Runs;
      Passes += ExpectTheRunHolds(ResetsBefore);
    }
  }
  // The sweep reached both verdicts: faults that the run survives and faults that fail it.
  EXPECT_GT(Passes, 0u);
  EXPECT_LT(Passes, Runs);
}

// Two calls of two kinds failing in one run, every pair: a fault on the way to the seal and one
// in the restore after it, a short write and a failed cut-back, and every other pair alike. The
// screen and the stick still say one verdict. The second call is each one of its kind that the
// run with the first fault alone makes: a later one never fails, and that run is the first's.
TEST_F(StickFaultTest, NoPairOfFaultsLeavesAPassBehindAFail) {
  const std::array<size_t, POINTS> Clean = CountedRun({});
  ASSERT_EQ(Status, EFI_SUCCESS);
  const auto WriteKind = [](size_t Kind) { return Kind == (size_t)Point::Write || Kind == (size_t)Point::ShortWrite; };
  // The runs with one fault first, while the volume's log of calls is short to count.
  struct Alone {
    size_t First, N;
    std::array<size_t, POINTS> Made;
  };
  std::vector<Alone> Singles;
  for (size_t First = 0; First < POINTS; ++First) {
    for (size_t N = 1; N <= Clean[First]; ++N) {
      Singles.push_back({First, N, CountedRun({{(Point)First, N}})});
    }
  }
  size_t Runs = 0, Passes = 0;
  for (const Alone &One : Singles) {
    for (size_t Second = One.First + 1; Second < POINTS; ++Second) {
      if (WriteKind(One.First) && WriteKind(Second)) {
        continue; // one setting fails writes: a write fails in one way at a time
      }
      for (size_t M = 1; M <= One.Made[Second]; ++M) {
        SCOPED_TRACE(testing::Message() << "points " << One.First << " and " << Second << ", calls " << One.N << " and "
                                        << M);
        const size_t ResetsBefore = Fw.Resets().size();
        RunWithFaults({{(Point)One.First, One.N}, {(Point)Second, M}});
        ++Runs;
        Passes += ExpectTheRunHolds(ResetsBefore);
        if (HasFailure()) {
          return; // one pair's failures are enough to read
        }
      }
    }
  }
  EXPECT_GT(Passes, 0u);
  EXPECT_LT(Passes, Runs);
}

} // namespace
