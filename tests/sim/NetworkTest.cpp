// The simulated NIC as a firmware's would behave: no address until one is set, DHCP after its delay, answers through
// Poll, HTTP_ERROR for a status of 300 or more, headers in a pool block the caller frees, children that must go.
#include <gtest/gtest.h>

#include <string>

#include "sim/Sim.h"

namespace {

// Drives the simulated network card the way an HTTP or PXE client would. An HTTP child is made
// through the service binding, configured, given a request token and a response token, and polled;
// the events of the tokens call back here and set a flag, so a test sees exactly when a token
// completed. The answers are scripted on the firmware beforehand and simulated time is moved on
// with Stall. The tests with a child close its scope before they read Problems(), because its
// teardown affects the result.
VOID EFIAPI Mark(EFI_EVENT, VOID *Context) { *static_cast<bool *>(Context) = true; }

// One HTTP child of the simulated NIC, with its events, taken down at the end.
struct Child {
  // The events keep pointers to the Sent and Answered members, so a Child must stay where it was
  // built and must not be copied. The steps depend on each other: the binding gives the handle,
  // and the handle gives the HTTP protocol.
  explicit Child(sim::Firmware &Fw) : Bs(Fw.SystemTable()->BootServices) {
    Bs->HandleProtocol(Fw.NicHandle(), &EFI_HTTP_SERVICE_BINDING_PROTOCOL_GUID, (VOID **)&Binding);
    Binding->CreateChild(Binding, &Handle);
    Bs->HandleProtocol(Handle, &EFI_HTTP_PROTOCOL_GUID, (VOID **)&Http);
    Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Mark, &Sent, &SentEvent);
    Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Mark, &Answered, &AnswerEvent);
  }
  // Closes the events and destroys the child, since either one left behind would be a problem line
  // of its own.
  ~Child() {
    Bs->CloseEvent(SentEvent);
    Bs->CloseEvent(AnswerEvent);
    Binding->DestroyChild(Binding, Handle);
  }
  EFI_STATUS Configure(bool UseDefault) {
    Point = {UseDefault, {{10, 0, 2, 15}}, {{255, 255, 255, 0}}, 0};
    Config = {HttpVersion11, 1000, FALSE, {&Point}};
    return Http->Configure(Http, &Config);
  }
  // The token and what it points to are members because they are used after this call returns. A
  // second Post overwrites them, so the earlier one must be finished. Sent is not cleared here.
  EFI_STATUS Post(const char16_t *Url) {
    Request = {HttpMethodPost, const_cast<CHAR16 *>(Url)};
    Message = {};
    Message.Data.Request = &Request;
    Message.BodyLength = 5;
    Message.Body = (VOID *)"line\n";
    Token = {SentEvent, EFI_SUCCESS, &Message};
    return Http->Request(Http, &Token);
  }
  EFI_STATUS Answer() {
    Answered = false;
    Reply = {};
    Reply.Data.Response = &Response;
    // On the way in this is the room in Body, 64 bytes; on completion it holds the number of bytes
    // received, which the tests use to build their strings.
    Reply.BodyLength = sizeof Body;
    Reply.Body = Body;
    AnswerToken = {AnswerEvent, EFI_SUCCESS, &Reply};
    return Http->Response(Http, &AnswerToken);
  }

  EFI_BOOT_SERVICES *Bs;
  EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
  EFI_HANDLE Handle = nullptr;
  EFI_HTTP_PROTOCOL *Http = nullptr;
  EFI_HTTPv4_ACCESS_POINT Point{};
  EFI_HTTP_CONFIG_DATA Config{};
  EFI_HTTP_REQUEST_DATA Request{};
  EFI_HTTP_RESPONSE_DATA Response{};
  EFI_HTTP_MESSAGE Message{}, Reply{};
  EFI_HTTP_TOKEN Token{}, AnswerToken{};
  EFI_EVENT SentEvent = nullptr, AnswerEvent = nullptr;
  bool Sent = false, Answered = false;
  char Body[64] = {};
};

