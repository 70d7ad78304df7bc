// The network line on the simulated NIC: a network boot recognised, its volume in memory, BOARDID.CFG fetched beside
// the image, the record line posted with its headers, each answer of the line server judged, retries bounded.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "tests/bridge/BridgeFixture.h"

namespace {

constexpr char TOKEN[] = "Tok3n-of-the-line";
constexpr char RECORD_URL[] = "http://10.0.2.100:8080/boards";
const std::string POST = std::string("POST ") + RECORD_URL;
constexpr UINT64 MS = 10000; // 100 ns units

// The choices the line server hands a PXE board beside its boot file.
// The line that keeps a FAIL on the screen for the operator, at the default fail-seconds.
const std::string FAIL_WAIT = "Press a key when you have read this (powering off in 600 seconds)\n";
const std::string PXE_CHOICES =
    std::string("countdown = 0\nfail-seconds = 0\nrecord-url = ") + RECORD_URL + "\ntoken = " + TOKEN + "\n";

class NetworkTest : public BridgeTest {
protected:
  void SetUp() override {
    BridgeTest::SetUp();
    Fw.SetClock(BoardTime(2026, 12, 15, 8, 30, 0));
    PlaceBoard(Fw, {{"Rev 1.02", "SN-2026-000417"}}, GOOD_UUID);
  }

  // A board booted from the network: its image loaded from the NIC's boot handle.
  EFI_STATUS RunNetworkBoot() {
    ResetApplicationState();
    Fw.ConOut().Clear();
    Fw.StdErr().Clear();
    sim::ImageOptions Options;
    Options.InstallShell = false;
    Options.Device = BootDevice;
    return Fw.RunImage(BoardIdStickMain, Options);
  }

  EFI_HANDLE Boot(sim::NicOptions Options) { return BootDevice = Fw.AddNic(Options); }

  sim::NicOptions Pxe(const std::string &Choices = PXE_CHOICES) {
    sim::NicOptions Options;
    Options.BootedBy = sim::NetworkBoot::Pxe;
    if (!Choices.empty()) {
      Options.TftpFiles["BOARDID.CFG"] = Choices;
    }
    return Options;
  }

  // What a board whose PASS the server did not confirm says of its line, number Line of the
  // record on the volume in memory or the stick.
  static std::string Unconfirmed(size_t Line = 2) {
    return "The line server did not confirm the PASS: FS0:\\BOARDS.TSV line " + std::to_string(Line) +
           " stands as FAIL unconfirmed\n";
  }

  // What the board showed after its report, without CRs.
  std::string Said() {
    std::string Text = support::WithoutScreen(Fw.ConOut());
    Text.erase(std::remove(Text.begin(), Text.end(), '\r'), Text.end());
    const size_t Report = Text.rfind(STAR_RULE);
    Text = Report == std::string::npos ? Text : Text.substr(Report + STAR_RULE.size());
    return Text.substr(std::min(Text.find_first_not_of('\n'), Text.size()));
  }

  std::vector<sim::HttpRequestSeen> Posts(size_t From = 0) const {
    std::vector<sim::HttpRequestSeen> Out;
    for (size_t Index = From; Index < Fw.HttpRequests().size(); ++Index) {
      if (Fw.HttpRequests()[Index].Method == HttpMethodPost) {
        Out.push_back(Fw.HttpRequests()[Index]);
      }
    }
    return Out;
  }

  void ExpectPoweredOff() {
    ASSERT_FALSE(Fw.Resets().empty());
    EXPECT_EQ(Fw.Resets().back().Type, EfiResetShutdown);
    EXPECT_EQ(Fw.HttpChildren(), 0u);
    EXPECT_EQ(StationOpenMemoryHandles(), 0u);
    ExpectCleanedUp();
  }

