// Tests of console paging (line counting, line breaking, the prompt) and the event wait.
#include <string>
#include <vector>

#include "Library/Event.h"
#include "Library/IO.h"
#include "Library/Init.h"
#include "tests/Library/CheckReports.h"
#include "tests/support/Fixture.h"

namespace {

constexpr char IoFile[] = "Library/IO.cpp";
constexpr char EventFile[] = "Library/Event.cpp";
const std::u16string Prompt = u"Press ENTER to continue, 'q' to exit:";

constexpr EFI_INPUT_KEY Enter = {0, 0x000D};
constexpr EFI_INPUT_KEY Escape = {SCAN_ESC, 0};
constexpr EFI_INPUT_KEY Up = {SCAN_UP, 0};
constexpr EFI_INPUT_KEY Backspace = {0, 0x0008};
constexpr EFI_INPUT_KEY Char(char16_t C) { return {0, C}; }

EFI_STATUS RecordText(VOID *Context, CHAR16 *Text) {
  static_cast<std::vector<std::u16string> *>(Context)->push_back(Text);
  return EFI_SUCCESS;
}

class PagingTest : public SimTest {
protected:
  void SetUp() override {
    SimTest::SetUp();
    Fw.InstallCheckReporter();
    StartLibrary();
  }

  void QueueKeys(const std::vector<EFI_INPUT_KEY> &Keys) {
    for (const auto &Key : Keys) {
      Fw.QueueKey(Key);
    }
  }

