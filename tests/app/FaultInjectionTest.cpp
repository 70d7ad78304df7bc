// Whole runs of the application with one firmware call failing at a time: every pool allocation,
// every file operation and every fallible service call, each in turn.
#include <algorithm>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Library/Init.h"
#include "Library/Str.h"
#include "app/BoardId.h"
#include "tests/app/AppFixture.h"

namespace {

// What the firmware is made to fail.
// OpenAndRetry fails two opens in a row: an open by shell path of an existing file, tried
// without the create bit and again with it, fails as a whole.
enum class Point { Allocation, AllocationsFrom, Open, OpenAndRetry, Delete, Write, Close, ServiceCall };

struct Outcome {
  EFI_STATUS Status;
  bool Exited;
  std::string Out, Err;
  std::optional<std::string> Sn, Pn;
};

// Lines of a console text. The piece after the last CR LF (empty when the text ends with a
// line break) is kept as a line of its own, to expose a cut-off line.
std::vector<std::string> Lines(const std::string &Text) {
  std::vector<std::string> Out;
  size_t Start = 0;
  for (size_t End; (End = Text.find("\r\n", Start)) != std::string::npos; Start = End + 2) {
    Out.push_back(Text.substr(Start, End - Start));
  }
  Out.push_back(Text.substr(Start));
  return Out;
}

bool StartsWith(const std::string &Text, const std::string &Lead) { return Text.rfind(Lead, 0) == 0; }

const std::string OldContent(100, 'o');
const std::string ExpectedSn = "2.0";
const std::string ExpectedPn = "S456";

const std::vector<std::string> FailureLines = {
    "Failed to open the configuration file fs0:\\SN.txt",   "Failed to open the configuration file fs0:\\PN.txt",
    "Failed to open the configuration file SN.txt",         "Failed to open the configuration file PN.txt",
    "Failed to delete the configuration file fs0:\\SN.txt", "Failed to delete the configuration file fs0:\\PN.txt",
    "Failed to write the configuration file fs0:\\SN.txt",  "Failed to write the configuration file fs0:\\PN.txt",
};

struct PointRow {
  int Line;
  Point What;
  sim::Service Which; // for ServiceCall
  EFI_STATUS Status;  // what the failing call answers
};

const PointRow Rows[] = {
    {__LINE__, Point::Allocation, sim::Service::AllocatePool, EFI_OUT_OF_RESOURCES},
    {__LINE__, Point::AllocationsFrom, sim::Service::AllocatePool, EFI_OUT_OF_RESOURCES},
    {__LINE__, Point::Open, sim::Service::AllocatePool, EFI_DEVICE_ERROR},
    {__LINE__, Point::OpenAndRetry, sim::Service::AllocatePool, EFI_DEVICE_ERROR},
    {__LINE__, Point::Delete, sim::Service::AllocatePool, EFI_DEVICE_ERROR},
    {__LINE__, Point::Write, sim::Service::AllocatePool, EFI_VOLUME_FULL},
    {__LINE__, Point::Close, sim::Service::AllocatePool, EFI_DEVICE_ERROR},
    {__LINE__, Point::ServiceCall, sim::Service::GetVariable, EFI_DEVICE_ERROR},
    // Too small without a new size: a retry loop must not take it at its word forever.
    {__LINE__, Point::ServiceCall, sim::Service::GetVariable, EFI_BUFFER_TOO_SMALL},
    {__LINE__, Point::ServiceCall, sim::Service::LocateHandle, EFI_NOT_FOUND},
    {__LINE__, Point::ServiceCall, sim::Service::LocateHandleBuffer, EFI_NOT_FOUND},
    {__LINE__, Point::ServiceCall, sim::Service::HandleProtocol, EFI_UNSUPPORTED},
    {__LINE__, Point::ServiceCall, sim::Service::LocateDevicePath, EFI_NOT_FOUND},
    {__LINE__, Point::ServiceCall, sim::Service::OpenProtocol, EFI_UNSUPPORTED},
};

class FaultInjectionTest : public AppTest {
protected:
  void SetUp() override {
    AppTest::SetUp();
    Fw.InstallCheckReporter();
    // Two Base Boards; the files receive the second one's strings.
    PlaceTable(Fw,
               TableBuilder()
                   .Filler(1)
                   .BaseBoard(2, 1, 2, {"1.0", "S123"})
                   .BaseBoard(3, 1, 2, {ExpectedSn, ExpectedPn})
                   .EndOfTable(),
               3);
    ReportLines = Lines(CrLf(REPORT_START + BoardText(1, "1.0", 2, "S123") + BoardText(1, ExpectedSn, 2, ExpectedPn)));
    // The report's print calls in order: each message of LevelPrint, then its line break.
    const std::string Banner = support::BoardBanner();
    std::vector<std::string> Messages = {support::ReportRule()};
    for (const auto &[Version, Serial] :
         {std::pair<std::string, std::string>{"1.0", "S123"}, {ExpectedSn, ExpectedPn}}) {
      Messages.insert(Messages.end(), {Banner, "    Version .............................................. 0x01",
                                       "      Version string ..................................... '" + Version + "'",
                                       "    Serial Number ........................................ 0x02",
                                       "      Serial Number string ............................... '" + Serial + "'",
                                       support::BoardEndRule()});
    }
    for (const std::string &Message : Messages) {
      Prints.push_back(CrLf(Message));
      Prints.push_back("\r\n");
    }
  }