  EFI_HANDLE BootDevice = nullptr;
};

// A PXE board: its choices come by TFTP from the boot server, its files are written on a volume
// in memory and read back, and its one line goes to the line server with the line's token.
TEST_F(NetworkTest, PxeBoardPostsItsLineWithItsHeaders) {
  Boot(Pxe());
  Fw.AnswerHttp(POST, {{201, "PASS ok\n"}});
  EXPECT_EQ(RunNetworkBoot(), EFI_SUCCESS);
  EXPECT_EQ(Said(), "The line server answered 201: PASS ok\nBOARDID RESULT PASS 0x0\nPowering off\n");
  EXPECT_EQ(Fw.TftpReads(), std::vector<std::string>{"BOARDID.CFG"});
  const auto Sent = Posts();
  ASSERT_EQ(Sent.size(), 1u);
  const sim::HttpRequestSeen &Post = Sent[0];
  EXPECT_EQ(Post.Url, RECORD_URL);
  EXPECT_EQ(Post.Header("Host"), "10.0.2.100:8080");
  EXPECT_EQ(Post.Header("Content-Type"), "text/tab-separated-values");
  EXPECT_EQ(Post.Header("Content-Length"), std::to_string(Post.Body.size()));
  EXPECT_EQ(Post.Header("Connection"), "close");
  EXPECT_EQ(Post.Header("Authorization"), std::string("Bearer ") + TOKEN);
  EXPECT_EQ(Post.Headers.size(), 5u);
  // Exactly one record line, as the stick writes it: the files' strings read back, its checksum.
  EXPECT_EQ(
      RecordLinesOf(RECORD_HEADER + Post.Body),
      std::vector<std::string>{"2026-12-15T08:30:00\tPASS\t0x0\tRev 1.02\tSN-2026-000417\t" + GOOD_UUID + "\tok"});
  EXPECT_EQ(Post.Body.back(), '\n');
  EXPECT_EQ(std::count(Post.Body.begin(), Post.Body.end(), '\n'), 1);
  // The boot's own address, from the PXE base code's mode data: the NIC's stays unset.
  EXPECT_FALSE(Post.UseDefaultAddress);
  EXPECT_EQ(Post.LocalAddress, (std::array<UINT8, 4>{10, 0, 2, 15}));
  EXPECT_EQ(Fw.NicAddress(), (std::array<UINT8, 4>{}));
  // Nothing of the board lands on the firmware's volumes: the volume in memory is gone.
  EXPECT_FALSE(ReadFile("SN.txt"));
  EXPECT_FALSE(ReadFile("BOARDS.TSV"));
  ExpectPoweredOff();
}

// Each answer of the line server, and none: PASS only for a 201 or 200 whose body says PASS;
// a 5xx or no answer is asked again, within the bounded time; the last word is on the screen. The
// request's own send may be late, fail or never end: each attempt within its answer's time (the
// send's and the answer's together), 0.5 s apart, at most LINE_SERVER_ATTEMPTS of them, all within
// LINE_SERVER_TOTAL_MS.
TEST_F(NetworkTest, JudgesEachAnswerOfTheLineServer) {
  Boot(Pxe());
  const sim::HttpAnswer Silent = {0, "", true};
  const sim::HttpAnswer Refused = {0, "", false, EFI_CONNECTION_REFUSED};
  const sim::HttpAnswer Reset = {0, "", false, EFI_SUCCESS, EFI_CONNECTION_RESET};
  const sim::HttpAnswer Broken = {0, "", false, EFI_DEVICE_ERROR};
  const sim::HttpAnswer Pass = {201, "PASS ok\n"};
  const sim::HttpAnswer NeverSent = {.NeverSent = true};
  const sim::HttpAnswer SendReset = {.SentAfter100ns = 100 * MS, .SendStatus = EFI_CONNECTION_RESET};
  const std::string NoAnswer = "The line server did not answer: " + std::string(RECORD_URL);
  struct Row {
    int Line;
    std::vector<sim::HttpAnswer> Answers;
    bool Pass;
    std::string Said; // before the result line
    size_t Posts;
  } Rows[] = {
      {__LINE__, {{201, "PASS ok\n"}}, true, "The line server answered 201: PASS ok", 1},
      {__LINE__, {{200, "PASS repeat\n"}}, true, "The line server answered 200: PASS repeat", 1},
      {__LINE__,
       {{201, "FAIL clone: SN-2026-000417 was recorded at 2026-12-15T09:41:07 by station 10.0.2.15\n"}},
       false,
       "The line server answered 201: FAIL clone: SN-2026-000417 was recorded at 2026-12-15T09:41:07 by station "
       "10.0.2.15",
       1},
      {__LINE__,
       {{400, "bad line: torn or edited\n"}},
       false,
       "The line server answered 400: bad line: torn or edited",
       1},
      {__LINE__, {{401, "wrong token\n"}}, false, "The line server answered 401: wrong token", 1},
      {__LINE__,
       {{413, "body larger than 4096 bytes\n"}},
       false,
       "The line server answered 413: body larger than 4096 bytes",
       1},
      // A 200 that does not say PASS, an answer the driver cannot name, a body that is no text.
      {__LINE__, {{200, "stored\n"}}, false, "The line server answered 200: stored", 1},
      {__LINE__, {{418, "teapot\n"}}, false, "The line server answered a status it does not name: teapot", 1},
      {__LINE__, {{201, std::string("PASS\tok\x01\n", 9)}}, false, "The line server answered 201: PASS?ok?", 1},
      // Asked again: the database comes back, the server comes up, the connection comes back.
      {__LINE__,
       {{503, "database unreachable\n"}, {201, "PASS ok\n"}},
       true,
       "The line server answered 201: PASS ok",
       2},
      {__LINE__, {Silent, {201, "PASS ok\n"}}, true, "The line server answered 201: PASS ok", 2},
      {__LINE__, {Refused, Refused, {201, "PASS ok\n"}}, true, "The line server answered 201: PASS ok", 3},
      {__LINE__, {{.SendStatus = EFI_CONNECTION_RESET}, Pass}, true, "The line server answered 201: PASS ok", 2},
      {__LINE__, {SendReset, SendReset, Pass}, true, "The line server answered 201: PASS ok", 3},
      {__LINE__, {NeverSent, Pass}, true, "The line server answered 201: PASS ok", 2},
      // A send that comes late, its answer after it: within the answer's time, or not.
      {__LINE__,
       {{.Body = "PASS ok\n", .SentAfter100ns = 1500 * MS}},
       true,
       "The line server answered 201: PASS ok",
       1},
      {__LINE__,
       {{.Body = "PASS ok\n", .Delay100ns = 400 * MS, .SentAfter100ns = 1500 * MS}},
       true,
       "The line server answered 201: PASS ok",
       1},
      {__LINE__,
       {{.Body = "PASS ok\n", .Delay100ns = 1000 * MS, .SentAfter100ns = 1500 * MS}},
       false,
       NoAnswer + " (Time Out)",
       3},
      // Never: the last word, or none. Asked at once again, five times; waited for, three, the last
      // one cut to what is left of the whole time.
      {__LINE__, {{503, "database unreachable\n"}}, false, "The line server answered 503: database unreachable", 5},
      {__LINE__, {Silent}, false, NoAnswer + " (Time Out)", 3},
      {__LINE__, {NeverSent}, false, NoAnswer + " (Time Out)", 3},
      {__LINE__, {Refused}, false, NoAnswer + " (Connection Refused)", 5},
      {__LINE__, {Reset}, false, NoAnswer + " (Connection Reset)", 5},
      {__LINE__, {SendReset}, false, NoAnswer + " (Connection Reset)", 5},
      {__LINE__, {Broken}, false, NoAnswer + " (Device Error)", 5},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    Fw.AnswerHttp(POST, Row.Answers);
    const size_t Before = Fw.HttpRequests().size();
    const UINT64 Started = Fw.Now();
    EXPECT_EQ(RunNetworkBoot(), Row.Pass ? EFI_SUCCESS : RECORD_FAILED_STATUS);
    // A FAIL the server names seals the line with its check word; any other answer leaves it unconfirmed.
    const bool Named = Row.Said.find(": FAIL clone") != std::string::npos;
    EXPECT_EQ(Said(), Row.Said + "\n" + (Row.Pass || Named ? "" : Unconfirmed()) + "BOARDID RESULT " +
                          (Row.Pass ? "PASS" : "FAIL") + " 0x0\nPowering off\n");
    const auto Sent = Posts(Before);
    ASSERT_EQ(Sent.size(), Row.Posts);
    ASSERT_LE(Sent.size(), LINE_SERVER_ATTEMPTS);
    for (size_t Index = 0; Index < Sent.size(); ++Index) {
      EXPECT_EQ(Sent[Index].Body, Sent[0].Body); // every attempt the same line: the server stores it once
      if (Index != 0) {
        const UINT64 Gap = Sent[Index].At100ns - Sent[Index - 1].At100ns;
        EXPECT_GE(Gap, LINE_SERVER_RETRY_PAUSE_MS * MS);
        EXPECT_LE(Gap, (LINE_SERVER_ANSWER_MS + LINE_SERVER_RETRY_PAUSE_MS + 10) * MS);
      }
    }
    EXPECT_LE(Fw.Now() - Started, (LINE_SERVER_TOTAL_MS + 10) * MS);
    ExpectPoweredOff();
  }
}

// One post as the record step hands it over, from an image the boot started: the verdict and its
// check word.
struct POST_SEEN {
  BOOLEAN Pass;
  RECORD_CHECK Check;
} PostSeen;

EFI_STATUS EFIAPI PostOneLine(EFI_HANDLE Self, EFI_SYSTEM_TABLE *Table) {
  LibStartup(Self, Table);
  static constexpr CHAR8 LINE[] = "a record line\n";
  NETWORK_BOOT Boot;
  LINE_CHOICES Choices = DEFAULT_LINE_CHOICES;
  LINE_CHOICES_FAULT Fault = {};
  ParseLineChoices(PXE_CHOICES.data(), PXE_CHOICES.size(), &Choices, &Fault);
  PostSeen = {FALSE, CheckRun}; // a word no answer gives
  PostSeen.Pass =
      StationFindNetworkBoot(Self, &Boot) && StationPostRecord(&Boot, &Choices, LINE, sizeof LINE - 1, &PostSeen.Check);
  return EFI_SUCCESS;
}

// A body whose Content-Length is not its own.
sim::HttpAnswer Announced(const std::string &Body, const std::string &Length) {
  return {
      .Body = Body, .Headers = {{"Content-Type", "text/plain"}, {"Content-Length", Length}}, .NoContentLength = true};
}

// Only the server's own form is a verdict: 201 or 200, "PASS" or "FAIL" as the first word of a
// body that is whole and holds no NUL; the check word after it when it fits the verdict.
TEST_F(NetworkTest, TakesOnlyTheServersOwnVerdict) {
  Boot(Pxe());
  const std::string Repeat = "PASS repeat: SN-2026-000417 was recorded at 2026-12-17T08:00:00 by station 10.0.2.16\n";
  const std::string Clone = "FAIL clone: SN-2026-000417 was recorded at 2026-12-15T09:41:07 by station 10.0.2.16\n";
  struct Row {
    int Line;
    sim::HttpAnswer Answer;
    std::string Said; // after "The line server "
    bool Pass = false;
    RECORD_CHECK Check = CheckUnconfirmed;
  } Rows[] = {
      {__LINE__, {201, "PASS ok\n"}, "answered 201: PASS ok", true, CheckOk},
      {__LINE__, {200, Repeat}, "answered 200: " + Repeat.substr(0, Repeat.size() - 1), true, CheckRepeat},
      {__LINE__, {201, "PASS uuid\n"}, "answered 201: PASS uuid", true, CheckUuid},
      {__LINE__, {201, "PASS anonymous: no serial\n"}, "answered 201: PASS anonymous: no serial", true, CheckAnonymous},
      // A PASS that names no check word, or one that is no PASS's.
      {__LINE__, {201, "PASS"}, "answered 201: PASS", true},
      {__LINE__, {201, "PASS\n"}, "answered 201: PASS", true},
      {__LINE__, {201, "PASS okay\n"}, "answered 201: PASS okay", true},
      {__LINE__, {201, "PASS clone\n"}, "answered 201: PASS clone", true},
      {__LINE__, {201, Clone}, "answered 201: " + Clone.substr(0, Clone.size() - 1), false, CheckClone},
      {__LINE__, {201, "FAIL placeholder\n"}, "answered 201: FAIL placeholder", false, CheckPlaceholder},
      {__LINE__, {201, "FAIL uuid\n"}, "answered 201: FAIL uuid", false, CheckUuid},
      {__LINE__, {201, "FAIL nonsense\n"}, "answered 201: FAIL nonsense"},
      {__LINE__, {201, "FAIL ok\n"}, "answered 201: FAIL ok"},
      // Not the server's form.
      {__LINE__, {201, "PASSWORD\n"}, "answered 201: PASSWORD"},
      {__LINE__, {201, "pass ok\n"}, "answered 201: pass ok"},
      {__LINE__, {201, "PASS\tok\n"}, "answered 201: PASS?ok"},
      {__LINE__, {201, std::string("PASS ok\n\0FAIL", 12)}, "answered 201: PASS ok"},
      {__LINE__, {201, std::string("PASS\0", 5)}, "answered 201: PASS?"},
      {__LINE__, {201, " PASS ok\n"}, "answered 201:  PASS ok"},
      // A body other than its Content-Length announced: longer, shorter, cut by the connection.
      {__LINE__, Announced("PASSWORD\n", "4"), "answered 201: PASSWORD"},
      {__LINE__, Announced("PASS ok\n", "20"), "answered 201: PASS ok"},
      {__LINE__, {.Body = "PASS ok\n", .BodyClosesAt = 4}, "answered 201: PASS"},
      {__LINE__, {.Body = "FAIL clone: x\n", .BodyClosesAt = 10}, "answered 201: FAIL clone"},
      // Not a verdict: another status, or none at all.
      {__LINE__, {401, "wrong token\n"}, "answered 401: wrong token"},
      {__LINE__, {400, "FAIL clone: x\n"}, "answered 400: FAIL clone: x"},
      {__LINE__, {503, ""}, "answered 503: "},
      {__LINE__, {.Status = 0, .Silent = true}, "did not answer: " + std::string(RECORD_URL) + " (Time Out)"},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    Fw.AnswerHttp(POST, {Row.Answer});
    Fw.ConOut().Clear();
    sim::ImageOptions Options;
    Options.InstallShell = false;
    Options.Device = BootDevice;
    Fw.RunImage(PostOneLine, Options);
    ResetApplicationState();
    EXPECT_EQ(PostSeen.Pass, Row.Pass);
    EXPECT_EQ(PostSeen.Check, Row.Check) << RECORD_CHECK_WORDS[PostSeen.Check];
    EXPECT_EQ(Fw.ConOut().Utf8(), CrLf("The line server " + Row.Said + "\n"));
    EXPECT_EQ(Fw.HttpChildren(), 0u);
  }
}

// An answer in parts, with or without its length, is read whole.
TEST_F(NetworkTest, ReadsAnAnswerInParts) {
  Boot(Pxe());
  struct Row {
    int Line;
    sim::HttpAnswer Answer;
    std::string Said;
  } Rows[] = {
      {__LINE__, {201, "PASS ok\n", false, EFI_SUCCESS, EFI_SUCCESS, 0, 3}, "PASS ok"},
      {__LINE__, {201, "PASS repeat\n", false, EFI_SUCCESS, EFI_SUCCESS, 0, 5, {}, true}, "PASS repeat"},
      {__LINE__, {201, std::string(600, 'P'), false, EFI_SUCCESS, EFI_SUCCESS, 0, 100}, std::string(200, 'P')},
      // An answer that comes late, but within the answer's bound.
      {__LINE__, {201, "PASS ok\n", false, EFI_SUCCESS, EFI_SUCCESS, (LINE_SERVER_ANSWER_MS / 2) * MS}, "PASS ok"},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    Fw.AnswerHttp(POST, {Row.Answer});
    RunNetworkBoot();
    EXPECT_NE(Said().find("The line server answered 201: " + Row.Said + "\n"), std::string::npos) << Said();
    ExpectPoweredOff();
  }
}

// A driver that will not take the boot's address for a child gets it set on the NIC, through
// IP4 Config2, once; the record then goes out on the NIC's own address.
TEST_F(NetworkTest, SetsTheBootsAddressWhereTheDriverWantsIt) {
  sim::NicOptions Options = Pxe();
  Options.StationAddressRefused = true;
  Boot(Options);
  Fw.AnswerHttp(POST, {{201, "PASS ok\n"}});
  EXPECT_EQ(RunNetworkBoot(), EFI_SUCCESS);
  const auto Sent = Posts();
  ASSERT_EQ(Sent.size(), 2u);
  EXPECT_EQ(Sent[0].Answered, EFI_NO_MAPPING);
  EXPECT_TRUE(Sent[1].UseDefaultAddress);
  EXPECT_EQ(Fw.NicAddress(), (std::array<UINT8, 4>{10, 0, 2, 15}));
  EXPECT_EQ(Fw.NicPolicy(), Ip4Config2PolicyStatic);
  ExpectPoweredOff();
}

// HTTP boot: the choices come from beside the image's URL, the record goes to its server's
// /boards, the address from the IPv4 node of the image's device path.
TEST_F(NetworkTest, HttpBootFetchesItsChoicesBesideTheImage) {
  sim::NicOptions Options;
  Options.BootedBy = sim::NetworkBoot::Http;
  Options.ImageUrl = "http://10.0.2.100:8080/boot/x64/BOOTX64.EFI";
  Boot(Options);
  const std::string Choices = std::string("countdown = 0\nfail-seconds = 0\ntoken = ") + TOKEN + "\n";
  struct Row {
    int Line;
    std::vector<sim::HttpAnswer> Config;
    bool Posted;
    std::string Said, Err;
  } Rows[] = {
      {__LINE__, {{200, Choices}}, true, "The line server answered 201: PASS ok\nBOARDID RESULT PASS 0x0\n", ""},
      // None there: the defaults (and their countdown).
      {__LINE__, {{404, "not found\n"}}, true, "The line server answered 201: PASS ok\nBOARDID RESULT PASS 0x0\n", ""},
      // One that cannot be fetched, or is not understood: nothing is written, nothing posted.
      {__LINE__,
       {{500, "oops\n"}},
       false,
       "BOARDID RESULT FAIL 0x8000000000000018\n" + FAIL_WAIT,
       "Failed to fetch the line's choices BOARDID.CFG from beside the image (Protocol Error)\n"},
      // Cut short, the connection closed or the bytes stopped before the announced length, or
      // longer than announced: a lost "uuid = fail" would pass a board that fails.
      {__LINE__,
       {{.Status = 200, .Body = Choices + "uuid = fail\n", .BodyClosesAt = Choices.size()}},
       false,
       "BOARDID RESULT FAIL 0x8000000000000018\n" + FAIL_WAIT,
       "Failed to fetch the line's choices BOARDID.CFG from beside the image (Protocol Error)\n"},
      {__LINE__,
       {{.Status = 200,
         .Body = Choices,
         .Headers = {{"Content-Length", std::to_string(Choices.size() + 12)}},
         .NoContentLength = true}},
       false,
       "BOARDID RESULT FAIL 0x8000000000000018\n" + FAIL_WAIT,
       "Failed to fetch the line's choices BOARDID.CFG from beside the image (Protocol Error)\n"},
      {__LINE__,
       {{.Status = 200,
         .Body = Choices + "uuid = fail\n",
         .Headers = {{"Content-Length", std::to_string(Choices.size())}},
         .NoContentLength = true}},
       false,
       "BOARDID RESULT FAIL 0x8000000000000018\n" + FAIL_WAIT,
       "Failed to fetch the line's choices BOARDID.CFG from beside the image (Protocol Error)\n"},
      // Without a Content-Length, what the driver ends without an error is the file; a connection
      // that ends in an error, even after what looks like a whole file, is no end of one.
      {__LINE__,
       {{.Status = 200, .Body = Choices + "uuid = fail\n", .NoContentLength = true, .BodyClosesAt = Choices.size()}},
       false,
       "BOARDID RESULT FAIL 0x8000000000000018\n" + FAIL_WAIT,
       "Failed to fetch the line's choices BOARDID.CFG from beside the image (Protocol Error)\n"},
      {__LINE__,
       {{.Status = 200, .Body = Choices, .BodyChunk = 5, .NoContentLength = true}},
       true,
       "The line server answered 201: PASS ok\nBOARDID RESULT PASS 0x0\n",
       ""},
      {__LINE__,
       {{200, "countdwn = 0\n"}},
       false,
       "BOARDID RESULT FAIL 0x8000000000000002\n" + FAIL_WAIT,
       "FS0:\\BOARDID.CFG line 1: unknown key 'countdwn'\n"},
      {__LINE__,
       {{200, "# " + std::string(5000, '-') + "\n"}},
       false,
       "BOARDID RESULT FAIL 0x8000000000000004\n" + FAIL_WAIT,
       "FS0:\\BOARDID.CFG is larger than 4096 bytes: not the line's choices\n"},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    Fw.AnswerHttp("GET http://10.0.2.100:8080/boot/x64/BOARDID.CFG", Row.Config);
    Fw.AnswerHttp("POST http://10.0.2.100:8080/boards", {{201, "PASS ok\n"}});
    const size_t Before = Fw.HttpRequests().size();
    RunNetworkBoot();
    const std::string Text = Said();
    EXPECT_EQ(Text.substr(0, Text.find("Powering off")), Row.Said);
    EXPECT_EQ(Fw.StdErr().Utf8(), CrLf(Row.Err));
    const auto Sent = Posts(Before);
    EXPECT_EQ(Sent.size(), Row.Posted ? 1u : 0u);
    if (!Sent.empty()) {
      EXPECT_EQ(Sent[0].Header("Host"), "10.0.2.100:8080");
      EXPECT_EQ(Sent[0].Header("Authorization"), Row.Config[0].Status == 200
                                                     ? std::optional<std::string>(std::string("Bearer ") + TOKEN)
                                                     : std::nullopt);
      EXPECT_FALSE(Sent[0].UseDefaultAddress);
      EXPECT_EQ(Sent[0].LocalAddress, (std::array<UINT8, 4>{10, 0, 2, 15}));
    }
    ExpectPoweredOff();
  }
}

// A BOARDID.CFG served by TFTP that is larger than any file of choices: refused as such, before
// anything is written.
TEST_F(NetworkTest, PxeChoicesLargerThanAnyFileOfChoicesAreRefused) {
  Boot(Pxe("# " + std::string(5000, '-') + "\n"));
  Fw.AnswerHttp(POST, {{201, "PASS ok\n"}});
  RunNetworkBoot();
  const std::string Text = Said();
  EXPECT_EQ(Text.substr(0, Text.find("Powering off")), "BOARDID RESULT FAIL 0x8000000000000004\n" + FAIL_WAIT);
  EXPECT_EQ(Fw.StdErr().Utf8(), CrLf("FS0:\\BOARDID.CFG is larger than 4096 bytes: not the line's choices\n"));
  EXPECT_TRUE(Posts().empty());
  ExpectPoweredOff();
}

// An HTTP boot whose device path tells no address: the board gets one by DHCP on the boot's NIC.
TEST_F(NetworkTest, ABootWithoutItsAddressTakesOneByDhcp) {
  sim::NicOptions Options;
  Options.BootedBy = sim::NetworkBoot::Http;
  Options.Ipv4NodeHasAddress = false;
  Boot(Options);
  Fw.AnswerHttp("GET http://10.0.2.100:8080/boot/BOARDID.CFG", {{200, "countdown = 0\n"}});
  Fw.AnswerHttp("POST http://10.0.2.100:8080/boards", {{201, "PASS ok\n"}});
  EXPECT_EQ(RunNetworkBoot(), EFI_SUCCESS);
  EXPECT_EQ(Said(), "The line server answered 201: PASS ok\nBOARDID RESULT PASS 0x0\nPowering off\n");
  EXPECT_EQ(Fw.NicPolicy(), Ip4Config2PolicyDhcp);
  EXPECT_EQ(Fw.ConnectCalls(), 0u); // the boot's own NIC: nothing else to connect
  ASSERT_EQ(Fw.HttpRequests().size(), 2u);
  EXPECT_TRUE(Fw.HttpRequests()[0].UseDefaultAddress);
  EXPECT_EQ(Fw.HttpRequests()[1].Answered, EFI_SUCCESS);
  ExpectPoweredOff();
}

// What a boot tells, seen from an image it started.
struct BOOT_SEEN {
  BOOLEAN Network;
  NETWORK_BOOT Found;
  char Url[RECORD_URL_BYTES];
  EFI_STATUS UrlStatus;
} BootSeen;

EFI_STATUS EFIAPI SeeTheBoot(EFI_HANDLE Self, EFI_SYSTEM_TABLE *Table) {
  LibStartup(Self, Table);
  BootSeen = {};
  BootSeen.Network = StationFindNetworkBoot(Self, &BootSeen.Found);
  BootSeen.UrlStatus = BootSeen.Network ? StationDefaultRecordUrl(&BootSeen.Found, BootSeen.Url) : EFI_NOT_FOUND;
  return EFI_SUCCESS;
}

// What the boot tells, and where the record goes by default.
TEST(NetworkBootTest, RecognisesTheBoot) {
  struct Row {
    int Line;
    sim::NetworkBoot By;
    bool PxeBaseCode, Ipv4NodeHasAddress;
    std::string ImageUrl;
    std::string DefaultUrl; // empty: none
    std::array<UINT8, 4> Station;
  } Rows[] = {
      {__LINE__, sim::NetworkBoot::Pxe, true, false, "", "http://10.0.2.2:8080/boards", {10, 0, 2, 15}},
      {__LINE__, sim::NetworkBoot::Pxe, false, false, "", "", {0, 0, 0, 0}},
      {__LINE__,
       sim::NetworkBoot::Http,
       false,
       true,
       "http://10.0.2.100:8080/boot/BOOTX64.EFI",
       "http://10.0.2.100:8080/boards",
       {10, 0, 2, 15}},
      {__LINE__,
       sim::NetworkBoot::Http,
       false,
       false,
       "http://line:81/BOOTX64.EFI",
       "http://line:81/boards",
       {0, 0, 0, 0}},
      // A NIC's own handle, with no boot behind it, is a network path too (and tells no server).
      {__LINE__, sim::NetworkBoot::None, false, false, "", "", {0, 0, 0, 0}},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    sim::Firmware Board;
    sim::NicOptions Options;
    Options.BootedBy = Row.By;
    Options.PxeBaseCode = Row.PxeBaseCode;
    Options.Ipv4NodeHasAddress = Row.Ipv4NodeHasAddress;
    Options.ImageUrl = Row.ImageUrl;
    sim::ImageOptions Image;
    Image.InstallShell = false;
    Image.Device = Board.AddNic(Options);
    Board.RunImage(SeeTheBoot, Image);
    ResetApplicationState(); // the library forgets this board before the next one
    EXPECT_TRUE(BootSeen.Network);
    EXPECT_EQ(BootSeen.Found.Kind, Row.By == sim::NetworkBoot::Http ? NetworkBootHttp : NetworkBootPxe);
    EXPECT_EQ(std::string(BootSeen.Found.ImageUrl), Row.ImageUrl);
    EXPECT_EQ(std::vector<UINT8>(BootSeen.Found.Station.Addr, BootSeen.Found.Station.Addr + 4),
              std::vector<UINT8>(Row.Station.begin(), Row.Station.end()));
    EXPECT_EQ(BootSeen.UrlStatus == EFI_SUCCESS ? std::string(BootSeen.Url) : "", Row.DefaultUrl);
    EXPECT_TRUE(Board.Problems().empty());
  }
}

// A stick is no network boot, even with a NIC on the board.
TEST_F(NetworkTest, AStickIsNoNetworkBoot) {
  Fw.AddNic();
  sim::ImageOptions Stick;
  Stick.InstallShell = false;
  Fw.RunImage(SeeTheBoot, Stick);
  EXPECT_FALSE(BootSeen.Network);
}

// A stick whose choices name a record URL: the board connects its NIC, brings it up by DHCP,
// keeps its stick record and posts the same line; PASS needs both.
TEST_F(NetworkTest, StickBoardPostsToo) {
  sim::NicOptions Options;
  Options.Connected = false;
  Boot(Options);
  WriteFile("BOARDID.CFG", PXE_CHOICES);
  struct Row {
    int Line;
    std::vector<sim::HttpAnswer> Answers;
    bool Pass;
    std::string Said;
  } Rows[] = {
      {__LINE__, {{201, "PASS ok\n"}}, true, "The line server answered 201: PASS ok"},
      // The stick saw this board before; the line server saw its identity on another board.
      {__LINE__,
       {{201, "FAIL clone: seen at station 10.0.2.16\n"}},
       false,
       "A repeat: this Version and Serial Number were recorded at 2026-12-15T08:30:00 for this board's System UUID\n"
       "The line server answered 201: FAIL clone: seen at station 10.0.2.16"},
  };
  size_t Lines = 0;
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    Fw.AnswerHttp(POST, Row.Answers);
    const size_t Before = Fw.HttpRequests().size();
    EXPECT_EQ(RunStick(Starter::BootManager), Row.Pass ? EFI_SUCCESS : RECORD_FAILED_STATUS);
    EXPECT_EQ(Said(), Row.Said + "\n" + "BOARDID RESULT " + (Row.Pass ? "PASS" : "FAIL") + " 0x0\nPowering off\n");
    EXPECT_EQ(Fw.ConnectCalls(), Lines + 1); // the NIC's controller alone, each run
    EXPECT_EQ(Fw.NicPolicy(), Ip4Config2PolicyDhcp);
    const auto Sent = Posts(Before);
    ASSERT_EQ(Sent.size(), 1u);
    EXPECT_TRUE(Sent[0].UseDefaultAddress);
    const auto Record = RecordLinesOf(ReadFile("BOARDS.TSV").value_or(""));
    ASSERT_EQ(Record.size(), ++Lines);
    // The PASS line went to the server; the stick keeps it only when the server confirmed it, and
    // otherwise the same line as FAIL, with the server's check word.
    std::string Kept = RecordLinesOf(RECORD_HEADER + Sent[0].Body).at(0);
    if (!Row.Pass) {
      Kept = Kept.replace(Kept.find("\tPASS\t"), 6, "\tFAIL\t").substr(0, Kept.rfind('\t')) + "\tclone";
    }
    EXPECT_EQ(Record.back(), Kept);
    EXPECT_EQ(ReadFile("BOARDS.TSV")->find(TOKEN), std::string::npos);
    ExpectPoweredOff();
  }
}

