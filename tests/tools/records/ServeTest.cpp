// boardid-records serve on loopback: every answer, clones across stations, bad input, shutdown, load and an outage.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "tests/tools/records/RecordsHarness.h"
#include "rules/LineChoices.h"
#include "rules/VerdictContract.h"
#include "tests/tools/records/ServeHarness.h"
#include "tests/support/RecordLine.h"

namespace {

using namespace recordstest;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string TOKEN = "line4-5b1e0c2a9d";

// The board of the stick import in the clone tests, and the stick's own line.
const std::string STICK_A1 = Line("2026-12-15T09:41:07", "PASS", "Rev 1.02", "SN-0001", UsableUuid(1), "ok");

std::string Edited(std::string Text, const std::string &From, const std::string &To) {
  return Text.replace(Text.find(From), From.size(), To);
}

// A line whose checksum is right but whose field no board writes: Fields end in the tab before
// the checksum, and the line is given without its LF.
std::string Checksummed(const std::string &Fields) {
  const std::string Line = support::ComposedLine(Fields.substr(0, Fields.size() - 1));
  return Line.substr(0, Line.size() - 1);
}

class ServeTest : public ::testing::TestWithParam<Backend> {
protected:
  support::TempDir Dir{"boardid-serve-test"};
  TestDatabase Db{GetParam()};

