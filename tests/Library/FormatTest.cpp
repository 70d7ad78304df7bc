// Tests of the format engine: directives, chunking and CR LF, sinks, attributes, debug print.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "Library/IO.h"
#include "Library/Init.h"
#include "Library/Mem.h"
#include "tests/Library/CheckReports.h"
#include "tests/support/Fixture.h"

namespace {

constexpr char IoFile[] = "Library/IO.cpp";
constexpr UINTN AtCursor = CONSOLE_AT_CURSOR;

UINT64 Ptr(const void *Pointer) { return (UINT64)(UINTN)Pointer; }

FORMAT_ARGS ArgsOf(const std::vector<UINT64> &Slots) { return FORMAT_ARGS{Slots.data(), (UINT32)Slots.size(), 0}; }

// A sink that keeps every chunk it receives.
EFI_STATUS RecordChunk(VOID *Context, CHAR16 *Text) {
  static_cast<std::vector<std::u16string> *>(Context)->push_back(Text);
  return EFI_SUCCESS;
}

// An engine state over Block as RunFormat sets one up, for the write stage alone.
FORMAT_STATE StateOver(std::vector<CHAR16> &Block, VOID *SinkContext, FORMAT_EMIT Emit) {
  Block.assign(FORMAT_OUTPUT_BYTES / sizeof(CHAR16), 0);
  FORMAT_STATE State = {};
  State.BufferStart = State.WritePos = Block.data() + FORMAT_OUTPUT_START;
  State.BufferLimit = Block.data() + FORMAT_OUTPUT_LIMIT;
  State.SinkContext = SinkContext;
  State.Emit = Emit;
  return State;
}

class FormatTest : public SimTest {
protected:
  void SetUp() override {
    SimTest::SetUp();
    Fw.InstallCheckReporter();
    StartLibrary();
  }

  // The text of a format through the pool-string sink; the string is released here.
  std::u16string Format(const CHAR16 *Text, const std::vector<UINT64> &Slots) {
    CHAR16 *Result = FormatToPoolV(Text, ArgsOf(Slots));
    if (Result == nullptr) {
      ADD_FAILURE() << "no pool string";
      return u"";
    }
    std::u16string Copy(Result);
    ReleasePool(Result);
    return Copy;
  }

  // The texts a console received, without the empty ones of flushes with nothing pending.
  static std::vector<std::u16string> Outputs(const sim::Console &Console) {
    std::vector<std::u16string> Texts;
    for (const auto &Event : Console.Events()) {
      if (Event.What == sim::ConsoleEvent::Output && !Event.Text.empty()) {
        Texts.push_back(Event.Text);
      }
    }
    return Texts;
  }
};

// ---- Argument checks ------------------------------------------------------------------------

TEST_F(FormatTest, NullArgumentsAreReportedAndNotUsed) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL NoMode = *Fw.ConOut().Protocol();
  NoMode.Mode = nullptr;
  STRING_BUFFER Empty = {nullptr, 0, 0};
  CHAR16 Text[] = u"abc";
  const std::vector<UINT64> None;

  struct Row {
    int Line;
    std::function<UINTN()> Call;
    UINTN Result;
    Expressions Reported;
  } Rows[] = {
      {__LINE__, [] { return (UINTN)NextTextChar(nullptr); }, 0, {"p != ((void *) 0)"}},
      {__LINE__, [] { return RunFormat(nullptr); }, 0, {"ps != ((void *) 0)"}},
      {__LINE__,
       [] {
         PutOutputChar(nullptr, u'a');
         return (UINTN)0;
       },
       0,
       {"ps != ((void *) 0)"}},
      {__LINE__,
       [] {
         EmitItem(nullptr);
         return (UINTN)0;
       },
       0,
       {"ps != ((void *) 0)"}},
      {__LINE__,
       [] {
         SwitchAttribute(nullptr, 7);
         return (UINTN)0;
       },
       0,
       {"ps != ((void *) 0)"}},
      {__LINE__, [&] { return AppendToBuffer(nullptr, Text); }, EFI_SUCCESS, {"Context != ((void *) 0)"}},
      {__LINE__, [&] { return AppendToBuffer(&Empty, nullptr); }, EFI_SUCCESS, {"Buffer != ((void *) 0)"}},
      {__LINE__, [&] { return AppendToPoolString(nullptr, Text); }, EFI_SUCCESS, {"Context != ((void *) 0)"}},
      {__LINE__,
       [&] { return ConsolePrintAt(AtCursor, 0, nullptr, u"x", nullptr, ArgsOf(None)); },
       0,
       {"((void *) 0) != Out"}},
      {__LINE__,
       [&] { return ConsolePrintAt(AtCursor, 0, &NoMode, u"x", nullptr, ArgsOf(None)); },
       0,
       {"((void *) 0) != Out->Mode"}},
      {__LINE__, [&] { return FormatToBufferV(nullptr, 0, u"x", ArgsOf(None)); }, 0, {"Str != ((void *) 0)"}},
      {__LINE__, [&] { return (UINTN)FormatToPoolV(nullptr, ArgsOf(None)); }, 0, {"Format != ((void *) 0)"}},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    const size_t Mark = Fw.FailedChecks().size();
    EXPECT_EQ(Row.Call(), Row.Result);
    EXPECT_EQ(ChecksSince(Fw, Mark, IoFile), Row.Reported);
  }
  EXPECT_EQ(Empty.Text, nullptr);
  EXPECT_TRUE(Fw.ConOut().Events().empty()) << "nothing may reach the console";
}