// A NIC whose device path does not tell it is one: every controller is connected, and the board
// posts all the same.
TEST_F(NetworkTest, StickBoardConnectsEveryControllerForANicItCannotTell) {
  sim::NicOptions Untold;
  Untold.Connected = Untold.MacNode = false;
  Boot(Untold);
  Fw.AnswerHttp(POST, {{201, "PASS ok\n"}});
  WriteFile("BOARDID.CFG", PXE_CHOICES);
  EXPECT_EQ(RunStick(Starter::BootManager), EFI_SUCCESS);
  EXPECT_GT(Fw.ConnectCalls(), 1u);
  EXPECT_EQ(Posts().size(), 1u);
  ExpectPoweredOff();
}

// A stick board whose NIC never gets an address: its stick record stays, its verdict is FAIL,
// and the wait for DHCP is bounded.
TEST_F(NetworkTest, StickBoardWithoutAnAddressFails) {
  sim::NicOptions Options;
  Options.Connected = false;
  Options.DhcpNeverAnswers = true;
  Boot(Options);
  WriteFile("BOARDID.CFG", PXE_CHOICES);
  const UINT64 Started = Fw.Now();
  EXPECT_EQ(RunStick(Starter::BootManager), RECORD_FAILED_STATUS);
  EXPECT_EQ(Said(), "The line server did not answer: " + std::string(RECORD_URL) + " (No Mapping)\n" + Unconfirmed() +
                        "BOARDID RESULT FAIL 0x0\nPowering off\n");
  EXPECT_LE(Fw.Now() - Started, (LINE_SERVER_DHCP_MS + 1000) * MS);
  EXPECT_TRUE(Fw.HttpRequests().empty());
  EXPECT_EQ(RecordLinesOf(ReadFile("BOARDS.TSV").value_or("")).size(), 1u);
  ExpectPoweredOff();
}

