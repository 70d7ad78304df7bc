// The record step with a second keeper (the line server, played by the test): the stick's line says the verdict on the
// screen, whatever the server answers.
#include <string>
#include <vector>

#include "tests/station/RecordFixture.h"

namespace {

// The server's part: the verdict it answers, and the lines it was handed.
struct FAKE_SERVER {
  bool Confirms;
  RECORD_CHECK Word;
  std::vector<std::string> Handed;
};

BOOLEAN KeepOnFakeServer(VOID *Context, const LINE_CHOICES *, const CHAR8 *Line, UINTN Length, RECORD_CHECK *Check) {
  auto *Server = (FAKE_SERVER *)Context;
  Server->Handed.emplace_back(Line, Length);
  *Check = Server->Word;
  return Server->Confirms;
}

class RecordKeeperTest : public RecordStepTest {
protected:
  EFI_STATUS RunKept(FAKE_SERVER &Server, const char *Sn = "1.0", const char *Pn = "S123") {
    WriteFile("SN.txt", Sn);
    WriteFile("PN.txt", Pn);
    const RECORD_KEEPER Keeper = {KeepOnFakeServer, &Server};
    return Record(EFI_SUCCESS, Sn, Pn, true, true, DEFAULT_LINE_CHOICES, &Keeper);
  }
};

const std::string FIELDS = "\t0x0\t1.0\tS123\t" + GOOD_UUID;

// The server is handed the PASS line; the stick keeps it as PASS only when the server confirms
// it, as FAIL with the server's word when it names a FAIL, and as FAIL unconfirmed otherwise.
TEST_F(RecordKeeperTest, TheLineSaysWhatTheServerDecided) {
  struct Row {
    int Line;
    bool Confirms;
    RECORD_CHECK Word;
    std::string Kept; // result and check on the stick
    std::string Said;
  } Rows[] = {
      {__LINE__, true, CheckOk, "PASS\tok", "BOARDID RESULT PASS 0x0\n"},
      {__LINE__, false, CheckClone, "FAIL\tclone", "BOARDID RESULT FAIL 0x0\n"},
      {__LINE__, false, CheckUnconfirmed, "FAIL\tunconfirmed",
       "The line server did not confirm the PASS: fs0:\\BOARDS.TSV line 2 stands as FAIL unconfirmed\n"
       "BOARDID RESULT FAIL 0x0\n"},
      // A FAIL that names a PASS word is no verdict.
      {__LINE__, false, CheckOk, "FAIL\tunconfirmed",
       "The line server did not confirm the PASS: fs0:\\BOARDS.TSV line 2 stands as FAIL unconfirmed\n"
       "BOARDID RESULT FAIL 0x0\n"},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    std::filesystem::remove(Root / "BOARDS.TSV");
    FAKE_SERVER Server = {Row.Confirms, Row.Word, {}};
    EXPECT_EQ(RunKept(Server), Row.Kept.rfind("PASS", 0) == 0 ? EFI_SUCCESS : RECORD_FAILED_STATUS);
    EXPECT_EQ(Server.Handed, std::vector<std::string>{Sealed(TIME + "\tPASS" + FIELDS + "\tok")});
    const std::string Result = Row.Kept.substr(0, 4), Check = Row.Kept.substr(5);
    EXPECT_EQ(ReadFile("BOARDS.TSV"), HEADER + Sealed(TIME + "\t" + Result + FIELDS + "\t" + Check));
    EXPECT_EQ(Fw.ConOut().Utf8(), CrLf(Row.Said));
  }
}

// A board that failed on its own is handed to the server as the FAIL it is, and stays one.
TEST_F(RecordKeeperTest, AFailStaysAFail) {
  Board({{"1.0", "To Be Filled By O.E.M."}});
  FAKE_SERVER Server = {true, CheckOk, {}};
  EXPECT_EQ(RunKept(Server, "1.0", "To Be Filled By O.E.M."), RECORD_FAILED_STATUS);
  const std::string Line = Sealed(TIME + "\tFAIL\t0x0\t1.0\tTo Be Filled By O.E.M.\t" + GOOD_UUID + "\tplaceholder");
  EXPECT_EQ(Server.Handed, std::vector<std::string>{Line});
  EXPECT_EQ(ReadFile("BOARDS.TSV"), HEADER + Line);
}

// A board whose PASS was never confirmed is no identity: the next board of its strings, with
// another UUID, is no clone of it.
TEST_F(RecordKeeperTest, AnUnconfirmedLineIsNoEarlierBoard) {
  const std::string Other = "11111111-2222-3333-4444-555555555555";
  FAKE_SERVER Down = {false, CheckUnconfirmed, {}};
  EXPECT_EQ(RunKept(Down), RECORD_FAILED_STATUS);
  Board({{"1.0", "S123"}}, Other);
  FAKE_SERVER Up = {true, CheckOk, {}};
  EXPECT_EQ(RunKept(Up), EFI_SUCCESS);
  EXPECT_EQ(RecordLines(), (std::vector<std::string>{TIME + "\tFAIL" + FIELDS + "\tunconfirmed",
                                                     TIME + "\tPASS\t0x0\t1.0\tS123\t" + Other + "\tok"}));
  EXPECT_EQ(Fw.ConOut().Utf8(), CrLf("BOARDID RESULT PASS 0x0\n"));
}

// A verdict the stick cannot seal leaves the provisional line, said so.
TEST_F(RecordKeeperTest, AVerdictThatCannotBeSealedLeavesTheFail) {
  struct Row {
    int Line;
    bool Confirms;
    RECORD_CHECK Word;
    std::string Said;
  } Rows[] = {
      {__LINE__, true, CheckOk,
       "Failed to seal the record fs0:\\BOARDS.TSV as PASS (Device Error): the line stands as FAIL\n"},
      {__LINE__, false, CheckClone,
       "Failed to seal the record fs0:\\BOARDS.TSV as FAIL clone (Device Error): the line stands as FAIL\n"},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    std::filesystem::remove(Root / "BOARDS.TSV");
    FAKE_SERVER Server = {Row.Confirms, Row.Word, {}};
    Fw.Faults(u"fs0:").FailFlushNumber = 2; // the append's flush, then the seal's
    EXPECT_EQ(RunKept(Server), RECORD_FAILED_STATUS);
    Fw.Faults(u"fs0:") = sim::FileFaults{};
    EXPECT_EQ(RecordLines(), std::vector<std::string>{TIME + "\tFAIL" + FIELDS + "\tunconfirmed"});
    EXPECT_EQ(Fw.ConOut().Utf8(), CrLf(Row.Said + "BOARDID RESULT FAIL 0x0\n"));
  }
}

} // namespace