  // A firmware that gives the start-up more to do: every debug message shown, a platform
  // language, and two collation interfaces, the second of which (EFI 1.10) is selected.
  void MakeFirmwareRicher() {
    Fw.SetVariable(u"EFIDebug", DEBUG_MASK_VARIABLE_GUID, std::vector<UINT8>(8, 0xFF));
    Fw.SetVariable(u"PlatformLang", EFI_GLOBAL_VARIABLE, {'f', 'r', '-', 'C', 'A', 0});
    Fw.SetVariable(u"Lang", EFI_GLOBAL_VARIABLE, {'f', 'r', 'a'});
    Collation2 = BuiltinCollation;
    Collation2.SupportedLanguages = const_cast<CHAR8 *>("de-DE");
    Collation1 = BuiltinCollation;
    Collation1.SupportedLanguages = const_cast<CHAR8 *>("engfra");
    Fw.InstallProtocol(Fw.NewHandle(), EFI_UNICODE_COLLATION2_PROTOCOL_GUID, &Collation2);
    Fw.InstallProtocol(Fw.NewHandle(), EFI_UNICODE_COLLATION_PROTOCOL_GUID, &Collation1);
  }

  // One run with the old files in place and clean consoles.
  Outcome Run() {
    ResetLibraryState();
    WriteFile("SN.txt", OldContent);
    WriteFile("PN.txt", OldContent);
    Fw.ConOut().Clear();
    Fw.StdErr().Clear();
    const size_t ChecksBefore = Fw.FailedChecks().size();
    Outcome Result;
    Result.Status = Fw.RunImage(AppMain);
    Result.Exited = Fw.ExitCalled();
    Result.Out = Fw.ConOut().Utf8();
    Result.Err = Fw.StdErr().Utf8();
    Result.Sn = ReadFile("SN.txt");
    Result.Pn = ReadFile("PN.txt");
    // The one check a run may report: a pool string whose growth failed reports the null
    // destination of its next append (the string starts again from empty). Any other is left
    // for the end-of-run check to name.
    for (size_t Index = ChecksBefore; Index < Fw.FailedChecks().size(); ++Index) {
      const sim::FailedCheck &Check = Fw.FailedChecks()[Index];
      if (Check.File == "Library/Mem.cpp" && Check.Expression == "Dest != ((void *) 0)") {
        Fw.MarkChecksExpected(Index, Index + 1);
      }
    }
    return Result;
  }

  // Calls of one kind made so far.
  size_t Calls(Point What, sim::Service Which) const {
    const sim::FileCounters Files = Fw.Counters(u"fs0:");
    switch (What) {
      case Point::Allocation:
      case Point::AllocationsFrom:
        return Fw.Allocations();
      case Point::Open:
      case Point::OpenAndRetry:
        return Files.Opens;
      case Point::Delete:
        return Files.Deletes;
      case Point::Write:
        return Files.Writes;
      case Point::Close:
        return Files.Closes;
      case Point::ServiceCall:
        return Fw.ServiceCalls(Which);
    }
    return 0;
  }