  void SetUp() override { Dir.Write("token", TOKEN + "\n"); }
  std::unique_ptr<ServerProcess> Start(std::vector<std::string> Args = {}) {
    Args.insert(Args.begin(), {"--token-file", (Dir.Path() / "token").string()});
    const fs::path Own = Dir.Path() / ("server" + std::to_string(Servers++));
    fs::create_directories(Own);
    auto Server = std::make_unique<ServerProcess>(Db.Url(), Args, Own);
    EXPECT_TRUE(Server->Listening()) << Server->Err();
    return Server;
  }
  std::string Count(const std::string &Table = "records") const { return Db.Scalar("SELECT COUNT(*) FROM " + Table); }
  unsigned Servers = 0;
};

// Every answer of the contract, in one line of text, and what each leaves in the database.
TEST_P(ServeTest, AnswersEachPostInOneLineOfText) {
  const auto Server = Start();
  const std::string Good = BoardLine(1);
  const std::string Fail =
      Line("2026-12-17T08:01:00", "FAIL", "Rev 1.02", "To Be Filled By O.E.M.", UsableUuid(2), "placeholder");
  const std::string NoUuid = Line("2026-12-17T08:02:00", "PASS", "Rev 1.02", "SN-0003", "", "uuid");
  const std::string Header(RECORD_HEADER, RECORD_HEADER_BYTES);
  std::string BadCrc = Good;
  BadCrc.replace(BadCrc.size() - 8, 8, "00000000");
  const std::string Crc = Good.substr(Good.size() - 8);
  struct Row {
    int Line;
    std::string Request;
    int Status;
    std::string Body;
  } Rows[] = {
      {__LINE__, BoardRequest(Good + "\n", TOKEN), 201, "PASS ok"},
      {__LINE__, BoardRequest(Good + "\n", TOKEN), 200, "PASS ok"}, // the board's retry
      {__LINE__, BoardRequest(Fail + "\n", TOKEN), 201, "FAIL placeholder"},
      {__LINE__, BoardRequest(NoUuid + "\n", TOKEN), 201, "PASS uuid"},
      {__LINE__, BoardRequest(BoardLine(4), TOKEN), 201, "PASS ok"}, // no LF: the checksum says it is whole
      {__LINE__, BoardRequest(BoardLine(5) + "\n", ""), 401, "no token"},
      {__LINE__, BoardRequest(BoardLine(5) + "\n", TOKEN + "x"), 401, "wrong token"},
      {__LINE__, BoardRequest(BoardLine(5) + "\n", TOKEN.substr(1)), 401, "wrong token"},
      {__LINE__, Edited(BoardRequest(BoardLine(5) + "\n", TOKEN), "Bearer", "Basic"), 401, "no token"},
      {__LINE__, BoardRequest("", TOKEN), 400, "bad line: an empty body (one record line expected)"},
      {__LINE__, BoardRequest(Header, TOKEN), 400, "bad line: the header line (a post holds the board's line alone)"},
      {__LINE__, BoardRequest(Header + BoardLine(5) + "\n", TOKEN), 400,
       "bad line: the header line (a post holds the board's line alone)"},
      {__LINE__, BoardRequest(BoardLine(5) + "\n" + BoardLine(6) + "\n", TOKEN), 400,
       "bad line: 2 lines (a post holds one)"},
      {__LINE__, BoardRequest(Good.substr(0, 40) + "\n", TOKEN), 400, "bad line: torn: 5 columns, not 8"},
      {__LINE__, BoardRequest(std::string("\177ELF\2\1\0\n", 8), TOKEN), 400, "bad line: torn: 1 column, not 8"},
      {__LINE__, BoardRequest(Good.substr(0, Good.size() - 3) + "\n", TOKEN), 400,
       "bad line: torn: the checksum field '" + Crc.substr(0, 5) + "' is not 8 hex digits"},
      {__LINE__, BoardRequest(Edited(Good, "SN-0000001", "SN-0000009") + "\n", TOKEN), 400,
       "bad line: torn or edited: the checksum " + Crc + " does not match the line (" +
           Checksummed(Edited(Good, "SN-0000001", "SN-0000009").substr(0, Good.size() - 8)).substr(Good.size() - 8) +
           ")"},
      {__LINE__, BoardRequest(BadCrc + "\n", TOKEN), 400,
       "bad line: torn or edited: the checksum 00000000 does not match the line (" + Crc + ")"},
      {__LINE__, BoardRequest(Good + "\r\n", TOKEN), 400,
       "bad line: CR LF at its end (a board ends its line in LF alone)"},
      {__LINE__, BoardRequest(Checksummed("2026-12-17T08:00:00\tPASS\t0x0\tRev\tSN\t-\tok\textra\t") + "\n", TOKEN),
       400, "bad line: foreign: 9 columns, not 8"},
      {__LINE__, BoardRequest(Checksummed("2026-12-17T08:00:00\tMAYBE\t0x0\tRev\tSN\t-\tok\t") + "\n", TOKEN), 400,
       "bad line: foreign: the result is not PASS or FAIL: 'MAYBE'"},
      {__LINE__, BoardRequest(Checksummed("2026-12-17T08:00:00\tPASS\t0x0\tRev\\q\tSN\t-\tok\t") + "\n", TOKEN), 400,
       "bad line: foreign: the version holds an escape no board writes: 'Rev\\\\q'"},
      {__LINE__, BoardRequest(Checksummed("2026-12-17T08:00:00\tPASS\t0x0\tRev\tSN\t-\tclone\t") + "\n", TOKEN), 400,
       "bad line: foreign: a PASS line with a FAIL's check: 'clone'"},
      {__LINE__, BoardRequest(std::string(5000, 'x'), TOKEN), 413, "body larger than 4096 bytes"},
      {__LINE__, Edited(BoardRequest("x", TOKEN), "Content-Length: 1", "Content-Length: 1x"), 400,
       "bad request: Content-Length '1x' is no number"},
      {__LINE__, "GET /boards HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 404,
       "not found: the line server answers POST /boards and GET /boot/NAME"},
      {__LINE__, "NONSENSE\r\n\r\n", 400, "Bad Request"},
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(R.Line);
    const Reply Got = Exchange(Server->Port(), R.Request);
    EXPECT_EQ(Got.Status, R.Status) << Got.Error;
    EXPECT_EQ(Got.Body, R.Body + "\n");
    EXPECT_LE(Got.Body.size(), 200u);
    EXPECT_NE(Got.Head.find("Content-Type: text/plain"), std::string::npos) << Got.Head;
  }
  EXPECT_EQ(Count(), "4");
  EXPECT_EQ(Count("posts"), "4");
  EXPECT_EQ(Db.Scalar("SELECT source || ' ' || file || ' ' || line_number FROM records WHERE line = '" + Good + "'"),
            "http 127.0.0.1 POST /boards 1");
  EXPECT_EQ(Db.Scalar("SELECT answer FROM posts p JOIN records r ON r.id = p.record_id WHERE r.check_word = 'uuid'"),
            "PASS uuid");
  // Each request is a line of the server's output; the token is never among them.
  EXPECT_EQ(Server->Stop(), 0);
  EXPECT_NE(Server->Out().find(" 127.0.0.1 POST /boards 201 PASS ok\n"), std::string::npos) << Server->Out();
  EXPECT_EQ(Server->Out().find(TOKEN), std::string::npos);
}

// One line, two stations, one database: the second board with the first's identity is a clone,
// and its answer names where and when the first was recorded, whether it came from a stick or
// over the network; a re-test of the first board is a repeat, and a retry doubles nothing.
TEST_P(ServeTest, FindsClonesAcrossStationsAndSticks) {
  Dir.Write("A", RecordText({STICK_A1}));
  ASSERT_EQ(Records({"--db", Db.Url(), "import", "A"}, Dir.Path()).ExitCode, 0);
  const auto One = Start(), Two = Start();
  const std::string First = Line("2026-12-17T08:00:00", "PASS", "Rev 1.02", "SN-0500", UsableUuid(500), "ok");
  struct Row {
    int Line;
    const ServerProcess &Station;
    std::string Posted;
    int Status;
    std::string Body;
  } Rows[] = {
      {__LINE__, *Two, Line("2026-12-17T08:05:00", "PASS", "Rev 1.02", "SN-0001", UsableUuid(9), "ok"), 201,
       "FAIL clone: SN-0001 was recorded at 2026-12-15T09:41:07 on stick A line 2 with UUID " + UsableUuid(1)},
      {__LINE__, *One, First, 201, "PASS ok"},
      {__LINE__, *Two, Line("2026-12-17T08:10:00", "PASS", "Rev 1.02", "SN-0500", UsableUuid(501), "ok"), 201,
       "FAIL clone: SN-0500 was recorded at 2026-12-17T08:00:00 by station 127.0.0.1 with UUID " + UsableUuid(500)},
      {__LINE__, *Two, Line("2026-12-17T09:00:00", "PASS", "Rev 1.02", "SN-0500", UsableUuid(500), "ok"), 201,
       "PASS repeat: SN-0500 was recorded at 2026-12-17T08:00:00 by station 127.0.0.1"},
      // Without a usable UUID a re-test and a clone cannot be told apart: a repeat.
      {__LINE__, *One, Line("2026-12-17T09:30:00", "PASS", "Rev 1.02", "SN-0500", "", "uuid"), 201,
       "PASS repeat: SN-0500 was recorded at 2026-12-17T08:00:00 by station 127.0.0.1"},
      // A board's own FAIL stands; it is judged against nothing.
      {__LINE__, *One, Line("2026-12-17T09:40:00", "FAIL", "Rev 1.02", "SN-0500", UsableUuid(502), "clone"), 201,
       "FAIL clone"},
      {__LINE__, *One, First, 200, "PASS ok"},
      // The stick's own line, posted after its import: stored once, judged against what came before it.
      {__LINE__, *Two, STICK_A1, 200, "PASS ok"},
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(R.Line);
    const Reply Got = PostLine(R.Station.Port(), R.Posted, TOKEN);
    EXPECT_EQ(Got.Status, R.Status) << Got.Error;
    EXPECT_EQ(Got.Body, R.Body + "\n");
  }
  EXPECT_EQ(Count(), "7");
  EXPECT_EQ(Count("posts"), "7");
  EXPECT_EQ(Db.Scalar("SELECT COUNT(*) FROM posts WHERE result = 'FAIL' AND check_word = 'clone'"), "3");
  // The line lead's gate sees the clones the server answered.
  const RunResult Duplicates = Records({"--db", Db.Url(), "duplicates"});
  EXPECT_EQ(Duplicates.ExitCode, 1);
  EXPECT_NE(Duplicates.Out.find("SN-0500"), std::string::npos) << Duplicates.Out;
}

// A posted PASS line the server judged a clone is a FAIL line everywhere the line lead looks,
// with the server's answer as its reason; so it is in a database whose server kept its verdicts
// apart from the lines (posts alone), once that database is opened.
TEST_P(ServeTest, AServersCloneIsAFailLineEverywhere) {
  Dir.Write("A", RecordText({STICK_A1}));
  ASSERT_EQ(Records({"--db", Db.Url(), "import", "A"}, Dir.Path()).ExitCode, 0);
  const std::string Clone = Line("2026-12-17T08:05:00", "PASS", "Rev 1.02", "SN-0001", UsableUuid(9), "ok");
  const std::string Why =
      "FAIL clone: SN-0001 was recorded at 2026-12-15T09:41:07 on stick A line 2 with UUID " + UsableUuid(1);
  {
    const auto Server = Start();
    const Reply Got = PostLine(Server->Port(), Clone, TOKEN);
    ASSERT_EQ(Got.Status, 201) << Got.Error;
    ASSERT_EQ(Got.Body, Why + "\n");
  }
  const std::string U1 = UsableUuid(1), U9 = UsableUuid(9);
  const std::string CrcA = STICK_A1.substr(STICK_A1.size() - 8), CrcClone = Clone.substr(Clone.size() - 8);
  const VerbRow Rows[] = {
      {__LINE__,
       {"boards"},
       0,
       "version   serial   uuid                                  result  check  first_seen           last_seen"
       "            seen\n"
       "Rev 1.02  SN-0001  " +
           U1 +
           "  PASS    ok     2026-12-15T09:41:07  2026-12-15T09:41:07  1\n"
           "Rev 1.02  SN-0001  " +
           U9 + "  FAIL    clone  2026-12-17T08:05:00  2026-12-17T08:05:00  1\n"},
      {__LINE__,
       {"failures"},
       1,
       "check  status  lines  first_seen           last_seen            reason\n"
       "clone  0x0     1      2026-12-17T08:05:00  2026-12-17T08:05:00  " +
           Why + "\n"},
      {__LINE__,
       {"failures", "--lines"},
       1,
       "serial   uuid                                  station         time                 check  status  reason\n"
       "SN-0001  " +
           U9 + "  http 127.0.0.1  2026-12-17T08:05:00  clone  0x0     " + Why + "\n"},
      {__LINE__,
       {"export", "--csv"},
       0,
       "time,result,status,version,serial,uuid,check,crc,source,file,line_number,reason\r\n"
       "2026-12-15T09:41:07,PASS,0x0,Rev 1.02,SN-0001," +
           U1 + ",ok," + CrcA +
           ",A,A,2,-\r\n"
           "2026-12-17T08:05:00,FAIL,0x0,Rev 1.02,SN-0001," +
           U9 + ",clone," + CrcClone + ",http 127.0.0.1,POST /boards,1," + Why + "\r\n"},
      {__LINE__,
       {"export", "--json"},
       0,
       "[\n {\"time\": \"2026-12-15T09:41:07\", \"result\": \"PASS\", \"status\": \"0x0\", \"version\": \"Rev 1.02\", "
       "\"serial\": \"SN-0001\", \"uuid\": \"" +
           U1 + "\", \"check\": \"ok\", \"crc\": \"" + CrcA +
           "\", \"source\": \"A\", \"file\": \"A\", \"line_number\": 2, \"reason\": null},\n"
           " {\"time\": \"2026-12-17T08:05:00\", \"result\": \"FAIL\", \"status\": \"0x0\", \"version\": \"Rev 1.02\", "
           "\"serial\": \"SN-0001\", \"uuid\": \"" +
           U9 + "\", \"check\": \"clone\", \"crc\": \"" + CrcClone +
           "\", \"source\": \"http 127.0.0.1\", \"file\": \"POST /boards\", \"line_number\": 1, \"reason\": \"" + Why +
           "\"}\n]\n"},
  };
  const fs::path Page = Dir.Path() / "shift.html";
  const std::string FailedRow = "<tr data-check=\"clone\" data-status=\"0x0\" data-lines=\"1\" data-first_seen=\""
                                "2026-12-17T08:05:00\" data-last_seen=\"2026-12-17T08:05:00\" data-reason=\"" +
                                Why + "\">";
  const std::string FailingBoard = "<li data-serial=\"SN-0001\" data-uuid=\"" + U9 +
                                   "\" data-station=\"http 127.0.0.1\" data-time=\"2026-12-17T08:05:00\""
                                   " data-cause=\"clone\" data-status=\"0x0\" data-reason=\"" +
                                   Why + "\">";
  for (const bool KeptApart : {false, true}) {
    SCOPED_TRACE(KeptApart ? "a database whose server kept its verdicts in posts alone" : "a database of this server");
    if (KeptApart) {
      // As a server before this one left it: the board's own verdict in the line's row and its
      // identity's, the server's in posts.
      Db.Run("UPDATE records SET result = 'PASS', check_word = 'ok' WHERE source = 'http 127.0.0.1';"
             " UPDATE identities SET result = 'PASS', check_word = 'ok';"
             " UPDATE schema_version SET version = 2");
      ASSERT_EQ(Db.Scalar("SELECT COUNT(*) FROM records WHERE result = 'FAIL'"), "0");
    }
    for (const VerbRow &R : Rows) {
      SCOPED_TRACE(R.Line);
      std::vector<std::string> Args = {"--db", Db.Url()};
      Args.insert(Args.end(), R.Args.begin(), R.Args.end());
      const RunResult Verb = Records(Args, Dir.Path());
      EXPECT_EQ(Verb.ExitCode, R.Status) << Verb.Err;
      EXPECT_EQ(Verb.Out, R.Out);
    }
    const RunResult Made = Records({"--db", Db.Url(), "report", "--html", Page.string()});
    ASSERT_EQ(Made.ExitCode, 0) << Made.Err;
    const std::string Html = support::ReadFile(Page).value_or("");
    EXPECT_NE(Html.find("data-total=\"pass\" data-value=\"1\""), std::string::npos);
    EXPECT_NE(Html.find("data-total=\"fail\" data-value=\"1\""), std::string::npos);
    EXPECT_NE(Html.find(FailedRow), std::string::npos) << Html;
    EXPECT_NE(Html.find(FailingBoard), std::string::npos) << Html;
  }
  EXPECT_EQ(Db.Scalar("SELECT version FROM schema_version"), "3");
}

// A database too slow to answer within the board's wait (a lock a post needs is held, as an
// import's merge holds it): both posts are rolled back and answered 503 while the lock is still
// held, nothing of them is kept, and the boards' retries once it is gone are judged and stored
// once, as if they were the first posts.
TEST_P(ServeTest, APostNotCommittedWithinTheBoardsWaitIsNotStored) {
  const auto Server = Start();
  const std::string First = BoardLine(1);
  const std::string Clone = Line("2026-12-17T08:05:00", "PASS", "Rev 1.02", "SN-0000001", UsableUuid(2), "ok");
  const std::string Slow = "database too slow: no verdict within 2 seconds, nothing stored\n";
  {
    HeldLock Merging(Db);
    Reply Got[2];
    // The clients wait far longer than the board: a server that waited for the lock is
    // answered only when it is released, too late.
    std::thread Other([&] { Got[1] = Exchange(Server->Port(), BoardRequest(Clone + "\n", TOKEN), 15); });
    Got[0] = Exchange(Server->Port(), BoardRequest(First + "\n", TOKEN), 15);
    Other.join();
    for (const Reply &One : Got) {
      EXPECT_EQ(One.Status, 503) << One.Error;
      EXPECT_EQ(One.Body, Slow);
    }
  }
  EXPECT_EQ(Count(), "0");
  EXPECT_EQ(Count("posts"), "0");
  struct Row {
    int Line;
    std::string Posted;
    int Status;
    std::string Body;
  } Rows[] = {
      {__LINE__, First, 201, "PASS ok"},
      {__LINE__, Clone, 201,
       "FAIL clone: SN-0000001 was recorded at 2026-12-17T08:00:00 by station 127.0.0.1 with UUID " + UsableUuid(1)},
      {__LINE__, First, 200, "PASS ok"},
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(R.Line);
    const Reply Got = PostLine(Server->Port(), R.Posted, TOKEN);
    EXPECT_EQ(Got.Status, R.Status) << Got.Error;
    EXPECT_EQ(Got.Body, R.Body + "\n");
  }
  EXPECT_EQ(Count(), "2");
  EXPECT_EQ(Db.Scalar("SELECT COUNT(*) FROM posts p JOIN records r ON r.id = p.record_id"
                      " WHERE r.result = p.result AND r.check_word = p.check_word"),
            "2");
  EXPECT_EQ(Server->Stop(), 0);
  EXPECT_NE(Server->Out().find(" POST /boards 503 database too slow: "), std::string::npos) << Server->Out();
}

// Boards of one identity posting at once to two stations: whichever comes second is the clone,
// never both PASS.
TEST_P(ServeTest, JudgesOneIdentityPostedAtOnceOneAfterTheOther) {
  const auto One = Start(), Two = Start();
  for (unsigned Round = 0; Round < 20; ++Round) {
    SCOPED_TRACE(Round);
    char Serial[32];
    std::snprintf(Serial, sizeof Serial, "SN-RACE-%02u", Round);
    Reply First, Second;
    std::thread Station([&] {
      First = PostLine(One->Port(),
                       Line("2026-12-17T08:00:00", "PASS", "Rev 1.02", Serial, UsableUuid(1000 + Round), "ok"), TOKEN);
    });
    Second = PostLine(Two->Port(),
                      Line("2026-12-17T08:00:01", "PASS", "Rev 1.02", Serial, UsableUuid(2000 + Round), "ok"), TOKEN);
    Station.join();
    ASSERT_EQ(First.Status, 201) << First.Error;
    ASSERT_EQ(Second.Status, 201) << Second.Error;
    EXPECT_NE(First.Body.rfind("PASS ok", 0) == 0, Second.Body.rfind("PASS ok", 0) == 0) << First.Body << Second.Body;
    EXPECT_NE(First.Body.rfind("FAIL clone: ", 0) == 0, Second.Body.rfind("FAIL clone: ", 0) == 0);
  }
}

// One line posted to two stations at once (a board's retry racing its first try, or the same
// line sent twice): it is stored once, and both answers are its verdict, one of them 200.
TEST_P(ServeTest, OneLinePostedTwiceAtOnceIsStoredOnce) {
  const auto One = Start(), Two = Start();
  for (unsigned Round = 0; Round < 20; ++Round) {
    SCOPED_TRACE(Round);
    char Serial[32];
    std::snprintf(Serial, sizeof Serial, "SN-TWICE-%02u", Round);
    // A FAIL line too: it takes no identity's row, only its line's.
    const std::string Body =
        Round % 2 == 0 ? Line("2026-12-17T09:00:00", "PASS", "Rev 1.02", Serial, UsableUuid(3000 + Round), "ok")
                       : Line("2026-12-17T09:00:00", "FAIL", "Rev 1.02", Serial, "-", "unread");
    Reply First, Second;
    std::thread Station([&] { First = PostLine(One->Port(), Body, TOKEN); });
    Second = PostLine(Two->Port(), Body, TOKEN);
    Station.join();
    EXPECT_EQ(First.Status + Second.Status, 201 + 200) << First.Error << Second.Error;
    EXPECT_EQ(First.Body, Second.Body);
  }
  EXPECT_EQ(Db.Scalar("SELECT COUNT(*) FROM records WHERE serial LIKE 'SN-TWICE-%'"), "20");
  EXPECT_EQ(Db.Scalar("SELECT COUNT(*) FROM posts p JOIN records r ON r.id = p.record_id WHERE r.serial LIKE "
                      "'SN-TWICE-%'"),
            "20");
}

// Slow clients, huge bodies, torn lines and wrong tokens all at once: each gets its answer, and
// the boards posting meanwhile are answered before the slow ones are cut off.
TEST_P(ServeTest, BadInputGetsItsAnswerWhileOthersAreServed) {
  const auto Server = Start({"--request-seconds", "4", "--threads", "8"});
  const int Port = Server->Port();
  struct Bad {
    int Line;
    std::string Request;
    std::chrono::milliseconds Gap;
    int Status;
    std::string Body;
  } Rows[] = {
      {__LINE__, BoardRequest(BoardLine(900) + "\n", TOKEN), std::chrono::milliseconds(1000), 408,
       "request not complete within 4 seconds"},
      {__LINE__, BoardRequest(BoardLine(901) + "\n", TOKEN), std::chrono::milliseconds(1000), 408,
       "request not complete within 4 seconds"},
      {__LINE__, BoardRequest(BoardLine(902) + "\n", TOKEN).substr(0, 150), std::chrono::milliseconds(0), 408,
       "request not complete within 4 seconds"}, // headers sent, the body never comes
      {__LINE__, "", std::chrono::milliseconds(0), 408, "request not complete within 4 seconds"}, // nothing at all
      {__LINE__,
       Edited(BoardRequest(std::string(1 << 20, 'x'), TOKEN), "Content-Length: 1048576", "Content-Length: 104857600"),
       std::chrono::milliseconds(0), 413, "body larger than 4096 bytes"},
      {__LINE__,
       "POST /boards HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + TOKEN +
           "\r\nTransfer-Encoding: chunked\r\n\r\n1000\r\n" + std::string(4096, 'x') + "\r\n1000\r\n" +
           std::string(4096, 'x') + "\r\n0\r\n\r\n",
       std::chrono::milliseconds(0), 413, "body larger than 4096 bytes"},
      {__LINE__, "GET /boot/BOARDID.CFG HTTP/1.1\r\nHost: x\r\n" + std::string(100000, 'X') + "\r\n\r\n",
       std::chrono::milliseconds(0), 400, "request larger than 65536 bytes"},
      {__LINE__, BoardRequest(BoardLine(903).substr(0, 50) + "\n", TOKEN), std::chrono::milliseconds(0), 400,
       "bad line: torn: 6 columns, not 8"},
      {__LINE__, BoardRequest(BoardLine(904) + "\n", "guess"), std::chrono::milliseconds(0), 401, "wrong token"},
  };
  std::vector<Reply> Got(std::size(Rows));
  std::vector<Clock::time_point> Answered(std::size(Rows));
  std::vector<std::thread> Clients;
  for (size_t Index = 0; Index < std::size(Rows); ++Index) {
    Clients.emplace_back([&, Index] {
      Got[Index] = Exchange(Port, Rows[Index].Request, 30, Rows[Index].Gap);
      Answered[Index] = Clock::now();
    });
  }
  // Meanwhile the line goes on.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Clock::time_point GoodDone;
  for (unsigned Board = 0; Board < 30; ++Board) {
    const Reply Good = PostLine(Port, BoardLine(Board), TOKEN);
    EXPECT_EQ(Good.Status, 201) << Good.Error;
  }
  GoodDone = Clock::now();
  for (std::thread &Client : Clients) {
    Client.join();
  }
  for (size_t Index = 0; Index < std::size(Rows); ++Index) {
    SCOPED_TRACE(Rows[Index].Line);
    EXPECT_EQ(Got[Index].Status, Rows[Index].Status) << Got[Index].Error;
    EXPECT_EQ(Got[Index].Body, Rows[Index].Body + "\n");
    if (Rows[Index].Status == 408) {
      EXPECT_LT(GoodDone, Answered[Index]); // the others were served while this one still hung on
    }
  }
  EXPECT_EQ(Count(), "30");
}

// SIGTERM while a board's post is half sent: the server stops listening, answers that post, and
// ends with status 0.
TEST_P(ServeTest, ShutdownFinishesTheRequestInFlight) {
  const auto Server = Start();
  const std::string Request = BoardRequest(BoardLine(7) + "\n", TOKEN);
  const size_t Half = Request.size() - 40;
  Reply Got;
  std::atomic<bool> HalfSent{false}, Stopping{false};
  std::thread Board([&] {
    // The request in two pieces: the second after the signal.
    const int Socket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in Where = {};
    Where.sin_family = AF_INET;
    Where.sin_port = htons((uint16_t)Server->Port());
    Where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(Socket, (sockaddr *)&Where, sizeof Where), 0);
    ASSERT_EQ(send(Socket, Request.data(), Half, MSG_NOSIGNAL), (ssize_t)Half);
    HalfSent = true;
    while (!Stopping) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_EQ(send(Socket, Request.data() + Half, Request.size() - Half, MSG_NOSIGNAL),
              (ssize_t)(Request.size() - Half));
    std::string Answer;
    char Buffer[1024];
    for (ssize_t Read; (Read = recv(Socket, Buffer, sizeof Buffer, 0)) > 0;) {
      Answer.append(Buffer, (size_t)Read);
    }
    close(Socket);
    Got.Status = Answer.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(Answer.c_str() + 9) : 0;
    Got.Body = Answer.substr(std::min(Answer.size(), Answer.find("\r\n\r\n") + 4));
  });
  while (!HalfSent) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::thread Stopper([&] {
    Stopping = true;
    EXPECT_EQ(Server->Stop(SIGTERM), 0);
  });
  Board.join();
  Stopper.join();
  EXPECT_EQ(Got.Status, 201);
  EXPECT_EQ(Got.Body, "PASS ok\n");
  EXPECT_EQ(Count(), "1");
  EXPECT_NE(Server->Out().find("stopping (Terminated)"), std::string::npos) << Server->Out();
  EXPECT_NE(Server->Out().find("stopped; 1 posts answered, 1 new lines"), std::string::npos) << Server->Out();
  EXPECT_EQ(Exchange(Server->Port(), BoardRequest(BoardLine(8) + "\n", TOKEN), 5).Status, 0); // no longer listening
}