// ---- Directives -----------------------------------------------------------------------------

TEST_F(FormatTest, DirectivesExpandTheirArguments) {
  const EFI_GUID Smbios = SMBIOS_TABLE_GUID;
  EFI_TIME Time = {};
  Time.Year = 2009, Time.Month = 3, Time.Day = 7, Time.Hour = 0, Time.Minute = 5;

  struct Row {
    int Line;
    const CHAR16 *Format;
    std::vector<UINT64> Args;
    std::u16string Expected;
  } Rows[] = {
      {__LINE__, u"%%", {}, u"%"},
      {__LINE__, u"%5%", {}, u"    %"},
      {__LINE__, u"%q|%y|%Z", {}, u"?|?|?"},
      {__LINE__, u"% d", {}, u"?d"},
      {__LINE__, u"<%s>", {Ptr(u"abc")}, u"<abc>"},
      {__LINE__, u"<%a>", {Ptr("ab\xE9")}, u"<ab\u00E9>"},
      {__LINE__, u"%s|%a", {0, 0}, u"(null)|(null)"},
      {__LINE__, u"%c%c", {0x41, 0x10042}, u"AB"},
      {__LINE__, u"%x", {255}, u"FF"},
      {__LINE__, u"%X", {255}, u"000000FF"},
      {__LINE__, u"%lX", {255}, u"00000000000000FF"},
      {__LINE__, u"%x", {0}, u"0"},
      {__LINE__, u"%X", {0x123456789}, u"123456789"},
      {__LINE__, u"%4X", {255}, u"000000FF"},
      {__LINE__, u"%4x", {0xAB}, u"  AB"},
      {__LINE__, u"%,d", {1234567}, u"1,234,567"},
      {__LINE__, u"%d", {(UINT64)-5}, u"-5"},
      {__LINE__, u"%d", {0x8000000000000000}, u"-9223372036854775808"},
      {__LINE__, u"%5d", {42}, u"   42"},
      {__LINE__, u"%05d", {42}, u"00042"},
      {__LINE__, u"%-5d", {42}, u"   42"},
      {__LINE__, u"%.5d", {42}, u"   42"},
      {__LINE__, u"%-.5d|", {42}, u"42   |"},
      {__LINE__, u"%05d", {(UINT64)-42}, u"00-42"},
      {__LINE__, u"%12d", {7}, u"           7"},
      {__LINE__, u"%.3s", {Ptr(u"abcdef")}, u"abc"},
      {__LINE__, u"%.6s|", {Ptr(u"ab")}, u"ab    |"},
      {__LINE__, u"%6s", {Ptr(u"ab")}, u"    ab"},
      {__LINE__, u"%.10s|", {Ptr(u"abc")}, u"abc       |"},
      {__LINE__, u"%.0s", {Ptr(u"abc")}, u"abc"},
      {__LINE__, u"%*d", {6, 42}, u"    42"},
      {__LINE__, u"%.*s", {2, Ptr(u"abc")}, u"ab"},
      {__LINE__, u"%g", {Ptr(&Smbios)}, u"EB9D2D31-2D88-11D3-9A16-0090273FC14D"},
      {__LINE__, u"%r", {EFI_NOT_FOUND}, u"Not Found"},
      {__LINE__, u"%t", {Ptr(&Time)}, u"03/07/09  12:05a"},
      // A null GUID or time is "(null)"; the characters after it stay plain text.
      {__LINE__, u"%g|%t|", {0, 0}, u"(null)|(null)|"},
      // The string sinks have no attributes: an upper-case letter sets none and the directive
      // goes on, a lower-case one only flushes.
      {__LINE__, u"%Ns|%hs", {Ptr(u"ab"), Ptr(u"cd")}, u"ab|cd"},
      // A format that ends inside a directive ends there.
      {__LINE__, u"ab%", {}, u"ab"},
      {__LINE__, u"ab%-5", {}, u"ab"},
      // More directives than arguments: the missing ones read as 0.
      {__LINE__, u"%s %d %x %a %c|", {}, u"(null) 0 0 (null) |"},
      {__LINE__, u"%d %d", {7}, u"7 0"},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    EXPECT_EQ(Format(Row.Format, Row.Args), Row.Expected);
  }
}