TEST(SimNetwork, AChildOnTheNicsOwnAddressWaitsForOne) {
  sim::Firmware Fw;
  Fw.AddNic();
  Fw.AnswerHttp("POST http://10.0.2.2/boards", {{201, "PASS ok\n"}});
  {
    Child C(Fw);
    ASSERT_EQ(C.Configure(true), EFI_SUCCESS);
    EXPECT_EQ(C.Post(u"http://10.0.2.2/boards"), EFI_NO_MAPPING);
    // DHCP: the address comes after its delay, not before.
    EFI_IP4_CONFIG2_PROTOCOL *Config = nullptr;
    Fw.SystemTable()->BootServices->HandleProtocol(Fw.NicHandle(), &EFI_IP4_CONFIG2_PROTOCOL_GUID, (VOID **)&Config);
    EFI_IP4_CONFIG2_POLICY Policy = Ip4Config2PolicyDhcp;
    ASSERT_EQ(Config->SetData(Config, Ip4Config2DataTypePolicy, sizeof Policy, &Policy), EFI_SUCCESS);
    // Setting the policy only starts DHCP: the address is still all zeros when SetData returns.
    EXPECT_EQ(Fw.NicAddress(), (std::array<UINT8, 4>{}));
    // Stall counts microseconds. After 3 seconds there is no address yet, after one more second
    // there is.
    Fw.SystemTable()->BootServices->Stall(3000000);
    EXPECT_EQ(C.Post(u"http://10.0.2.2/boards"), EFI_NO_MAPPING);
    Fw.SystemTable()->BootServices->Stall(1000000);
    EXPECT_EQ(Fw.NicAddress(), (std::array<UINT8, 4>{10, 0, 2, 15}));
    EXPECT_EQ(C.Post(u"http://10.0.2.2/boards"), EFI_SUCCESS);
    // No send delay was scripted, so the request's token completes without a Poll.
    EXPECT_TRUE(C.Sent);
    // The answer comes through Poll only.
    ASSERT_EQ(C.Answer(), EFI_SUCCESS);
    EXPECT_FALSE(C.Answered);
    C.Http->Poll(C.Http);
    ASSERT_TRUE(C.Answered);
    EXPECT_EQ(C.AnswerToken.Status, EFI_SUCCESS);
    EXPECT_EQ(C.Response.StatusCode, HTTP_STATUS_201_CREATED);
    // BodyLength has shrunk from 64 to the 8 bytes of the answer, the same number the
    // Content-Length header gives.
    EXPECT_EQ(std::string(C.Body, C.Reply.BodyLength), "PASS ok\n");
    ASSERT_EQ(C.Reply.HeaderCount, 2u);
    EXPECT_EQ(std::string(C.Reply.Headers[1].FieldName) + ": " + C.Reply.Headers[1].FieldValue, "Content-Length: 8");
    EXPECT_EQ(Fw.LiveBlocks().size(), 1u); // the headers, the caller's to free
    Fw.SystemTable()->BootServices->FreePool(C.Reply.Headers);
  }
  // The two posts refused with EFI_NO_MAPPING are recorded as well, so the one that went out has
  // index 2.
  EXPECT_EQ(Fw.HttpRequests().size(), 3u);
  EXPECT_EQ(Fw.HttpRequests()[2].Body, "line\n");
  EXPECT_TRUE(Fw.Problems().empty());
}

TEST(SimNetwork, AnErrorStatusCompletesWithHttpErrorAndTheAnswer) {
  sim::Firmware Fw;
  Fw.AddNic();
  // Two answers for three requests: once the script runs out, its last answer is repeated. The
  // position in the script survives the change of child on each pass.
  Fw.AnswerHttp("POST http://10.0.2.2/boards", {{401, "wrong token\n"}, {503, "database unreachable\n"}});
  for (const auto &[Status, Body] : {std::pair{HTTP_STATUS_401_UNAUTHORIZED, "wrong token\n"},
                                     std::pair{HTTP_STATUS_503_SERVICE_UNAVAILABLE, "database unreachable\n"},
                                     std::pair{HTTP_STATUS_503_SERVICE_UNAVAILABLE, "database unreachable\n"}}) {
    Child C(Fw);
    ASSERT_EQ(C.Configure(false), EFI_SUCCESS);
    ASSERT_EQ(C.Post(u"http://10.0.2.2/boards"), EFI_SUCCESS);
    ASSERT_EQ(C.Answer(), EFI_SUCCESS);
    C.Http->Poll(C.Http);
    // The error status does not mean an empty reply: status code, body and headers are filled in,
    // and the headers still have to be freed.
    EXPECT_EQ(C.AnswerToken.Status, EFI_HTTP_ERROR);
    EXPECT_EQ(C.Response.StatusCode, Status);
    EXPECT_EQ(std::string(C.Body, C.Reply.BodyLength), Body);
    Fw.SystemTable()->BootServices->FreePool(C.Reply.Headers);
  }
  EXPECT_TRUE(Fw.Problems().empty());
}