// A stick that carries the station's own address: its NIC is set static (the manual address with
// its mask, the gateway) instead of DHCP, and the line goes out as soon as the driver has the
// address. An address the driver refuses or never takes fails the board, naming it, its stick line
// kept; the address's wait is within the post's bounds.
TEST_F(NetworkTest, StickBoardWithItsOwnAddressPostsAtOnce) {
  sim::NicOptions Options;
  Options.Connected = false;
  Boot(Options);
  const auto Nic = [](UINT64 ManualMs, EFI_STATUS Manual = EFI_SUCCESS, EFI_STATUS Gateway = EFI_SUCCESS) {
    sim::NicOptions Nic;
    Nic.Manual100ns = ManualMs * MS;
    Nic.ManualAddressAnswer = Manual;
    Nic.GatewayAnswer = Gateway;
    return Nic;
  };
  const std::string Own = "address = 192.168.40.23/24\n",
                    Routed = "address = 192.168.40.23/22\ngateway = 192.168.41.1\n";
  const std::vector<std::string> Static = {"policy static", "manual 192.168.40.23/255.255.255.0"};
  const std::vector<std::string> WithGateway = {"policy static", "manual 192.168.40.23/255.255.252.0",
                                                "gateway 192.168.41.1"};
  const std::string Pass = "The line server answered 201: PASS ok\n", NotSet = "The station's address 192.168.40.23/";
  struct Row {
    int Line;
    std::string Address; // the choices' address lines
    sim::NicOptions Nic;
    std::vector<std::string> Sets;     // what IP4 Config2 was given
    std::optional<UINT64> PostAfterMs; // the first post, after the last of them
    std::string Said;                  // before the result line; the stick's line unconfirmed unless PASS
    sim::HttpAnswer Answer = {201, "PASS ok\n"};
  } Rows[] = {
      // DHCP, for comparison: its address comes 4 s after the policy is set.
      {__LINE__, "", Nic(0), {"policy dhcp"}, 4000, Pass},
      {__LINE__, Own, Nic(0), Static, 0, Pass},
      {__LINE__, Routed, Nic(0), WithGateway, 0, Pass},
      {__LINE__, Own, Nic(300), Static, 300, Pass},
      {__LINE__, Own, Nic(0, EFI_ACCESS_DENIED), Static, std::nullopt,
       NotSet + "24 could not be set (Access Denied)\n"},
      {__LINE__, Routed, Nic(0, EFI_SUCCESS, EFI_INVALID_PARAMETER), WithGateway, std::nullopt,
       NotSet + "22 could not be set (Invalid Parameter)\n"},
      {__LINE__, Own, Nic(60000), Static, std::nullopt, NotSet + "24 could not be set (No Mapping)\n"},
      // A late address and a silent server: the attempts get what is left of the post's time.
      {__LINE__,
       Own,
       Nic(1500),
       Static,
       1500,
       "The line server did not answer: " + std::string(RECORD_URL) + " (Time Out)\n",
       {0, "", true}},
  };
  size_t Lines = 0;
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    const std::string Serial = "SN-2026-" + std::to_string(100000 + Row.Line);
    PlaceBoard(Fw, {{"Rev 1.02", Serial.c_str()}}, GOOD_UUID);
    Fw.RestartNic(Row.Nic);
    WriteFile("BOARDID.CFG", PXE_CHOICES + Row.Address);
    Fw.AnswerHttp(POST, {Row.Answer});
    const size_t RequestsBefore = Fw.HttpRequests().size(), SetsBefore = Fw.Ip4ConfigSets().size();
    const bool Passes = Row.Said == Pass;
    EXPECT_EQ(RunStick(Starter::BootManager), Passes ? EFI_SUCCESS : RECORD_FAILED_STATUS);
    ++Lines;
    EXPECT_EQ(Said(), Row.Said + (Passes ? "" : Unconfirmed(Lines + 1)) + "BOARDID RESULT " +
                          (Passes ? "PASS" : "FAIL") + " 0x0\nPowering off\n");
    const std::vector<sim::Ip4ConfigSet> Sets(Fw.Ip4ConfigSets().begin() + (long)SetsBefore, Fw.Ip4ConfigSets().end());
    std::vector<std::string> Given;
    for (const auto &Set : Sets) {
      Given.push_back(Set.What);
    }
    EXPECT_EQ(Given, Row.Sets);
    const auto Sent = Posts(RequestsBefore);
    EXPECT_EQ(Sent.empty(), !Row.PostAfterMs.has_value());
    if (!Sent.empty() && !Sets.empty() && Row.PostAfterMs) {
      EXPECT_EQ(Sent[0].At100ns - Sets.back().At100ns, *Row.PostAfterMs * MS);
      EXPECT_TRUE(Sent[0].UseDefaultAddress);
      EXPECT_EQ(Sent[0].Body.find(Serial) != std::string::npos, true);
    }
    if (!Row.Address.empty() && !Sets.empty()) {
      EXPECT_LE(Fw.Now() - Sets.front().At100ns, LINE_SERVER_TOTAL_MS * MS);
    }
    EXPECT_EQ(RecordLinesOf(ReadFile("BOARDS.TSV").value_or("")).size(), Lines);
    ExpectPoweredOff();
  }
}