  // Makes the Nth call of the kind from now fail (for AllocationsFrom: the Nth and all after).
  void Arm(const PointRow &Row, size_t N) {
    Fw.Faults(u"fs0:") = sim::FileFaults{};
    sim::FileFaults &Files = Fw.Faults(u"fs0:");
    Files.Status = Row.Status;
    switch (Row.What) {
      case Point::Allocation:
        Fw.FailAllocationNumber(N);
        break;
      case Point::AllocationsFrom:
        Fw.FailAllocationsAfter(N - 1);
        break;
      case Point::Open:
        Files.FailOpenNumber = N;
        break;
      case Point::OpenAndRetry:
        Files.FailOpenNumber = N;
        Files.FailOpenCalls = 2;
        break;
      case Point::Delete:
        Files.FailDeleteNumber = N;
        break;
      case Point::Write:
        Files.FailWriteNumber = N;
        break;
      case Point::Close:
        Files.FailCloseNumber = N;
        break;
      case Point::ServiceCall:
        Fw.FailServiceCall(Row.Which, N, Row.Status);
        break;
    }
  }

  void Disarm() {
    Fw.StopFailingAllocations();
    Fw.Faults(u"fs0:") = sim::FileFaults{};
  }

  // Whether Text is the concatenation of some of the report's print texts, in their order.
  bool IsSubsequenceOfPrints(const std::string &Text) const {
    std::vector<bool> Reached(Text.size() + 1, false);
    Reached[0] = true;
    for (const std::string &Print : Prints) {
      for (size_t At = Text.size() + 1; At-- > 0;) {
        if (Reached[At] && Text.compare(At, Print.size(), Print) == 0) {
          Reached[At + Print.size()] = true;
        }
      }
    }
    return Reached[Text.size()];
  }

  // A print that fails for want of pool leaves out its whole text, never part of it, and never
  // the line break alone: the report part of the console is the full report with some of its
  // prints left out (in order), every line of it is a whole line of the report, and only the
  // report's failure messages follow it.
  void CheckConsole(const Outcome &Result) const {
    const std::string Report = Result.Out.substr(0, Result.Out.find("Failed to "));
    EXPECT_TRUE(IsSubsequenceOfPrints(Report)) << "not the report with whole prints left out";
    const std::vector<std::string> Got = Lines(Result.Out);
    EXPECT_EQ(Got.back(), "") << "the console text ends inside a line";
    bool InFailures = false;
    for (size_t Index = 0; Index + 1 < Got.size(); ++Index) {
      const std::string &Line = Got[Index];
      if (StartsWith(Line, "Failed to ")) {
        InFailures = true;
        EXPECT_NE(std::find(FailureLines.begin(), FailureLines.end(), Line), FailureLines.end())
            << "unknown failure line";
      } else if (InFailures) {
        ADD_FAILURE() << "report line after a failure message: '" << Line << "'";
      } else if (std::find(ReportLines.begin(), ReportLines.end(), Line) == ReportLines.end()) {
        ADD_FAILURE() << "garbled console line '" << Line << "'";
      }
    }
  }

  // The library's own messages on the error console: whole lines, only the known ones.
  static void CheckErrorConsole(const Outcome &Result) {
    const std::vector<std::string> Got = Lines(Result.Err);
    EXPECT_EQ(Got.back(), "") << "the error console text ends inside a line";
    for (size_t Index = 0; Index + 1 < Got.size(); ++Index) {
      const std::string &Line = Got[Index];
      EXPECT_TRUE(StartsWith(Line, "AllocatePool: out of pool  ") || Line == "LibLocateProtocol: Handle not found" ||
                  Line == "InitShellApp: Application not started from Shell" ||
                  Line == "InitShellApp: Shell environment interfaces not found")
          << "unknown error console line '" << Line << "'";
    }
  }

  // Whether a failure message on the console names the file ("... fs0:\\SN.txt", or the bare
  // name when no path could be built).
  static bool Named(const Outcome &Result, const std::string &Name) {
    for (const std::string &Line : Lines(Result.Out)) {
      if (StartsWith(Line, "Failed to ") && Line.size() > Name.size() &&
          Line.compare(Line.size() - Name.size(), Name.size(), Name) == 0) {
        return true;
      }
    }
    return false;
  }