TEST_F(FormatTest, EveryLineFeedLeavesAsCarriageReturnLineFeed) {
  struct Row {
    int Line;
    const CHAR16 *Format;
    std::vector<UINT64> Args;
    std::u16string Expected;
  } Rows[] = {
      {__LINE__, u"a\nb", {}, u"a\r\nb"},
      {__LINE__, u"a\r\nb", {}, u"a\r\nb"},
      {__LINE__, u"\n", {}, u"\r\n"},
      {__LINE__, u"\n\n", {}, u"\r\n\r\n"},
      {__LINE__, u"%s", {Ptr(u"x\ny")}, u"x\r\ny"},
      {__LINE__, u"\r%s", {Ptr(u"\n")}, u"\r\n"},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    EXPECT_EQ(Format(Row.Format, Row.Args), Row.Expected);
  }
}

// The same rule one character at a time through PutOutputChar, the write stage's entry: a lone
// LF gets its CR, in the chunk where the LF lands, also when the character before it ended the
// previous chunk.
TEST_F(FormatTest, PutOutputCharTurnsALoneLineFeedIntoCrLf) {
  const std::u16string A1020(1020, u'a'), A1021(1021, u'a');
  struct Row {
    int Line;
    std::u16string Chars;
    std::vector<std::u16string> Chunks; // the last one from the final flush
  } Rows[] = {
      {__LINE__, u"a\nb", {u"a\r\nb"}},
      {__LINE__, u"a\r\nb", {u"a\r\nb"}},
      {__LINE__, u"\n\n", {u"\r\n\r\n"}},
      {__LINE__, A1020 + u"\r\nb", {A1020 + u"\r", u"\nb"}},
      {__LINE__, A1020 + u"\n", {A1020 + u"\r", u"\n"}},
      {__LINE__, A1021 + u"\nb", {A1021, u"\r\nb"}},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    std::vector<std::u16string> Chunks;
    std::vector<CHAR16> Block;
    FORMAT_STATE State = StateOver(Block, &Chunks, RecordChunk);
    for (CHAR16 Char : Row.Chars) {
      PutOutputChar(&State, Char);
    }
    FlushOutput(&State);
    EXPECT_EQ(Chunks, Row.Chunks);
  }
}

// ---- Chunks ---------------------------------------------------------------------------------

TEST_F(FormatTest, TextLeavesInChunksOfAtMost1021Characters) {
  const std::u16string A1020(1020, u'a'), A1021(1021, u'a');
  struct Row {
    int Line;
    std::u16string Format;
    std::vector<std::u16string> Chunks;
  } Rows[] = {
      {__LINE__, u"", {u""}},
      {__LINE__, u"abc", {u"abc"}},
      {__LINE__, A1021, {A1021, u""}},
      {__LINE__,
       std::u16string(2500, u'b'),
       {std::u16string(1021, u'b'), std::u16string(1021, u'b'), std::u16string(458, u'b')}},
      // A CR that ends one chunk and an LF that begins the next: one CR.
      {__LINE__, A1020 + u"\r\nb", {A1020 + u"\r", u"\nb"}},
      // The CR put before an LF fills the chunk; the LF follows in the next one.
      {__LINE__, A1020 + u"\n", {A1020 + u"\r", u"\n"}},
      // An LF at the start of a chunk after a character other than CR gets its CR there.
      {__LINE__, A1021 + u"\n", {A1021, u"\r\n"}},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    std::vector<std::u16string> Chunks;
    const UINTN Produced = FormatToSink(Row.Format.c_str(), ArgsOf({}), &Chunks, RecordChunk);
    EXPECT_EQ(Chunks, Row.Chunks);
    UINTN Total = 0;
    for (const auto &Chunk : Chunks) {
      Total += Chunk.size();
    }
    EXPECT_EQ(Produced, Total) << "Produced counts every character, inserted CRs too";
  }
}