// A board booted from the network keeps its boot's address: choices that name a station's address
// (a stick's key, which the line server never serves) fail it, and its NIC is left alone.
TEST_F(NetworkTest, ANetworkBootTakesNoStationAddress) {
  Boot(Pxe(PXE_CHOICES + "address = 10.0.2.15/24\n"));
  Fw.AnswerHttp(POST, {{201, "PASS ok\n"}});
  EXPECT_EQ(RunNetworkBoot(), RECORD_FAILED_STATUS);
  EXPECT_EQ(Said(), "The station's address in BOARDID.CFG is a stick's: a board booted from the network keeps its "
                    "boot's\n" +
                        Unconfirmed() + "BOARDID RESULT FAIL 0x0\nPowering off\n");
  EXPECT_TRUE(Posts().empty());
  EXPECT_TRUE(Fw.Ip4ConfigSets().empty());
  ExpectPoweredOff();
}

// The token goes in its header and nowhere else: not on either console, whatever the run says,
// not in a line that names a fault of the file, not in an answer that echoes the request, not in
// the record.
TEST_F(NetworkTest, TheTokenIsNeverShown) {
  struct Row {
    int Line;
    std::string Choices;
    std::string Said; // a part of what the board says
    sim::HttpAnswer Answer = {401, "wrong token\n"};
  } Rows[] = {
      {__LINE__, PXE_CHOICES, "answered 401"},
      // Something other than the line server at its address, answering with the request.
      {__LINE__,
       PXE_CHOICES,
       "answered 400: Authorization: Bearer (the token), Host: 10.0.2.100:8080",
       {400, std::string("Authorization: Bearer ") + TOKEN + ", Host: 10.0.2.100:8080\n"}},
      // The token across the shown text's end: not a byte of it shown.
      {__LINE__,
       PXE_CHOICES,
       "answered 200: " + std::string(193, '.') + "(the to\r\n",
       {200, std::string(193, '.') + TOKEN + "\n"}},
      {__LINE__, PXE_CHOICES + "token = " + TOKEN + "\n", "set a second time: 'token'"},
      {__LINE__, "token = " + std::string(TOKEN) + " and more\n", "token takes"},
      {__LINE__, "token " + std::string(TOKEN) + "\n", "not a 'key = value' line, for the key 'token'"},
      {__LINE__, "token: " + std::string(TOKEN) + "\n", "not a 'key = value' line, for the key 'token'"},
      {__LINE__, "token = " + std::string(TOKEN) + std::string(130, 'x') + "\n", "token takes"},
  };
  sim::NicOptions Options = Pxe("");
  sim::NicOptions *Nic = &Options;
  Boot(*Nic);
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    LINE_CHOICES Parsed = DEFAULT_LINE_CHOICES;
    LINE_CHOICES_FAULT Fault = {};
    ParseLineChoices(Row.Choices.data(), Row.Choices.size(), &Parsed, &Fault);
    if (Fault.Text != nullptr) {
      EXPECT_EQ(std::string(Fault.Text, Fault.TextLength).find(TOKEN), std::string::npos);
    }
    WriteFile("BOARDID.CFG", Row.Choices);
    Fw.AnswerHttp(POST, {Row.Answer});
    Fw.ConOut().Clear();
    Fw.StdErr().Clear();
    RunStick(Starter::BootManager);
    const std::string Text = Fw.ConOut().Utf8() + Fw.StdErr().Utf8();
    EXPECT_NE(Text.find(Row.Said), std::string::npos) << Text;
    EXPECT_EQ(Text.find(TOKEN), std::string::npos) << Text;
    EXPECT_EQ(ReadFile("BOARDS.TSV").value_or("").find(TOKEN), std::string::npos);
    ExpectCleanedUp();
  }
}