  // The run's status, console and files agree, and it left nothing behind.
  void CheckOutcome(const Outcome &Result) const {
    CheckConsole(Result);
    CheckErrorConsole(Result);
    if (Result.Exited) {
      // The shell binding failed: the image ended through Exit with the failing status.
      EXPECT_TRUE(EFI_ERROR(Result.Status));
      EXPECT_EQ(Result.Out, "");
      EXPECT_EQ(Result.Sn, OldContent);
      EXPECT_EQ(Result.Pn, OldContent);
    } else if (Result.Status == EFI_OUT_OF_RESOURCES) {
      // No pool for an index record: no report at all.
      EXPECT_EQ(Result.Out, "");
      EXPECT_EQ(Result.Sn, OldContent);
      EXPECT_EQ(Result.Pn, OldContent);
    } else {
      EXPECT_EQ(Result.Status, EFI_SUCCESS) << "a clean table";
      // Each file holds its new string, or a failure message names it; a message about the
      // other file excuses nothing.
      EXPECT_TRUE(Result.Sn == ExpectedSn || Named(Result, "SN.txt")) << "SN.txt is stale or lost, and not named";
      EXPECT_TRUE(Result.Pn == ExpectedPn || Named(Result, "PN.txt")) << "PN.txt is stale or lost, and not named";
    }
    EXPECT_EQ(StructureList, nullptr);
    EXPECT_EQ(SmbiosEntryPoint, nullptr);
    ExpectNoProblems(Fw);
  }

  // Fails every call of every row in turn and checks each run. A clean run first tells how
  // many calls of the kind a run makes; runs are deterministic, so the Nth call of a faulted run
  // is the Nth call of the clean one. Returns the number of points, and their count per row.
  size_t CoverEveryPoint(std::ostream &PerRow) {
    size_t Points = 0;
    for (const PointRow &Row : Rows) {
      SCOPED_TRACE(testing::Message() << "line " << Row.Line);
      Disarm();
      const size_t Before = Calls(Row.What, Row.Which);
      const Outcome Clean = Run();
      const size_t PerRun = Calls(Row.What, Row.Which) - Before;
      EXPECT_EQ(Clean.Status, EFI_SUCCESS);
      CheckOutcome(Clean);

      for (size_t N = 1; N <= PerRun; ++N) {
        SCOPED_TRACE(testing::Message() << "failing call " << N << " of " << PerRun);
        const size_t BeforeRun = Calls(Row.What, Row.Which);
        Arm(Row, N);
        const Outcome Result = Run();
        const bool Fired = Calls(Row.What, Row.Which) - BeforeRun >= N;
        Disarm();
        EXPECT_TRUE(Fired) << "the run made fewer calls than the clean one";
        CheckOutcome(Result);
        ++Points;
        if (HasFailure()) {
          // The first faulty point tells enough; show what the run did.
          std::cout << "status 0x" << std::hex << Result.Status << std::dec << (Result.Exited ? " (Exit)" : "")
                    << "\nconsole:\n"
                    << Result.Out << "\nerror console:\n"
                    << Result.Err << "\n";
          return Points;
        }
      }
      PerRow << " " << PerRun;
    }
    return Points;
  }

  void Report(const char *Name, size_t Points, const std::ostringstream &PerRow) {
    RecordProperty("FaultInjectionPoints", (int)Points);
    std::cout << "[ fault injection ] " << Name << ": " << Points << " points (per row:" << PerRow.str() << ")\n";
  }

  std::vector<std::string> ReportLines;
  std::vector<std::string> Prints;
  EFI_UNICODE_COLLATION_PROTOCOL Collation1, Collation2;
};

TEST_F(FaultInjectionTest, PlainFirmware) {
  std::ostringstream PerRow;
  const size_t Points = CoverEveryPoint(PerRow);
  Report("plain firmware", Points, PerRow);
}

TEST_F(FaultInjectionTest, FirmwareWithCollationAndDebugMessages) {
  MakeFirmwareRicher();
  std::ostringstream PerRow;
  const size_t Points = CoverEveryPoint(PerRow);
  Report("firmware with collation and debug messages", Points, PerRow);
}

// A firmware that answers every variable read with "too small" and a growing size, and has
// no error console: the run still ends, with the report written.
TEST_F(FaultInjectionTest, VariablesAlwaysTooSmall) {
  Fw.SetVariableAlwaysTooSmall(true);
  Fw.SetStdErr(false);
  const Outcome Result = Run();
  Fw.SetVariableAlwaysTooSmall(false);
  EXPECT_EQ(Result.Status, EFI_SUCCESS);
  EXPECT_EQ(Result.Sn, ExpectedSn);
  EXPECT_EQ(Result.Pn, ExpectedPn);
  CheckOutcome(Result);
}

} // namespace