// Item texts go out through the same chunking as plain text: the boundary cases above, with
// the characters coming from a CHAR16 or CHAR8 item instead of the format.
TEST_F(FormatTest, ItemsLeaveInChunksLikePlainText) {
  const std::u16string A1020(1020, u'a'), A1021(1021, u'a');
  const std::string Ascii1020(1020, 'a'), Ascii1021(1021, 'a');
  const std::u16string Item1021 = A1021 + u"\n";
  const std::string AsciiItem = Ascii1020 + "\n";
  const std::string AsciiCr = Ascii1020 + "\r\n";
  struct Row {
    int Line;
    std::u16string Format;
    std::vector<UINT64> Args;
    std::vector<std::u16string> Chunks;
  } Rows[] = {
      {__LINE__, u"%s", {Ptr(Item1021.c_str())}, {A1021, u"\r\n"}},
      {__LINE__, u"%a", {Ptr(AsciiItem.c_str())}, {A1020 + u"\r", u"\n"}},
      {__LINE__, u"%a", {Ptr(AsciiCr.c_str())}, {A1020 + u"\r", u"\n"}},
      {__LINE__, u"%a", {Ptr(Ascii1021.c_str())}, {A1021, u""}},
      // An item that straddles two chunks, and plain text after it.
      {__LINE__, A1020 + u"%sz", {Ptr(u"xy")}, {A1020 + u"x", u"yz"}},
      // A CR from the format and an LF from the item: one CR.
      {__LINE__, A1020 + u"\r%s", {Ptr(u"\n")}, {A1020 + u"\r", u"\n"}},
      // CHAR8 characters are widened without sign.
      {__LINE__, u"%a", {Ptr("caf\xE9")}, {u"caf\u00E9"}},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    std::vector<std::u16string> Chunks;
    const UINTN Produced = FormatToSink(Row.Format.c_str(), ArgsOf(Row.Args), &Chunks, RecordChunk);
    EXPECT_EQ(Chunks, Row.Chunks);
    UINTN Total = 0;
    for (const auto &Chunk : Chunks) {
      Total += Chunk.size();
    }
    EXPECT_EQ(Produced, Total);
  }
}

// ---- Caller's buffer ------------------------------------------------------------------------

TEST_F(FormatTest, FormatToBufferKeepsWithinTheGivenBytes) {
  constexpr CHAR16 Untouched = 0xBEEF;
  struct Row {
    int Line;
    UINTN StrSize;
    const CHAR16 *Format;
    std::vector<UINT64> Args;
    UINTN Stored;
    std::u16string Text; // what the buffer holds up to its terminator, when it was written
  } Rows[] = {
      {__LINE__, 10, u"%d.%d", {3, 4}, 3, u"3.4"},
      {__LINE__, 10, u"%d.%d", {123, 45}, 4, u"123."},
      {__LINE__, 11, u"%d.%d", {123, 45}, 4, u"123."},
      {__LINE__, 4, u"abc", {}, 1, u"a"},
      {__LINE__, 0, u"%d.%d", {123, 45}, 6, u"123.45"},
      {__LINE__, 1, u"%d.%d", {123, 45}, 6, u"123.45"},
      // Room for the terminator only: the buffer is left untouched.
      {__LINE__, 2, u"abc", {}, 0, u""},
      {__LINE__, 3, u"abc", {}, 0, u""},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    CHAR16 Buffer[32];
    std::fill(std::begin(Buffer), std::end(Buffer), Untouched);
    EXPECT_EQ(FormatToBufferV(Buffer, Row.StrSize, Row.Format, ArgsOf(Row.Args)), Row.Stored);
    const UINTN Chars = Row.StrSize / 2;
    if (Chars == 1) {
      EXPECT_EQ(Buffer[0], Untouched);
    } else {
      EXPECT_EQ(std::u16string(Buffer), Row.Text);
    }
    // Nothing is written past the given size (sizes 0 and 1 have no limit).
    const UINTN FirstUntouched = Row.StrSize >= 2 ? Chars : Row.Text.size() + 1;
    for (UINTN i = FirstUntouched; i < 32; i++) {
      EXPECT_EQ(Buffer[i], Untouched) << "index " << i;
    }
  }
}