// The volume in memory, as the application and the record step use it.
struct VOLUME_SEEN {
  EFI_STATUS Installed, Created, Written, ReadBack, Missing, Deleted, Full, CutBack;
  std::string Read;
  UINTN Size, OpenAfter;
} Seen;

EFI_STATUS EFIAPI UseTheVolume(EFI_HANDLE Self, EFI_SYSTEM_TABLE *Table) {
  LibStartup(Self, Table);
  EFI_HANDLE Volume = nullptr;
  Seen.Installed = StationInstallMemoryVolume(&Volume);
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Fs = nullptr;
  Table->BootServices->HandleProtocol(Volume, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, (VOID **)&Fs);
  EFI_FILE_PROTOCOL *Root = nullptr, *File = nullptr, *Again = nullptr;
  Fs->OpenVolume(Fs, &Root);
  CHAR16 Name[] = u"\\SN.txt", Other[] = u"sn.TXT", Nowhere[] = u"PN.txt";
  Seen.Missing = Root->Open(Root, &Again, Nowhere, EFI_FILE_MODE_READ, 0);
  Seen.Created = Root->Open(Root, &File, Name, EFI_FILE_MODE_CREATE | EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0);
  char Text[] = "Rev 1.02";
  UINTN Size = 8;
  Seen.Written = File->Write(File, &Size, Text);
  File->Close(File);
  Seen.ReadBack = Root->Open(Root, &Again, Other, EFI_FILE_MODE_READ, 0);
  char Back[16] = {};
  Size = sizeof Back;
  Again->Read(Again, &Size, Back);
  Seen.Read.assign(Back, Size);
  static char Big[MEMORY_FILE_BYTES + 10];
  Size = sizeof Big;
  Again->Close(Again);
  Root->Open(Root, &File, Name, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0);
  Seen.Full = File->Write(File, &Size, Big);
  Seen.Size = Size;
  UINT64 Info[64] = {};
  UINTN InfoSize = sizeof Info;
  File->GetInfo(File, &EFI_FILE_INFO_GUID, &InfoSize, Info);
  ((EFI_FILE_INFO *)Info)->FileSize = 3;
  Seen.CutBack = File->SetInfo(File, &EFI_FILE_INFO_GUID, InfoSize, Info);
  Seen.Deleted = File->Delete(File);
  Root->Close(Root);
  Seen.OpenAfter = StationOpenMemoryHandles();
  StationRemoveMemoryVolume();
  return EFI_SUCCESS;
}