// ---- load ----------------------------------------------------------------------------------------

// A board that retries as the firmware does: on no answer or a 503, again a little later, until
// Until or the server's exit. Its last reply; Tries counts its posts.
Reply PostUntilStored(const ServerProcess &Server, const std::string &BoardLine, unsigned &Tries, unsigned &Unreachable,
                      Clock::time_point Until = Clock::now() + std::chrono::seconds(60)) {
  Reply Got;
  for (Tries = 1;; ++Tries) {
    const auto Left = std::chrono::duration_cast<std::chrono::seconds>(Until - Clock::now()).count();
    Got = Exchange(Server.Port(), BoardRequest(BoardLine + "\n", TOKEN), (int)std::clamp<long>(Left, 1, 30));
    Unreachable += Got.Status == 503;
    if ((Got.Status != 0 && Got.Status != 503) || Clock::now() > Until || !Server.Running()) {
      return Got;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

struct Figures {
  std::vector<double> Seconds;
  double Wall = 0;
  std::string Summary(const std::string &What) {
    std::sort(Seconds.begin(), Seconds.end());
    const auto At = [&](double Share) { return Seconds.empty() ? 0 : Seconds[(size_t)(Share * (Seconds.size() - 1))]; };
    char Text[256];
    std::snprintf(Text, sizeof Text, "load: %s: %zu lines, p50 %.1f ms, p99 %.1f ms, %.0f lines/s", What.c_str(),
                  Seconds.size(), At(0.5) * 1000, At(0.99) * 1000, Seconds.size() / Wall);
    return Text;
  }
};

// Every board once, and nothing twice.
void ExpectStoredOnce(const TestDatabase &Db, size_t Boards) {
  EXPECT_EQ(Db.Scalar("SELECT COUNT(*) FROM records"), std::to_string(Boards));
  EXPECT_EQ(Db.Scalar("SELECT COUNT(DISTINCT line) FROM records"), std::to_string(Boards));
  EXPECT_EQ(Db.Scalar("SELECT COUNT(*) FROM posts"), std::to_string(Boards));
}

// 500 boards powered on at once, each posting its line as soon as it can.
TEST_P(ServeTest, FiveHundredBoardsAtOnceAreEachStoredOnce) {
  const auto Server = Start();
  constexpr unsigned Boards = 500;
  std::vector<Reply> Got(Boards);
  std::vector<unsigned> Tries(Boards), Unreachable(Boards);
  std::atomic<unsigned> Ready{0};
  std::vector<std::thread> Clients;
  const auto Start = Clock::now();
  for (unsigned Board = 0; Board < Boards; ++Board) {
    Clients.emplace_back([&, Board] {
      ++Ready;
      while (Ready < Boards) {
        std::this_thread::yield();
      }
      Got[Board] = PostUntilStored(*Server, BoardLine(Board), Tries[Board], Unreachable[Board]);
    });
  }
  for (std::thread &Client : Clients) {
    Client.join();
  }
  Figures Load;
  Load.Wall = std::chrono::duration<double>(Clock::now() - Start).count();
  unsigned Late = 0;
  for (unsigned Board = 0; Board < Boards; ++Board) {
    EXPECT_EQ(Got[Board].Status, 201) << Board << ": " << Got[Board].Error;
    // PostgreSQL takes the posts side by side: each is answered the first time. SQLite takes them
    // one at a time, and on a loaded machine the last may wait past the board's 2 s: those are
    // answered 503 with nothing kept (never a lost connection), and their retry is the first post.
    EXPECT_EQ(Tries[Board] - 1, Unreachable[Board]) << Board << ": " << Got[Board].Error;
    if (GetParam() == Backend::Postgres) {
      EXPECT_EQ(Tries[Board], 1u) << Board << ": " << Got[Board].Error;
    }
    Late += Unreachable[Board];
    Load.Seconds.push_back(Got[Board].Seconds);
  }
  ExpectStoredOnce(Db, Boards);
  const std::string Summary = Load.Summary(std::string("500 at once on ") + BackendName(GetParam())) + ", " +
                              std::to_string(Late) + " answers 503 (too late for the board)";
  std::cout << Summary << "\n";
  RecordProperty("figures", Summary);
}

// Boards posting back to back for BOARDID_LOAD_SECONDS (10; make bench runs a minute), each client
// a station's boards one after the other.
TEST_P(ServeTest, SustainedPostsAreEachStoredOnce) {
  const char *Given = std::getenv("BOARDID_LOAD_SECONDS");
  const int Seconds = std::clamp(Given ? std::atoi(Given) : 10, 1, 600);
  const auto Server = Start();
  constexpr unsigned Clients = 32, MostEach = 100000;
  std::vector<std::vector<double>> Latencies(Clients);
  std::vector<unsigned> Failed(Clients), Posted(Clients);
  std::vector<std::thread> Threads;
  const auto Start = Clock::now(), Until = Start + std::chrono::seconds(Seconds);
  for (unsigned Client = 0; Client < Clients; ++Client) {
    Threads.emplace_back([&, Client] {
      for (unsigned Board = 0; Board < MostEach && Clock::now() < Until; ++Board) {
        // A 503 (no verdict within the board's wait: a loaded machine) is asked again, as a board
        // does, within its tries; only a board that never gets its verdict fails.
        Reply Got;
        for (size_t Try = 0; Try < LINE_SERVER_ATTEMPTS; ++Try) {
          Got = PostLine(Server->Port(), BoardLine(Client * MostEach + Board), TOKEN);
          Latencies[Client].push_back(Got.Seconds);
          if (Got.Status != 503) {
            break;
          }
        }
        Failed[Client] += Got.Status != 201;
        ++Posted[Client];
      }
    });
  }
  for (std::thread &Thread : Threads) {
    Thread.join();
  }
  Figures Load;
  Load.Wall = std::chrono::duration<double>(Clock::now() - Start).count();
  for (unsigned Client = 0; Client < Clients; ++Client) {
    EXPECT_EQ(Failed[Client], 0u);
    Load.Seconds.insert(Load.Seconds.end(), Latencies[Client].begin(), Latencies[Client].end());
  }
  size_t Boards = 0;
  for (const unsigned Each : Posted) {
    Boards += Each;
  }
  ExpectStoredOnce(Db, Boards);
  const std::string Summary =
      Load.Summary(std::to_string(Seconds) + " s sustained, 32 clients, on " + BackendName(GetParam()));
  std::cout << Summary << "\n";
  RecordProperty("figures", Summary);
}

INSTANTIATE_TEST_SUITE_P(Backends, ServeTest, ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         [](const auto &Info) { return BackendName(Info.param); });

// ---- a database outage -----------------------------------------------------------------------------

// PostgreSQL stopped in the middle of the load and started again, on a cluster of the test's own:
// the server answers 503 meanwhile, the boards retry, and every line is stored exactly once. The
// test keeps its own time, well inside CTest's: a server that crashed or hangs fails it then, and
// the cluster is stopped however the test ends.
TEST(ServeOutageTest, ADatabaseOutageLosesAndDoublesNothing) {
  const auto GiveUp = Clock::now() + std::chrono::seconds(120);
  support::TempDir Dir{"boardid-serve-outage"};
  const std::string Cluster = (fs::path(BOARDID_SOURCE_DIR) / "tests/tools/records/postgres-cluster.sh").string();
  const std::string State = (Dir.Path() / "postgres").string();
  // Before the start: a start that failed half-way leaves a server to stop too.
  struct ClusterGone {
    std::string Script, State;
    ~ClusterGone() { RunProgram(Script, {"stop", State}, "/", 120); }
  } Cleanup{Cluster, State};
  ASSERT_EQ(RunProgram(Cluster, {"start", State}, Dir.Path(), 120).ExitCode, 0);
  const std::string Url = support::ReadFile(fs::path(State) / "url").value_or("");
  std::optional<TestDatabase> Db;
  Db.emplace(Backend::Postgres, Url.substr(0, Url.find('\n')));
  Dir.Write("token", TOKEN + "\n");
  ServerProcess Server(Db->Url(), {"--token-file", (Dir.Path() / "token").string()}, Dir.Path());
  ASSERT_TRUE(Server.Listening()) << Server.Err();

  constexpr unsigned Boards = 400, Clients = 16;
  std::vector<Reply> Got(Boards);
  std::vector<unsigned> Tries(Boards), Unreachable(Boards);
  std::atomic<unsigned> Next{0}, Done{0};
  std::atomic<bool> Stopped{false};
  std::vector<std::thread> Threads;
  for (unsigned Client = 0; Client < Clients; ++Client) {
    Threads.emplace_back([&] {
      for (unsigned Board; Clock::now() < GiveUp && (Board = Next++) < Boards;) {
        // The last three quarters wait for the outage, however slowly a loaded machine stops
        // the server: the outage always falls mid-load.
        while (Board >= Boards / 4 && !Stopped && Clock::now() < GiveUp) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        Got[Board] = PostUntilStored(Server, BoardLine(Board), Tries[Board], Unreachable[Board], GiveUp);
        ++Done;
        std::this_thread::sleep_for(std::chrono::milliseconds(20)); // a line's pace, so the outage falls mid-load
      }
    });
  }
  while (Done < Boards / 4 && Clock::now() < GiveUp && Server.Running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const bool Paused = RunProgram(Cluster, {"pause", State}, Dir.Path(), 120).ExitCode == 0;
  Stopped = true;
  EXPECT_TRUE(Paused); // the clients are running: the test goes on to join them
  const unsigned AtOutage = Done;
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(RunProgram(Cluster, {"resume", State}, Dir.Path(), 120).ExitCode, 0);
  for (std::thread &Thread : Threads) {
    Thread.join();
  }
  if (!Server.Running() || Clock::now() >= GiveUp) {
    ADD_FAILURE() << (Server.Running() ? "the load did not end in the test's time"
                                       : "the server under test exited during the load")
                  << ": " << Server.Err();
    return; // the server is killed and the cluster stopped on the way out
  }
  unsigned Answered503 = 0, Retried = 0;
  for (unsigned Board = 0; Board < Boards; ++Board) {
    EXPECT_TRUE(Got[Board].Status == 201 || Got[Board].Status == 200) << Board << ": " << Got[Board].Error;
    EXPECT_EQ(Got[Board].Body.substr(0, 4), "PASS") << Got[Board].Body;
    Answered503 += Unreachable[Board];
    Retried += Tries[Board] > 1;
  }
  EXPECT_GT(Answered503, 0u);
  EXPECT_LT(AtOutage, Boards);
  ExpectStoredOnce(*Db, Boards);
  const std::string Summary = "outage: " + std::to_string(Answered503) + " answers 503 to " + std::to_string(Retried) +
                              " boards during the outage, every one of " + std::to_string(Boards) +
                              " stored once after their retries";
  std::cout << Summary << "\n";
  RecordProperty("figures", Summary);
  EXPECT_NE(Server.Out().find(" 503 database unreachable\n"), std::string::npos);
  EXPECT_EQ(Server.Stop(), 0);
  Db.reset();
}

// ---- start-up, and the files of a network boot ---------------------------------------------------

TEST(ServeStartTest, RefusesToStartWithoutWhatItNeeds) {
  support::TempDir Dir{"boardid-serve-start"};
  Dir.Write("token", TOKEN + "\n");
  Dir.Write("empty-token", "\n");
  Dir.Write("no-line", "");
  Dir.Write("spaced-token", "two words\n");
  fs::create_directories(Dir.Path() / "no-images");
  Dir.Write("own-token/BOOTX64.EFI", "MZ");
  Dir.Write("own-token/BOARDID.CFG", "countdown = 5\nToken = mine\n");
  const std::string Db = (Dir.Path() / "boards.sqlite").string();
  struct Row {
    int Line;
    std::vector<std::string> Args;
    std::string Err;
  } Rows[] = {
      {__LINE__,
       {},
       "boardid-records: serve: needs --token-file FILE (the line's token), or --no-token to take posts "
       "from anyone (boardid-records --help)\n"},
      {__LINE__,
       {"--no-token", "--token-file", "token"},
       "boardid-records: serve: --token-file and --no-token exclude each other"},
      {__LINE__,
       {"--token-file", "missing"},
       "boardid-records: serve: missing: cannot be read (No such file or directory)\n"},
      {__LINE__, {"--token-file", "empty-token"}, "boardid-records: serve: empty-token: no token in its first line\n"},
      {__LINE__, {"--token-file", "no-line"}, "boardid-records: serve: no-line: no token in its first line\n"},
      {__LINE__,
       {"--token-file", "spaced-token"},
       "boardid-records: serve: spaced-token: the token must be printable ASCII without spaces\n"},
      {__LINE__, {"--no-token", "--listen", "127.0.0.1"}, "boardid-records: serve: --listen needs ADDRESS:PORT"},
      {__LINE__,
       {"--no-token", "--listen", "127.0.0.1:http"},
       "boardid-records: serve: --listen needs ADDRESS:PORT (127.0.0.1:8080; port 0 takes a free one), not "
       "'127.0.0.1:http' (boardid-records --help)\n"},
      {__LINE__,
       {"--no-token", "--listen", "127.0.0.1:65536"},
       "boardid-records: serve: --listen needs ADDRESS:PORT (127.0.0.1:8080; port 0 takes a free one), not "
       "'127.0.0.1:65536'"},
      {__LINE__,
       {"--no-token", "--threads", "0"},
       "boardid-records: serve: --threads '0' is out of range (1 to 256) (boardid-records --help)\n"},
      {__LINE__,
       {"--no-token", "--threads", "many"},
       "boardid-records: serve: --threads 'many' is no number (1 to 256) (boardid-records --help)\n"},
      {__LINE__,
       {"--no-token", "--request-seconds", "-5"},
       "boardid-records: serve: --request-seconds '-5' is no number (1 to 600)"},
      {__LINE__,
       {"--no-token", "--images", "absent"},
       "boardid-records: serve: absent: no such directory (make netboot writes build/netboot)\n"},
      {__LINE__,
       {"--no-token", "--images", "no-images"},
       "boardid-records: serve: no-images: no boot image (BOOTX64.EFI, BOOTAA64.EFI, BOOTRISCV64.EFI)\n"},
      {__LINE__,
       {"--token-file", "token", "--images", "own-token"},
       "boardid-records: serve: own-token/BOARDID.CFG sets token itself: the server adds the line's own\n"},
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(R.Line);
    std::vector<std::string> Args = {"--db", Db, "serve"};
    Args.insert(Args.end(), R.Args.begin(), R.Args.end());
    const RunResult Done = RunProgram(RecordsPath(), Args, Dir.Path(), 30);
    EXPECT_EQ(Done.ExitCode, 2);
    EXPECT_EQ(Done.Err.substr(0, R.Err.size()), R.Err);
  }
}

// The BOARDID.CFG it would serve is checked with the board's own parser: a file that every board
// of the line would refuse, or read otherwise than the server means, stops the start.
TEST(ServeStartTest, RefusesAChoicesFileEveryBoardWouldRefuse) {
  support::TempDir Dir{"boardid-serve-choices"};
  Dir.Write("token", TOKEN + "\n");
  Dir.Write("hash-token", "#" + TOKEN + "\n");
  Dir.Write("long-token", std::string(LINE_TOKEN_BYTES, 't') + "\n");
  const struct {
    int Line;
    std::string Choices; // the images' BOARDID.CFG
    std::vector<std::string> Args;
    std::string Err; // empty: it starts
  } Rows[] = {
      {__LINE__, "countdown = 5\n", {"--token-file", "token"}, ""},
      {__LINE__,
       "\xEF\xBB\xBFtoken = mine\n",
       {"--token-file", "token"},
       "boardid-records: serve: bom/BOARDID.CFG sets token itself: the server adds the line's own\n"},
      {__LINE__,
       "countdwn = 5\n",
       {"--token-file", "token"},
       "boardid-records: serve: bom/BOARDID.CFG as served, line 1: unknown key 'countdwn': every board would refuse "
       "it\n"},
      {__LINE__,
       "countdown = 5\n",
       {"--token-file", "long-token"},
       "boardid-records: serve: bom/BOARDID.CFG as served, line 3: token takes 1 to 127 printable characters without "
       "blanks (the value is not shown): every board would refuse it\n"},
      {__LINE__,
       "countdown = 5\n",
       {"--token-file", "hash-token"},
       "boardid-records: serve: bom/BOARDID.CFG as served, line 3: token takes 1 to 127 printable characters without "
       "blanks (the value is not shown): every board would refuse it\n"},
      {__LINE__,
       "countdown = 5\n",
       {"--token-file", "token", "--record-url", "https://10.0.2.2/boards"},
       "boardid-records: serve: bom/BOARDID.CFG as served, line 3: record-url takes"},
      {__LINE__,
       "countdown = 5\n",
       {"--token-file", "token", "--record-url", "http://10.0.2.2:99999/boards"},
       "boardid-records: serve: bom/BOARDID.CFG as served, line 3: record-url takes"},
  };
  for (const auto &R : Rows) {
    SCOPED_TRACE(R.Line);
    Dir.Write("bom/BOOTX64.EFI", "MZ");
    Dir.Write("bom/BOARDID.CFG", R.Choices);
    const std::string Db = (Dir.Path() / "boards.sqlite").string();
    std::vector<std::string> Args = {"--images", "bom"};
    Args.insert(Args.end(), R.Args.begin(), R.Args.end());
    if (R.Err.empty()) {
      ServerProcess Server(Db, Args, Dir.Path());
      EXPECT_TRUE(Server.Listening()) << Server.Err();
      continue;
    }
    Args.insert(Args.begin(), {"--db", Db, "serve", "--listen", "127.0.0.1:0"});
    const RunResult Done = RunProgram(RecordsPath(), Args, Dir.Path(), 30);
    EXPECT_EQ(Done.ExitCode, 2);
    EXPECT_EQ(Done.Err.substr(0, R.Err.size()), R.Err);
    EXPECT_EQ(Done.Err.find(TOKEN), std::string::npos) << "the token is never shown";
  }
}

// GET /boot/NAME serves the images and the line's BOARDID.CFG with the server's keys after the
// line's own; --tftp writes the same bytes where PXE fetches them.
TEST(ServeStartTest, ServesTheNetworkBootsFiles) {
  support::TempDir Dir{"boardid-serve-boot"};
  Dir.Write("token", TOKEN + "\n");
  const std::string Image = "MZ" + std::string(70000, '\x90') + "PE";
  Dir.Write("images/BOOTX64.EFI", Image);
  Dir.Write("images/BOARDID.CFG", "countdown = 5\r\nrequire = both\r\n");
  ServerProcess Server(
      (Dir.Path() / "boards.sqlite").string(),
      {"--token-file", "token", "--images", "images", "--tftp", "tftp", "--record-url", "http://10.0.2.2:8080/boards"},
      Dir.Path());
  ASSERT_TRUE(Server.Listening()) << Server.Err();
  const std::string Config = "countdown = 5\r\nrequire = both\r\n# The line server's: where the record goes and the "
                             "line's token.\r\nrecord-url = http://10.0.2.2:8080/boards\r\ntoken = " +
                             TOKEN + "\r\n";
  struct Row {
    int Line;
    std::string Path;
    int Status;
    std::string Type, Body;
  } Rows[] = {
      {__LINE__, "/boot/BOOTX64.EFI", 200, "application/efi", Image},
      {__LINE__, "/boot/BOARDID.CFG", 200, "text/plain", Config},
      {__LINE__, "/boot/BOOTAA64.EFI", 404, "text/plain", "no such boot file: BOOTAA64.EFI\n"},
      {__LINE__, "/boot/../token", 404, "text/plain",
       "not found: the line server answers POST /boards and GET /boot/NAME\n"},
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(R.Line);
    const Reply Got =
        Exchange(Server.Port(), "GET " + R.Path + " HTTP/1.1\r\nHost: 10.0.2.2\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(Got.Status, R.Status) << Got.Error;
    EXPECT_NE(Got.Head.find("Content-Type: " + R.Type), std::string::npos) << Got.Head;
    EXPECT_TRUE(Got.Body == R.Body) << Got.Body.substr(0, 200);
  }
  for (const std::string Where : {"tftp/", "tftp/EFI/BOOT/"}) {
    EXPECT_TRUE(support::ReadFile(Dir.Path() / (Where + "BOOTX64.EFI")) == Image) << Where;
    EXPECT_TRUE(support::ReadFile(Dir.Path() / (Where + "BOARDID.CFG")) == Config) << Where;
  }
  EXPECT_EQ(Server.Stop(SIGINT), 0);
}

} // namespace