// ---- Pool strings ---------------------------------------------------------------------------

TEST_F(FormatTest, FormatToPoolOfAnEmptyFormatIsAnEmptyPoolString) {
  const size_t Before = Fw.LiveBlocks().size();
  CHAR16 *Text = FormatToPool(u"");
  ASSERT_NE(Text, nullptr);
  EXPECT_EQ(Text[0], 0);
  const auto Blocks = Fw.LiveBlocks();
  ASSERT_EQ(Blocks.size(), Before + 1);
  EXPECT_EQ(Blocks.back().Size, 1025u * 2);
  ReleasePool(Text);
}

TEST_F(FormatTest, AppendFormatGrowsToTheNeedPlus1024Characters) {
  STRING_BUFFER Str = {nullptr, 0, 0};
  ASSERT_NE(AppendFormat(&Str, u"%s-", u"abc"), nullptr);
  EXPECT_EQ(Str.CharCount, 4u);
  EXPECT_EQ(Str.MaxChars, 4u + 1 + 1024);

  // Room left: no new block, only the engine's two.
  size_t Allocations = Fw.Allocations();
  AppendFormat(&Str, u"%d", (UINT64)42);
  EXPECT_EQ(Fw.Allocations() - Allocations, 2u);
  EXPECT_EQ(std::u16string(Str.Text), u"abc-42");

  // Past the capacity: one growth, the old text kept.
  const std::u16string Long(1100, u'z');
  Allocations = Fw.Allocations();
  AppendFormat(&Str, u"%s", Long.c_str());
  EXPECT_EQ(Fw.Allocations() - Allocations, 3u);
  EXPECT_EQ(std::u16string(Str.Text), u"abc-42" + Long);
  EXPECT_EQ(Str.CharCount, 1106u);
  EXPECT_EQ(Str.MaxChars, 1106u + 1 + 1024);
  ReleasePool(Str.Text);
}

TEST_F(FormatTest, AFailedGrowthLosesTheTextBeforeItOnly) {
  // Allocations of FormatToPool: scratch, output block, then the growth at the first flush.
  const std::u16string Text = std::u16string(1021, u'x') + u"tail";
  Fw.FailAllocationNumber(3);
  const size_t Mark = Fw.FailedChecks().size();
  CHAR16 *Result = FormatToPool(u"%s", Text.c_str());
  ASSERT_NE(Result, nullptr);
  EXPECT_EQ(std::u16string(Result), u"tail");
  // The append into the lost string copies nothing and reports its null destination.
  EXPECT_EQ(ChecksSince(Fw, Mark, "Library/Mem.cpp"), Expressions{"Dest != ((void *) 0)"});
  ReleasePool(Result);
}

// The engine hands its own chunks to the string sinks with their length; a state made by a
// caller may hold a terminator put through PutOutputChar, and there the sinks still stop at it.
TEST_F(FormatTest, AStringSinkStopsAtATerminatorACallerPut) {
  for (FORMAT_EMIT Sink : {AppendToBuffer, AppendToPoolString}) {
    SCOPED_TRACE(Sink == AppendToBuffer ? "buffer" : "pool string");
    CHAR16 Storage[16] = {};
    STRING_BUFFER Str = Sink == AppendToBuffer ? STRING_BUFFER{Storage, 0, 15} : STRING_BUFFER{nullptr, 0, 0};
    std::vector<CHAR16> Block;
    FORMAT_STATE State = StateOver(Block, &Str, Sink);
    for (CHAR16 Char : {u'a', u'\0', u'b'}) {
      PutOutputChar(&State, Char);
    }
    FlushOutput(&State);
    EXPECT_EQ(State.Produced, 3u);
    EXPECT_EQ(Str.CharCount, 1u);
    EXPECT_EQ(std::u16string(Str.Text), u"a");
    if (Sink == AppendToPoolString) {
      ReleasePool(Str.Text);
    }
  }
}