  // The non-empty texts ConOut received, one per OutputString call.
  std::vector<std::u16string> Outputs() {
    std::vector<std::u16string> Texts;
    for (const auto &Event : Fw.ConOut().Events()) {
      if (Event.What == sim::ConsoleEvent::Output && !Event.Text.empty()) {
        Texts.push_back(Event.Text);
      }
    }
    return Texts;
  }
};

TEST_F(PagingTest, NullStateIsReportedAndNotUsed) {
  LibOutputAborted = TRUE;
  const size_t Mark = Fw.FailedChecks().size();
  PagedEmit(nullptr);
  EXPECT_EQ(PagePrompt(nullptr), TRUE) << "the flag as it was";
  EXPECT_EQ(ChecksSince(Fw, Mark, IoFile), (Expressions{"ps != ((void *) 0)", "ps != ((void *) 0)"}));
  EXPECT_TRUE(Fw.ConOut().Events().empty());
}

TEST_F(PagingTest, ConsoleOutputIsPagedByRowsAndColumns) {
  const std::u16string A1020(1020, u'a');
  struct Row {
    int Line;
    BOOLEAN PageMode;
    UINTN Rows, Columns, RowAfterPrompt;
    BOOLEAN BreakNewline;
    std::vector<std::u16string> Prints;
    std::vector<EFI_INPUT_KEY> Keys;
    std::vector<std::u16string> Sent;
    UINTN RowAfter;
    BOOLEAN Aborted;
  } Rows[] = {
      // Page mode off: the flush takes the direct path; nothing is counted.
      {__LINE__, FALSE, 2, 80, 0, FALSE, {u"1\n2\n3\n"}, {}, {u"1\r\n2\r\n3\r\n"}, 0, FALSE},
      // A row ends with its CR LF; the prompt comes at the row limit.
      {__LINE__,
       TRUE,
       2,
       80,
       0,
       FALSE,
       {u"1\n2\n3\n"},
       {Enter},
       {u"1\r\n", u"2\r\n", Prompt, u"\r\n", u"3\r\n"},
       1,
       FALSE},
      // The count carries on across calls.
      {__LINE__,
       TRUE,
       2,
       80,
       0,
       FALSE,
       {u"1\n", u"2\n3\n"},
       {Enter},
       {u"1\r\n", u"2\r\n", Prompt, u"\r\n", u"3\r\n"},
       1,
       FALSE},
      {__LINE__,
       TRUE,
       2,
       80,
       1,
       FALSE,
       {u"1\n2\n3\n"},
       {Enter, Enter},
       {u"1\r\n", u"2\r\n", Prompt, u"\r\n", u"3\r\n", Prompt, u"\r\n"},
       1,
       FALSE},
      // Long lines are sent in pieces of the column count, each a row.
      {__LINE__, TRUE, 100, 3, 0, FALSE, {u"abcdef\n"}, {}, {u"abc", u"def", u"\r\n"}, 3, FALSE},
      {__LINE__, TRUE, 100, 3, 0, TRUE, {u"abcdef\n"}, {}, {u"abc", u"\r\n", u"def", u"\r\n", u"\r\n"}, 3, FALSE},
      // A backspace at the left edge keeps the column at 0.
      {__LINE__, TRUE, 100, 3, 0, FALSE, {u"\babcd\n"}, {}, {u"\babc", u"d\r\n"}, 2, FALSE},
      // The CR ending one chunk and the LF starting the next make one row.
      {__LINE__,
       TRUE,
       1,
       2000,
       0,
       FALSE,
       {A1020 + u"\r\nb"},
       {Enter},
       {A1020 + u"\r", u"\n", Prompt, u"\r\n", u"b"},
       0,
       FALSE},
      // Quitting drops the rest of the chunk and every later print.
      {__LINE__,
       TRUE,
       1,
       80,
       0,
       FALSE,
       {u"1\n2\n3\n", u"4\n"},
       {Char(u'q'), Enter},
       {u"1\r\n", Prompt, u" q", u"\r\n"},
       0,
       TRUE},
      {__LINE__, TRUE, 1, 80, 0, FALSE, {u"1\n2\n"}, {Escape}, {u"1\r\n", Prompt, u"\r\n"}, 1, TRUE},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    Fw.ConOut().Clear();
    LibOutputAborted = FALSE;
    LibPageRow = LibPageColumn = 0;
    LibPageMode = Row.PageMode;
    LibPageRows = Row.Rows;
    LibPageColumns = Row.Columns;
    LibPageRowAfterPrompt = Row.RowAfterPrompt;
    LibPageBreakNewline = Row.BreakNewline;
    QueueKeys(Row.Keys);

    for (const auto &Print : Row.Prints) {
      ConsolePrint(Print.c_str());
    }
    EXPECT_EQ(Outputs(), Row.Sent);
    EXPECT_EQ(LibPageRow, Row.RowAfter);
    EXPECT_EQ(LibOutputAborted, Row.Aborted);
  }
}

// The counters carry across calls, so a column can stand above a limit lowered since: a
// backspace that brings it down onto the limit breaks the line like any other character.
TEST_F(PagingTest, ABackspaceBreaksTheLineAtTheLimit) {
  LibPageMode = TRUE;
  LibPageRows = 100;
  LibPageColumns = 3;
  LibPageColumn = 4;
  LibPageBreakNewline = TRUE;
  ConsolePrint(u"\bab\n");
  EXPECT_EQ(Outputs(), (std::vector<std::u16string>{u"\b", u"\r\n", u"ab\r\n"}));
  EXPECT_EQ(LibPageRow, 2u);
  EXPECT_EQ(LibPageColumn, 0u);
}

TEST_F(PagingTest, AfterQuittingConsolePrintReturnsZero) {
  LibPageMode = TRUE;
  LibPageRows = 1;
  LibPageColumns = 80;
  QueueKeys({Char(u'Q'), Enter});
  EXPECT_EQ(ConsolePrint(u"1\n2\n"), 6u);
  EXPECT_EQ(ConsolePrint(u"more %d\n", (UINT64)1), 0u);
  EXPECT_EQ(Outputs(), (std::vector<std::u16string>{u"1\r\n", Prompt, u" Q", u"\r\n"}));

  // Other sinks still work.
  CHAR16 Buffer[8];
  EXPECT_EQ(FormatToBuffer(Buffer, sizeof(Buffer), u"ok"), 2u);
}

TEST_F(PagingTest, PromptWaitsForEnterAndEchoesTheLastKey) {
  constexpr UINTN AfterPrompt = 5;
  struct Row {
    int Line;
    BOOLEAN AbortedBefore;
    std::vector<EFI_INPUT_KEY> Keys;
    BOOLEAN Result;
    std::vector<std::u16string> Sent;
    UINTN PageRow;
    Expressions Reported = {};
  } Rows[] = {
      {__LINE__, FALSE, {Char(u'q'), Enter}, TRUE, {Prompt, u" q", u"\r\n"}, AfterPrompt},
      {__LINE__, FALSE, {Char(u'Q'), Enter}, TRUE, {Prompt, u" Q", u"\r\n"}, AfterPrompt},
      {__LINE__, FALSE, {Char(u'q'), Char(u'x'), Enter}, FALSE, {Prompt, u" q", u"\bx", u"\r\n"}, AfterPrompt},
      {__LINE__, FALSE, {Char(u'x'), Char(u'q'), Enter}, TRUE, {Prompt, u" x", u"\bq", u"\r\n"}, AfterPrompt},
      {__LINE__, FALSE, {Escape}, TRUE, {Prompt, u"\r\n"}, 0},
      {__LINE__, FALSE, {Backspace, Up, Enter}, FALSE, {Prompt, u"\r\n"}, AfterPrompt},
      // Enter alone keeps the flag; another key before Enter clears it.
      {__LINE__, TRUE, {Enter}, TRUE, {Prompt, u"\r\n"}, AfterPrompt},
      {__LINE__, TRUE, {Char(u'y'), Enter}, FALSE, {Prompt, u" y", u"\r\n"}, AfterPrompt},
      // No key can ever come: the prompt ends as after Enter instead of hanging; the refused
      // wait is reported by the failed check of WaitForEventOrTimeout.
      {__LINE__, FALSE, {}, FALSE, {Prompt, u"\r\n"}, AfterPrompt, {"!(((INTN) (Status)) < 0)"}},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    LibOutputAborted = Row.AbortedBefore;
    LibPageRow = 0;
    LibPageRowAfterPrompt = AfterPrompt;
    QueueKeys(Row.Keys);

    std::vector<std::u16string> Sent;
    FORMAT_STATE State = {};
    State.Emit = RecordText;
    State.SinkContext = &Sent;
    const size_t Mark = Fw.FailedChecks().size();
    EXPECT_EQ(PagePrompt(&State), Row.Result);
    EXPECT_EQ(LibOutputAborted, Row.Result);
    EXPECT_EQ(Sent, Row.Sent);
    EXPECT_EQ(LibPageRow, Row.PageRow);
    EXPECT_EQ(ChecksSince(Fw, Mark, EventFile), Row.Reported);
    EXPECT_EQ(Fw.HungWaits(), Row.Reported.empty() ? 0u : 1u);
    Fw.ForgiveCountedFaults();
  }
}

// A key reader whose first read fails after filling in a key; later reads are the real ones.
EFI_STATUS(EFIAPI *RealReadKeyStroke)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, EFI_INPUT_KEY *) = nullptr;
int FailedReads = 0;
EFI_STATUS EFIAPI ReadFailingOnce(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, EFI_INPUT_KEY *Key) {
  if (FailedReads++ == 0) {
    *Key = {0, u'q'};
    return EFI_DEVICE_ERROR;
  }
  return RealReadKeyStroke(This, Key);
}