TEST(SimNetwork, AChildLeftBehindIsAProblem) {
  sim::Firmware Fw;
  Fw.AddNic();
  // Uses the binding directly, as the Child helper would destroy its child before the leftover
  // could be seen.
  EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
  Fw.SystemTable()->BootServices->HandleProtocol(Fw.NicHandle(), &EFI_HTTP_SERVICE_BINDING_PROTOCOL_GUID,
                                                 (VOID **)&Binding);
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(Binding->CreateChild(Binding, &Handle), EFI_SUCCESS);
  ASSERT_EQ(Fw.Problems().size(), 1u);
  EXPECT_NE(Fw.Problems()[0].find("HTTP child left"), std::string::npos);
  EXPECT_EQ(Binding->DestroyChild(Binding, Handle), EFI_SUCCESS);
  // The handle is no longer a child. The refused call adds no problem, as the next line shows.
  EXPECT_EQ(Binding->DestroyChild(Binding, Handle), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(Fw.Problems().empty());
}

// The request's send completes through Poll at its time, and no answer comes before it: late,
// with an error (and then no answer at all), or never, until a Cancel ends it.
TEST(SimNetwork, ASendCompletesThroughPollBeforeItsAnswer) {
  // One millisecond in units of 100 ns. A send after 100 * MS is thus due after 1,000,000 units,
  // which is the Stall of 100,000 microseconds below.
  constexpr UINT64 MS = 10000;
  struct Row {
    int Line;
    sim::HttpAnswer Answer;
    bool Sent; // after the send's time
    // A send that never completes leaves the EFI_SUCCESS that Post put into the token.
    EFI_STATUS SentStatus;
    bool Answered;
  } Rows[] = {
      {__LINE__, {.Body = "PASS ok\n", .SentAfter100ns = 100 * MS}, true, EFI_SUCCESS, true},
      {__LINE__, {.Body = "PASS ok\n", .Delay100ns = 1, .SentAfter100ns = 100 * MS}, true, EFI_SUCCESS, false},
      {__LINE__,
       {.Body = "PASS ok\n", .SentAfter100ns = 100 * MS, .SendStatus = EFI_CONNECTION_RESET},
       true,
       EFI_CONNECTION_RESET,
       false},
      {__LINE__, {.Body = "PASS ok\n", .NeverSent = true}, false, EFI_SUCCESS, false},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    sim::Firmware Fw;
    Fw.AddNic();
    Fw.AnswerHttp("POST http://10.0.2.2/boards", {Row.Answer});
    {
      Child C(Fw);
      ASSERT_EQ(C.Configure(false), EFI_SUCCESS);
      ASSERT_EQ(C.Post(u"http://10.0.2.2/boards"), EFI_SUCCESS);
      ASSERT_EQ(C.Answer(), EFI_SUCCESS);
      C.Http->Poll(C.Http);
      EXPECT_FALSE(C.Sent);
      EXPECT_FALSE(C.Answered);
      Fw.SystemTable()->BootServices->Stall(100000);
      // Polled exactly at the send's time. An answer with Delay100ns = 1 is due one unit later, so
      // that row sees the send done but no answer.
      C.Http->Poll(C.Http);
      EXPECT_EQ(C.Sent, Row.Sent);
      EXPECT_EQ(C.Token.Status, Row.SentStatus);
      EXPECT_EQ(C.Answered, Row.Answered);
      // Cancel completes the token too: its event fires and its status becomes EFI_ABORTED.
      if (!C.Sent) {
        EXPECT_EQ(C.Http->Cancel(C.Http, &C.Token), EFI_SUCCESS);
        EXPECT_TRUE(C.Sent);
        EXPECT_EQ(C.Token.Status, EFI_ABORTED);
      }
      if (C.Answered) {
        Fw.SystemTable()->BootServices->FreePool(C.Reply.Headers);
      } else {
        // A response token still waiting must be cancelled before the child goes, or it would be
        // counted as left pending.
        EXPECT_EQ(C.Http->Cancel(C.Http, &C.AnswerToken), EFI_SUCCESS);
      }
    }
    EXPECT_TRUE(Fw.Problems().empty());
  }
}

// A token still pending when its child is reset would be written long after its owner moved on.
TEST(SimNetwork, ATokenLeftPendingIsAProblem) {
  sim::Firmware Fw;
  Fw.AddNic();
  Fw.AnswerHttp("POST http://10.0.2.2/boards", {{.NeverSent = true}});
  {
    Child C(Fw);
    ASSERT_EQ(C.Configure(false), EFI_SUCCESS);
    ASSERT_EQ(C.Post(u"http://10.0.2.2/boards"), EFI_SUCCESS);
    // Neither token can complete: the send never ends and the answer has to wait for it. That
    // makes the 2 in the expected line.
    ASSERT_EQ(C.Answer(), EFI_SUCCESS);
  }
  ASSERT_EQ(Fw.Problems().size(), 1u);
  EXPECT_EQ(Fw.Problems()[0], "HTTP tokens left pending on a child reset or destroyed: 2");
  Fw.ForgiveCountedFaults();
  EXPECT_TRUE(Fw.Problems().empty());
}

// The boot server's files by TFTP, and what a missing one answers.
TEST(SimNetwork, PxeReadsTheBootServersFiles) {
  sim::Firmware Fw;
  sim::NicOptions Options;
  Options.BootedBy = sim::NetworkBoot::Pxe;
  Options.TftpFiles["BOARDID.CFG"] = "countdown = 0\n";
  const EFI_HANDLE Boot = Fw.AddNic(Options);
  EFI_PXE_BASE_CODE_PROTOCOL *Pxe = nullptr;
  ASSERT_EQ(Fw.SystemTable()->BootServices->HandleProtocol(Boot, &EFI_PXE_BASE_CODE_PROTOCOL_GUID, (VOID **)&Pxe),
            EFI_SUCCESS);
  EXPECT_EQ(std::string((const char *)Pxe->Mode->DhcpAck.Dhcpv4.BootpBootFile), "BOOTX64.EFI");
  EFI_IP_ADDRESS Server = {};
  // The server to read from is the one named in the DHCP answer; an IPv4 address is 4 bytes.
  std::copy(Pxe->Mode->DhcpAck.Dhcpv4.BootpSiAddr, Pxe->Mode->DhcpAck.Dhcpv4.BootpSiAddr + 4, Server.v4.Addr);
  char Buffer[64] = {};
  struct Row {
    int Line;
    const char *Name;
    UINT64 Room;
    EFI_STATUS Status;
    UINT64 Size;
  } Rows[] = {
      {__LINE__, "BOARDID.CFG", sizeof Buffer, EFI_SUCCESS, 14},
      {__LINE__, "BOARDID.CFG", 10, EFI_BUFFER_TOO_SMALL, 14},
      {__LINE__, "OTHER.CFG", sizeof Buffer, EFI_TFTP_ERROR, sizeof Buffer},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    // Room on the way in, result on the way out, hence a new copy for each row. A short buffer of
    // 10 yields the needed 14, the length of "countdown = 0\n"; a missing file leaves the 64 as it
    // was.
    UINT64 Size = Row.Room;
    EXPECT_EQ(Pxe->Mtftp(Pxe, EFI_PXE_BASE_CODE_TFTP_READ_FILE, Buffer, FALSE, &Size, nullptr, &Server,
                         (UINT8 *)Row.Name, nullptr, FALSE),
              Row.Status);
    EXPECT_EQ(Size, Row.Size);
    // Compared in every row, so the flag must also be false for a buffer that is merely too small.
    EXPECT_EQ(Pxe->Mode->TftpErrorReceived, Row.Status == EFI_TFTP_ERROR);
  }
  EXPECT_EQ(Fw.TftpReads(), (std::vector<std::string>{"BOARDID.CFG", "BOARDID.CFG", "OTHER.CFG"}));
}

} // namespace