TEST_F(FormatTest, NoEngineBlockMeansNoOutput) {
  for (size_t FailAt : {1, 2}) {
    SCOPED_TRACE(testing::Message() << "allocation " << FailAt << " fails");
    CHAR16 Buffer[8] = {u'k', u'e', u'p', u't', 0};

    Fw.FailAllocationNumber(FailAt);
    EXPECT_EQ(FormatToBuffer(Buffer, sizeof(Buffer), u"new"), 0u);
    EXPECT_EQ(std::u16string(Buffer), u"kept") << "not even terminated";

    Fw.FailAllocationNumber(FailAt);
    EXPECT_EQ(FormatToPool(u"new"), nullptr);

    Fw.FailAllocationNumber(FailAt);
    EXPECT_EQ(ConsolePrint(u"new"), EFI_OUT_OF_RESOURCES);
    EXPECT_TRUE(Fw.ConOut().Events().empty());
  }
}

// ---- Consoles -------------------------------------------------------------------------------

TEST_F(FormatTest, AttributeLettersSwitchTheConsoleAttribute) {
  struct Row {
    int Line;
    INT32 Initial;
    const CHAR16 *Format;
    std::vector<UINT64> Args;
    std::u16string Text;
    std::vector<UINTN> Attributes; // of every character shown
    INT32 Final;
    size_t OutputCalls;
  } Rows[] = {
      // Upper case: a directive of its own, in force after the call.
      {__LINE__, 0x07, u"%Hx%N", {}, u"x", {0x0F}, 0x07, 3},
      {__LINE__, 0x07, u"%E1%B2%V3%H", {}, u"123", {0x0E, 0x09, 0x0A}, 0x0F, 5},
      // Lower case: for the next item only.
      {__LINE__, 0x07, u"a%hsb", {Ptr(u"cd")}, u"acdb", {0x07, 0x0F, 0x0F, 0x07}, 0x07, 3},
      {__LINE__, 0x07, u"%4hx", {0xAB}, u"  AB", {0x0F, 0x0F, 0x0F, 0x0F}, 0x07, 3},
      {__LINE__, 0x07, u"%es%N", {Ptr(u"!")}, u"!", {0x0E}, 0x07, 4},
      // The background stays; the console normal is the 3-bit complement of it.
      {__LINE__, 0x17, u"%Nn%H", {}, u"n", {0x16}, 0x1F, 3},
      {__LINE__, 0x47, u"%Nn", {}, u"n", {0x43}, 0x43, 2},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    Fw.ConOut().Clear();
    Fw.ConOut().Mode().Attribute = Row.Initial;
    ConsolePrintV(Row.Format, ArgsOf(Row.Args));
    EXPECT_EQ(Fw.ConOut().Text(), Row.Text);
    EXPECT_EQ(Fw.ConOut().Attributes(), Row.Attributes);
    EXPECT_EQ(Fw.ConOut().Mode().Attribute, Row.Final);
    EXPECT_EQ(Fw.ConOut().OutputCalls(), Row.OutputCalls) << "one call per switch and one at the end";
  }
}

TEST_F(FormatTest, ConsolePrintAtPositionsTheCursorFirst) {
  sim::Console Other;
  const std::vector<UINT64> Args = {5};
  EXPECT_EQ(ConsolePrintAt(AtCursor, 9, Other.Protocol(), u"a%d\n", nullptr, ArgsOf(Args)), 4u);
  EXPECT_EQ(ConsolePrintAt(5, 3, Other.Protocol(), nullptr, "b%d", ArgsOf(Args)), 2u);

  std::vector<sim::ConsoleEvent::Kind> Kinds;
  for (const auto &Event : Other.Events()) {
    Kinds.push_back(Event.What);
  }
  using K = sim::ConsoleEvent;
  EXPECT_EQ(Kinds, (std::vector<sim::ConsoleEvent::Kind>{K::Output, K::SetCursorPosition, K::Output}));
  EXPECT_EQ(Other.Events()[1].Column, 5u);
  EXPECT_EQ(Other.Events()[1].Row, 3u);
  EXPECT_EQ(Other.Text(), u"a5\r\nb5");
  EXPECT_TRUE(Fw.ConOut().Events().empty());
}