TEST_F(NetworkTest, VolumeInMemoryKeepsFilesForTheRun) {
  Fw.RunImage(UseTheVolume);
  EXPECT_EQ(Seen.Installed, EFI_SUCCESS);
  EXPECT_EQ(Seen.Missing, EFI_NOT_FOUND);
  EXPECT_EQ(Seen.Created, EFI_SUCCESS);
  EXPECT_EQ(Seen.Written, EFI_SUCCESS);
  EXPECT_EQ(Seen.ReadBack, EFI_SUCCESS);
  EXPECT_EQ(Seen.Read, "Rev 1.02");
  EXPECT_EQ(Seen.Full, EFI_VOLUME_FULL);
  EXPECT_EQ(Seen.Size, MEMORY_FILE_BYTES);
  EXPECT_EQ(Seen.CutBack, EFI_SUCCESS);
  EXPECT_EQ(Seen.Deleted, EFI_SUCCESS);
  EXPECT_EQ(Seen.OpenAfter, 0u);
  UINTN Size = 0;
  EXPECT_EQ(Fw.SystemTable()->BootServices->LocateHandle(ByProtocol, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, nullptr,
                                                         &Size, nullptr),
            EFI_BUFFER_TOO_SMALL); // the firmware's own volume alone
}

// What GetInfo tells of one handle on the volume in memory: the root ("" or "\\") or a file
// created with Bytes bytes.
struct INFO_ASKED {
  const char16_t *Name;
  size_t Bytes;
} InfoAsked;

struct INFO_SEEN {
  EFI_STATUS Small, Status;
  UINTN Needed, Got;
  UINT64 Size, FileSize, Attribute;
  std::u16string Name;
} InfoSeen;

EFI_STATUS EFIAPI TellTheInfo(EFI_HANDLE Self, EFI_SYSTEM_TABLE *Table) {
  LibStartup(Self, Table);
  EFI_HANDLE Volume = nullptr;
  StationInstallMemoryVolume(&Volume);
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Fs = nullptr;
  Table->BootServices->HandleProtocol(Volume, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, (VOID **)&Fs);
  EFI_FILE_PROTOCOL *Root = nullptr, *Handle = nullptr;
  Fs->OpenVolume(Fs, &Root);
  std::u16string Name = InfoAsked.Name;
  Root->Open(Root, &Handle, Name.data(), EFI_FILE_MODE_CREATE | EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0);
  static char Bytes[MEMORY_FILE_BYTES];
  UINTN Size = InfoAsked.Bytes;
  if (Size != 0) {
    Handle->Write(Handle, &Size, Bytes);
  }
  UINT64 Info[64] = {};
  InfoSeen = {};
  InfoSeen.Needed = EFI_FILE_INFO_FIXED_BYTES; // too small for any name
  InfoSeen.Small = Handle->GetInfo(Handle, &EFI_FILE_INFO_GUID, &InfoSeen.Needed, Info);
  InfoSeen.Got = sizeof Info;
  InfoSeen.Status = Handle->GetInfo(Handle, &EFI_FILE_INFO_GUID, &InfoSeen.Got, Info);
  const auto *Told = (const EFI_FILE_INFO *)Info;
  InfoSeen.Size = Told->Size;
  InfoSeen.FileSize = Told->FileSize;
  InfoSeen.Attribute = Told->Attribute;
  InfoSeen.Name = Told->FileName;
  Handle->Close(Handle);
  Root->Close(Root);
  StationRemoveMemoryVolume();
  return EFI_SUCCESS;
}