TEST_F(PagingTest, AFailedReadAtThePromptIsNoKey) {
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *ConIn = Fw.SystemTable()->ConIn;
  RealReadKeyStroke = ConIn->ReadKeyStroke;
  FailedReads = 0;
  ConIn->ReadKeyStroke = ReadFailingOnce;
  QueueKeys({Enter});

  std::vector<std::u16string> Sent;
  FORMAT_STATE State = {};
  State.Emit = RecordText;
  State.SinkContext = &Sent;
  const BOOLEAN Result = PagePrompt(&State);
  ConIn->ReadKeyStroke = RealReadKeyStroke;

  EXPECT_EQ(Result, FALSE);
  EXPECT_EQ(Sent, (std::vector<std::u16string>{Prompt, u"\r\n"}));
  EXPECT_EQ(FailedReads, 2);
}

// ---- Waiting for an event -------------------------------------------------------------------

EFI_STATUS EFIAPI CreateEventRefused(UINT32, EFI_TPL, EFI_EVENT_NOTIFY, VOID *, EFI_EVENT *) {
  return EFI_OUT_OF_RESOURCES;
}

TEST_F(PagingTest, WaitForEventOrTimeout) {
  constexpr UINT64 Second = 10000000;
  struct Row {
    int Line;
    UINT64 Timeout;
    bool Key;
    UINT64 KeyAt;
    bool RefuseTimer;
    EFI_STATUS Status;
    UINT64 Waited;
    Expressions Reported;
  } Rows[] = {
      {__LINE__, Second, false, 0, false, EFI_TIMEOUT, Second, {}},
      {__LINE__, Second, true, Second / 2, false, EFI_SUCCESS, Second / 2, {}},
      {__LINE__, 0, true, 300, false, EFI_SUCCESS, 300, {}},
      // Nothing can signal the key event: the firmware refuses the wait.
      {__LINE__, 0, false, 0, false, EFI_DEVICE_ERROR, 0, {"!(((INTN) (Status)) < 0)"}},
      // No timer: CreateEvent's status, without waiting.
      {__LINE__, Second, true, 300, true, EFI_OUT_OF_RESOURCES, 0, {}},
  };
  EFI_BOOT_SERVICES *Bs = Fw.SystemTable()->BootServices;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *ConIn = Fw.SystemTable()->ConIn;
  const auto RealCreateEvent = Bs->CreateEvent;
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    const UINT64 Start = Fw.Now();
    if (Row.Key) {
      Fw.QueueKey(Enter, Start + Row.KeyAt);
    }
    if (Row.RefuseTimer) {
      Bs->CreateEvent = CreateEventRefused;
    }
    const size_t Mark = Fw.FailedChecks().size();
    EXPECT_EQ(WaitForEventOrTimeout(ConIn->WaitForKey, Row.Timeout), Row.Status);
    Bs->CreateEvent = RealCreateEvent;
    EXPECT_EQ(Fw.Now() - Start, Row.Waited);
    EXPECT_EQ(Fw.OpenEvents(), 0u) << "the timer is closed";
    EXPECT_EQ(ChecksSince(Fw, Mark, EventFile), Row.Reported);
    // The refused wait is this row's point, and its check says so.
    EXPECT_EQ(Fw.HungWaits(), Row.Status == EFI_DEVICE_ERROR ? 1u : 0u);
    Fw.ForgiveCountedFaults();

    // Take a key that was waited for, so that the next row starts with none.
    EFI_INPUT_KEY Key;
    while (Row.Key && !Row.RefuseTimer && ConIn->ReadKeyStroke(ConIn, &Key) == EFI_SUCCESS) {
    }
  }
}

} // namespace