TEST_F(FormatTest, AbortedConsoleOutputProducesNothing) {
  LibOutputAborted = TRUE;
  Fw.SetStdErr(false); // the debug print falls back to ConOut
  EXPECT_EQ(ConsolePrint(u"shown? %d", (UINT64)1), 0u);
  EXPECT_EQ(DebugPrintMasked(DEBUG_MASK_ERROR, "shown? %d", (UINT64)1), 0u);
  EXPECT_TRUE(Outputs(Fw.ConOut()).empty());

  // Other sinks are not affected.
  CHAR16 Buffer[8];
  EXPECT_EQ(FormatToBuffer(Buffer, sizeof(Buffer), u"ok%d", (UINT64)1), 3u);
  EXPECT_EQ(std::u16string(Buffer), u"ok1");
  sim::Console Other;
  EXPECT_EQ(ConsolePrintAt(AtCursor, 0, Other.Protocol(), u"ok", nullptr, ArgsOf({})), 2u);
}

// A keyboard that cannot deliver a key, for the paused output.
EFI_STATUS EFIAPI BrokenReadKeyStroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, EFI_INPUT_KEY *) { return EFI_DEVICE_ERROR; }

TEST_F(FormatTest, PausedOutputWaitsForAKeyAtTheNextFlush) {
  LibOutputPaused = TRUE;
  Fw.QueueKey({0, u'k'});
  const size_t Raises = Fw.RaiseTplCalls();
  EXPECT_EQ(ConsolePrint(u"go"), 2u);
  EXPECT_EQ(Fw.ConOut().Text(), u"go");
  EXPECT_EQ(LibOutputPaused, FALSE);
  EXPECT_EQ(Fw.RaiseTplCalls() - Raises, 1u) << "the flag is written at a raised level";
  EXPECT_EQ(Fw.CurrentTpl(), TPL_APPLICATION);
  EFI_INPUT_KEY Key;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *ConIn = Fw.SystemTable()->ConIn;
  EXPECT_EQ(ConIn->ReadKeyStroke(ConIn, &Key), EFI_NOT_READY) << "the key was taken";

  // A failing keyboard ends the wait instead of hanging the output.
  const auto Saved = ConIn->ReadKeyStroke;
  ConIn->ReadKeyStroke = BrokenReadKeyStroke;
  LibOutputPaused = TRUE;
  EXPECT_EQ(ConsolePrint(u"on"), 2u);
  ConIn->ReadKeyStroke = Saved;
  EXPECT_EQ(LibOutputPaused, FALSE);
  EXPECT_EQ(Fw.ConOut().Text(), u"goon");
}

// ---- Debug print ----------------------------------------------------------------------------

TEST_F(FormatTest, DebugPrintShowsEnabledMasksInTheirAttribute) {
  struct Row {
    int Line;
    std::vector<UINT8> Variable; // "EFIDebug"; empty: absent
    UINTN Mask;
    INT32 Initial;
    std::vector<UINTN> Applied; // SetAttribute calls; empty: nothing shown
    UINTN DebugMask;            // LibDebugMask afterwards
  } Rows[] = {
      {__LINE__, {}, DEBUG_MASK_NOTE, 0x07, {}, 0x80000000},
      {__LINE__, {}, DEBUG_MASK_ERROR, 0x07, {0x0E, 0x07}, 0x80000000},
      {__LINE__, {0x02, 0, 0, 0x80}, 0x80000002, 0x07, {0x0E, 0x07}, 0x80000002},
      {__LINE__, {0x02, 0, 0, 0x80}, 0x2, 0x07, {0x0F, 0x07}, 0x80000002},
      {__LINE__, {0x42}, DEBUG_MASK_NOTE, 0x07, {0x07, 0x07}, 0x42},
      {__LINE__, {0x40}, DEBUG_MASK_NOTE, 0x17, {0x17, 0x17}, 0x40},
      {__LINE__, {0x40}, DEBUG_MASK_ERROR, 0x07, {}, 0x40},
      // Only the first 8 bytes, little-endian.
      {__LINE__, {0x40, 0, 0, 0, 0, 0, 0, 0x01, 0xFF}, DEBUG_MASK_NOTE, 0x07, {0x07, 0x07}, 0x0100000000000040},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    if (Row.Variable.empty()) {
      Fw.DeleteVariable(u"EFIDebug", DEBUG_MASK_VARIABLE_GUID);
    } else {
      Fw.SetVariable(u"EFIDebug", DEBUG_MASK_VARIABLE_GUID, Row.Variable);
    }
    Fw.StdErr().Clear();
    Fw.StdErr().Mode().Attribute = Row.Initial;

    EXPECT_EQ(DebugPrintMasked(Row.Mask, "m%d\n", (UINT64)1), 0u);
    EXPECT_EQ(LibDebugMask, Row.DebugMask);

    std::vector<UINTN> Applied;
    for (const auto &Event : Fw.StdErr().Events()) {
      if (Event.What == sim::ConsoleEvent::SetAttribute) {
        Applied.push_back(Event.Attribute);
      }
    }
    EXPECT_EQ(Applied, Row.Applied);
    if (Row.Applied.empty()) {
      EXPECT_EQ(Fw.StdErr().Text(), u"");
    } else {
      EXPECT_EQ(Fw.StdErr().Text(), u"m1\r\n");
      EXPECT_EQ(Fw.StdErr().Attributes(), std::vector<UINTN>(4, Row.Applied[0]));
    }
  }
  EXPECT_TRUE(Fw.ConOut().Events().empty());
}