// A file is no directory, whatever its size; the root is one; the size asked for is the name's.
TEST_F(NetworkTest, VolumeInMemoryTellsFilesFromItsRoot) {
  struct Row {
    int Line;
    const char16_t *Name;
    size_t Bytes;
    UINT64 Attribute, FileSize;
    std::u16string Told; // the name GetInfo gives
  } Rows[] = {
      {__LINE__, u"", 0, EFI_FILE_DIRECTORY, 0, u""},
      {__LINE__, u"\\", 0, EFI_FILE_DIRECTORY, 0, u""},
      {__LINE__, u"SN.txt", 8, EFI_FILE_ARCHIVE, 8, u"SN.txt"},
      {__LINE__, u"\\BOARDS.TSV", 0, EFI_FILE_ARCHIVE, 0, u"BOARDS.TSV"},
      {__LINE__, u"BOARDS.TSV", MEMORY_FILE_BYTES, EFI_FILE_ARCHIVE, MEMORY_FILE_BYTES, u"BOARDS.TSV"},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    InfoAsked = {Row.Name, Row.Bytes};
    Fw.RunImage(TellTheInfo);
    ResetApplicationState();
    const UINTN Needed = EFI_FILE_INFO_FIXED_BYTES + (Row.Told.size() + 1) * sizeof(CHAR16);
    EXPECT_EQ(InfoSeen.Small, EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(InfoSeen.Needed, Needed);
    EXPECT_EQ(InfoSeen.Status, EFI_SUCCESS);
    EXPECT_EQ(InfoSeen.Got, Needed);
    EXPECT_EQ(InfoSeen.Size, Needed);
    EXPECT_EQ(InfoSeen.Attribute, Row.Attribute);
    EXPECT_EQ(InfoSeen.FileSize, Row.FileSize);
    EXPECT_EQ(InfoSeen.Name, Row.Told);
    EXPECT_EQ(StationOpenMemoryHandles(), 0u);
  }
}

} // namespace

namespace {

// The line server's keys of BOARDID.CFG: a plain http:// URL, a token without blanks; a bad
// token is refused without its value.
const std::string URL_FAULT = "record-url takes http://HOST[:PORT]/PATH of at most 255 characters (HOST an IPv4 "
                              "address or a name, PORT 1 to 65535), not";

TEST(LineServerChoicesTest, TakesTheRecordUrlAndToken) {
  struct Row {
    int Line;
    std::string Text;
    bool Taken;
    std::string Url, Token, Fault; // the fault: why, and the text it names
  } Rows[] = {
      {__LINE__, "record-url = http://10.0.2.2:8080/boards\ntoken = abc-123_XYZ\n", true, "http://10.0.2.2:8080/boards",
       "abc-123_XYZ", ""},
      {__LINE__, "RECORD-URL = HTTP://line/boards\n", true, "HTTP://line/boards", "", ""},
      {__LINE__, "record-url = https://line/boards\n", false, "", "", URL_FAULT + "|https://line/boards"},
      {__LINE__, "record-url = http://\n", false, "", "", URL_FAULT + "|http://"},
      {__LINE__, "record-url = http://line/" + std::string(250, 'b') + "\n", false, "", "",
       URL_FAULT + "|http://line/" + std::string(52, 'b')},
      {__LINE__, "record-url = http://a b/\n", false, "", "", URL_FAULT + "|http://a b/"},
      {__LINE__, "token = " + std::string(127, 't') + "\n", true, "", std::string(127, 't'), ""},
      {__LINE__, "token = " + std::string(128, 't') + "\n", false, "", "",
       "token takes 1 to 127 printable characters without blanks (the value is not shown)|"},
      {__LINE__, "token =\n", false, "", "",
       "token takes 1 to 127 printable characters without blanks (the value is not shown)|"},
      {__LINE__, "token = two words\n", false, "", "",
       "token takes 1 to 127 printable characters without blanks (the value is not shown)|"},
      {__LINE__, "token secret\n", false, "", "", "not a 'key = value' line, for the key|token"},
      {__LINE__, "tokenS3cr3t\n", false, "", "", "not a 'key = value' line, for the key|token"},
      // A '#' starts a comment at a line's start or after a blank: a token may hold one.
      {__LINE__, "token = ab#cd\n", true, "", "ab#cd", ""},
      {__LINE__, "token = abc # the line's\n", true, "", "abc", ""},
      {__LINE__, "token = #abc\n", false, "", "",
       "token takes 1 to 127 printable characters without blanks (the value is not shown)|"},
      // URLs that can never be posted to.
      {__LINE__, "record-url = http://10.0.2.2:65535/boards\n", true, "http://10.0.2.2:65535/boards", "", ""},
      {__LINE__, "record-url = http://line-4.example/boards\n", true, "http://line-4.example/boards", "", ""},
      {__LINE__, "record-url = http://:8080/boards\n", false, "", "", URL_FAULT + "|http://:8080/boards"},
      {__LINE__, "record-url = http://10.0.2.2:99999/boards\n", false, "", "",
       URL_FAULT + "|http://10.0.2.2:99999/boards"},
      {__LINE__, "record-url = http://10.0.2.2:0/boards\n", false, "", "", URL_FAULT + "|http://10.0.2.2:0/boards"},
      {__LINE__, "record-url = http://10.0.2.2:/boards\n", false, "", "", URL_FAULT + "|http://10.0.2.2:/boards"},
      {__LINE__, "record-url = http://user:pass@10.0.2.2/boards\n", false, "", "",
       URL_FAULT + "|http://user:pass@10.0.2.2/boards"},
      {__LINE__, "record-url = http://[::1]:8080/boards\n", false, "", "", URL_FAULT + "|http://[::1]:8080/boards"},
      {__LINE__, "record-url = http://10.0.2/boards\n", false, "", "", URL_FAULT + "|http://10.0.2/boards"},
      {__LINE__, "record-url = http://10.0.2.256/boards\n", false, "", "", URL_FAULT + "|http://10.0.2.256/boards"},
      {__LINE__, "record-url = http://-line/boards\n", false, "", "", URL_FAULT + "|http://-line/boards"},
      {__LINE__, "token = a\ntoken = b\n", false, "", "", "set a second time:|token"},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    LINE_CHOICES Parsed = DEFAULT_LINE_CHOICES;
    LINE_CHOICES_FAULT Fault = {};
    EXPECT_EQ(ParseLineChoices(Row.Text.data(), Row.Text.size(), &Parsed, &Fault), Row.Taken);
    if (Row.Taken) {
      EXPECT_EQ(std::string(Parsed.RecordUrl), Row.Url);
      EXPECT_EQ(std::string(Parsed.Token), Row.Token);
      continue;
    }
    std::string Why;
    for (const CHAR16 *Char = Fault.Why; *Char != 0; ++Char) {
      Why += (char)*Char;
    }
    EXPECT_EQ(Why + "|" + (Fault.Text ? std::string(Fault.Text, std::min<size_t>(Fault.TextLength, 64)) : ""),
              Row.Fault);
  }
}

} // namespace