TEST_F(FormatTest, DebugPrintChoosesItsOutput) {
  sim::Console Own;
  struct Row {
    int Line;
    bool UseOwn;
    bool StdErr;
    std::string Where;
  } Rows[] = {
      {__LINE__, true, true, "own"},
      {__LINE__, false, true, "stderr"},
      {__LINE__, false, false, "conout"},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    Own.Clear(), Fw.StdErr().Clear(), Fw.ConOut().Clear();
    LibDebugOut = Row.UseOwn ? Own.Protocol() : nullptr;
    Fw.SetStdErr(Row.StdErr);
    DebugPrintMasked(DEBUG_MASK_ERROR, "%a=%d", "x", (UINT64)7);
    EXPECT_EQ(Own.Text(), Row.Where == "own" ? u"x=7" : u"");
    EXPECT_EQ(Fw.StdErr().Text(), Row.Where == "stderr" ? u"x=7" : u"");
    EXPECT_EQ(Fw.ConOut().Text(), Row.Where == "conout" ? u"x=7" : u"");
  }
  // Neither StdErr nor ConOut: formatted and dropped.
  LibDebugOut = nullptr;
  Fw.SystemTable()->ConOut = nullptr;
  EXPECT_EQ(DebugPrintMasked(DEBUG_MASK_ERROR, "lost"), 0u);
  Fw.SystemTable()->ConOut = Fw.ConOut().Protocol();
}

TEST_F(FormatTest, DebugPrintReadsTheMaskAgainOnEveryCall) {
  DebugPrintMasked(DEBUG_MASK_NOTE, "one ");
  Fw.SetVariable(u"EFIDebug", DEBUG_MASK_VARIABLE_GUID, {0x40, 0, 0, 0, 0, 0, 0, 0});
  DebugPrintMasked(DEBUG_MASK_NOTE, "two ");
  Fw.DeleteVariable(u"EFIDebug", DEBUG_MASK_VARIABLE_GUID);
  DebugPrintMasked(DEBUG_MASK_NOTE, "three ");
  EXPECT_EQ(Fw.StdErr().Text(), u"two ");
  EXPECT_EQ(LibDebugMask, DEBUG_MASK_DEFAULT);
}

TEST_F(FormatTest, DebugPrintWithoutPoolStopsAfterOneNestedCall) {
  // Every allocation fails: the variable read and the engine both fail, each failure reports
  // through DebugPrintMasked again, and that nested call must return at once.
  const size_t Before = Fw.Allocations();
  Fw.FailAllocationsAfter(0);
  EXPECT_EQ(DebugPrintMasked(DEBUG_MASK_ERROR, "lost %d", (UINT64)1), 0u);
  Fw.StopFailingAllocations();
  EXPECT_LE(Fw.Allocations() - Before, 4u);
  EXPECT_EQ(Fw.StdErr().Text(), u"");

  // The guard is released: the next message shows.
  DebugPrintMasked(DEBUG_MASK_ERROR, "back");
  EXPECT_EQ(Fw.StdErr().Text(), u"back");
}

} // namespace
