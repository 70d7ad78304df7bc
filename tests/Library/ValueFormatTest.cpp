// Tests of the value formatters behind the hex, decimal, GUID, status and time directives.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "Library/IO.h"
#include "Library/Init.h"
#include "Library/Mem.h"
#include "Library/Misc.h"
#include "tests/Library/CheckReports.h"
#include "tests/support/Fixture.h"

namespace {

// Calls the value formatters directly with a prefilled buffer and compares the text they leave,
// then runs some of them through the format engine to see how it handles long names and failed
// allocations. GUID formatting also depends on shared state: the shell services protocol on the
// image handle, the names registered with the simulated firmware, and the library's cached pointer
// LibGuidShellServices. Tests of that path must set these up in the right order, since a pointer
// once cached hides later changes to the protocol.
constexpr char MiscFile[] = "Library/Misc.cpp";
constexpr EFI_GUID Smbios = SMBIOS_TABLE_GUID;
// Both the expected plain text of the GUID and the key under which the tests register a shell name
// for it.
constexpr char16_t SmbiosText[] = u"EB9D2D31-2D88-11D3-9A16-0090273FC14D";

// Format arguments travel as UINT64, so a pointer is first turned into an integer of its own width
// and then widened.
UINT64 Ptr(const void *Pointer) { return (UINT64)(UINTN)Pointer; }

class ValueFormatTest : public SimTest {
protected:
  void SetUp() override {
    SimTest::SetUp();
    Fw.InstallCheckReporter();
    StartLibrary();
  }

  // Removes only the protocol from the image handle; a pointer already cached in
  // LibGuidShellServices stays as it is.
  void RemoveShellServices() { Fw.UninstallProtocol(Fw.ImageHandle(), SHELL_SERVICES_PROTOCOL_GUID); }

  // A buffer as large as the engine's scratch block, followed by guard characters.
  static constexpr CHAR16 Guard = 0xBEEF;
  CHAR16 Buffer[FORMAT_SCRATCH_CHARS + 8];
  // The nonzero filler also exposes a missing terminator, because the text would then run on into
  // it.
  void FillBuffer() { std::fill(std::begin(Buffer), std::end(Buffer), Guard); }
  // Looks only at the units after the first FORMAT_SCRATCH_CHARS, which a formatter must not touch
  // however long its text is.
  bool GuardIntact() const {
    return std::all_of(Buffer + FORMAT_SCRATCH_CHARS, std::end(Buffer), [](CHAR16 C) { return C == Guard; });
  }
};

TEST_F(ValueFormatTest, NullArgumentsAreReportedAndNotUsed) {
  const EFI_TIME Time = {};
  CHAR16 Out[4] = {u'o', u'l', u'd', 0};
  struct Row {
    int Line;
    // Wraps each call, since the formatters take different parameters.
    std::function<void()> Call;
    Expressions Reported;
    // A null buffer leaves Out as it was. A null value with a usable buffer gives an empty string,
    // so a caller never prints old content.
    std::u16string Left; // what Out holds afterwards
  } Rows[] = {
      {__LINE__, [] { FormatHexValue(nullptr, 1); }, {"Buffer != ((void *) 0)"}, u"old"},
      {__LINE__, [] { FormatDecimalValue(nullptr, TRUE, 1); }, {"Buffer != ((void *) 0)"}, u"old"},
      {__LINE__, [] { FormatStatusText(nullptr, 1); }, {"Buffer != ((void *) 0)"}, u"old"},
      {__LINE__, [&] { FormatTimeText(nullptr, &Time); }, {"Buffer != ((void *) 0)"}, u"old"},
      {__LINE__, [&] { FormatTimeText(Out, nullptr); }, {"Time != ((void *) 0)"}, u""},
      {__LINE__, [&] { FormatGuidText(nullptr, &Smbios); }, {"Buffer != ((void *) 0)"}, u"old"},
      {__LINE__, [&] { FormatGuidText(Out, nullptr); }, {"Guid != ((void *) 0)"}, u""},
      {__LINE__, [] { FormatGuidText(nullptr, nullptr); }, {"Guid != ((void *) 0)", "Buffer != ((void *) 0)"}, u"old"},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    // Restoring one unit is enough, because the null-value rows only put a terminator at the front
    // and leave "ld" behind it.
    Out[0] = u'o';
    const size_t Mark = Fw.FailedChecks().size();
    Row.Call();
    EXPECT_EQ(ChecksSince(Fw, Mark, MiscFile), Row.Reported);
    EXPECT_EQ(std::u16string(Out), Row.Left);
  }
}

TEST_F(ValueFormatTest, FormatHexValue) {
  struct Row {
    int Line;
    UINT64 Value;
    // Upper-case digits without leading zeros, though zero still gives one digit.
    std::u16string Expected;
  } Rows[] = {
      {__LINE__, 0, u"0"},
      {__LINE__, 0xABC, u"ABC"},
      {__LINE__, 0x10, u"10"},
      {__LINE__, 0x8000000000000000, u"8000000000000000"},
      {__LINE__, ~0ULL, u"FFFFFFFFFFFFFFFF"},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    FillBuffer();
    FormatHexValue(Buffer, Row.Value);
    EXPECT_EQ(std::u16string(Buffer), Row.Expected);
  }
}

TEST_F(ValueFormatTest, FormatDecimalValue) {
  struct Row {
    int Line;
    BOOLEAN Grouping;
    INT64 Value;
    // Commas are counted from the right and the sign takes no part: 999 has none, and -1000
    // becomes "-1,000". INT64_MIN is included because its magnitude does not fit in an INT64, so
    // simply negating it would overflow.
    std::u16string Expected;
  } Rows[] = {
      {__LINE__, TRUE, 0, u"0"},
      {__LINE__, FALSE, -1, u"-1"},
      {__LINE__, TRUE, 1000, u"1,000"},
      {__LINE__, FALSE, 1000, u"1000"},
      {__LINE__, TRUE, 999, u"999"},
      {__LINE__, TRUE, 12345, u"12,345"},
      {__LINE__, TRUE, 123456, u"123,456"},
      {__LINE__, TRUE, 1234567, u"1,234,567"},
      {__LINE__, TRUE, -1000, u"-1,000"},
      {__LINE__, TRUE, INT64_MIN, u"-9,223,372,036,854,775,808"},
      {__LINE__, FALSE, INT64_MIN, u"-9223372036854775808"},
      {__LINE__, FALSE, INT64_MAX, u"9223372036854775807"},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    FillBuffer();
    FormatDecimalValue(Buffer, Row.Grouping, Row.Value);
    EXPECT_EQ(std::u16string(Buffer), Row.Expected);
  }
}

TEST_F(ValueFormatTest, FormatStatusText) {
  struct Row {
    int Line;
    // Success, warnings such as 5, errors with the top bit set, and codes with the top two bits
    // set are each looked up by their full value. The low digits alone are not enough:
    // 0xC000000000000001 is "Unload Image".
    EFI_STATUS Status;
    std::u16string Expected;
  } Rows[] = {
      {__LINE__, EFI_SUCCESS, u"Success"},
      {__LINE__, 5, u"Warning Return From Long Jump"},
      {__LINE__, EFI_NOT_FOUND, u"Not Found"},
      {__LINE__, EFI_TIMEOUT, u"Time Out"},
      {__LINE__, EFI_CRC_ERROR, u"CRC Error"},
      {__LINE__, 0xC000000000000000, u"Not Available Yet"},
      {__LINE__, 0xC000000000000001, u"Unload Image"},
      // Anything else: hex, at least 8 digits.
      {__LINE__, 6, u"00000006"},
      {__LINE__, EFI_END_OF_MEDIA, u"800000000000001C"},
      {__LINE__, 0x8000000000030004, u"8000000000030004"},
      {__LINE__, 0xC000000000000002, u"C000000000000002"},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    FillBuffer();
    FormatStatusText(Buffer, Row.Status);
    EXPECT_EQ(std::u16string(Buffer), Row.Expected);
  }
}

TEST_F(ValueFormatTest, FormatTimeText) {
  struct Row {
    int Line;
    UINT16 Year;
    UINT8 Month, Day, Hour, Minute;
    // The year keeps its last two digits, so 2100 gives "00". Hours use a 12-hour clock: 0 becomes
    // 12 with 'a', 12 stays 12 with 'p', and 23 becomes 11 with 'p'.
    std::u16string Expected;
  } Rows[] = {
      {__LINE__, 2009, 3, 7, 0, 5, u"03/07/09  12:05a"},
      {__LINE__, 2009, 3, 7, 11, 59, u"03/07/09  11:59a"},
      {__LINE__, 2009, 3, 7, 12, 5, u"03/07/09  12:05p"},
      {__LINE__, 2009, 3, 7, 13, 5, u"03/07/09  01:05p"},
      {__LINE__, 2100, 12, 31, 23, 0, u"12/31/00  11:00p"},
      // No range check: a three-digit field widens the text.
      {__LINE__, 2024, 200, 1, 1, 1, u"200/01/24  01:01a"},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    EFI_TIME Time = {};
    Time.Year = Row.Year, Time.Month = Row.Month, Time.Day = Row.Day;
    // Seconds are set to 59 to show that they are dropped, not rounded: 11:59:59 must still read
    // "11:59a".
    Time.Hour = Row.Hour, Time.Minute = Row.Minute, Time.Second = 59;
    FillBuffer();
    FormatTimeText(Buffer, &Time);
    EXPECT_EQ(std::u16string(Buffer), Row.Expected);
  }
}

TEST_F(ValueFormatTest, FormatGuidTextPrefersTheShellsName) {
  // Small values in every field show the zero padding: 8, 4 and 4 digits, then two for each byte.
  const EFI_GUID Small = {0x1, 0x2, 0x3, {0x4, 0x5, 0x6, 0x7, 0x8, 0x9, 0xA, 0xB}};
  const std::u16string Long(150, u'n');
  struct Row {
    int Line;
    bool Shell;
    std::u16string Name; // the shell's name for the SMBIOS GUID; empty: none
    const EFI_GUID *Guid;
    std::u16string Expected;
  } Rows[] = {
      {__LINE__, false, u"", &Smbios, SmbiosText},
      {__LINE__, false, u"", &Small, u"00000001-0002-0003-0405-060708090A0B"},
      {__LINE__, true, u"", &Smbios, SmbiosText},
      {__LINE__, true, u"SmbiosTable", &Smbios, u"SmbiosTable"},
      {__LINE__, true, u"SmbiosTable", &Small, u"00000001-0002-0003-0405-060708090A0B"},
      // A name longer than the scratch block is cut to it.
      {__LINE__, true, Long, &Smbios, Long.substr(0, FORMAT_SCRATCH_CHARS - 1)},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    if (Row.Shell) {
      Fw.InstallProtocol(Fw.ImageHandle(), SHELL_SERVICES_PROTOCOL_GUID, Fw.ShellServices());
    } else {
      RemoveShellServices();
    }
    // Names persist in the simulated firmware, so one from the previous row would otherwise leak
    // into this one.
    Fw.ProtocolNames.clear();
    if (!Row.Name.empty()) {
      // Only the SMBIOS GUID gets a name, so the row that formats Small with the shell present
      // must fall back to the digits.
      Fw.ProtocolNames[SmbiosText] = Row.Name;
    }
    // Forgets the pointer cached by an earlier row; otherwise the presence or absence of the
    // protocol in this row would have no effect.
    LibGuidShellServices = nullptr;
    FillBuffer();
    FormatGuidText(Buffer, Row.Guid);
    EXPECT_EQ(std::u16string(Buffer), Row.Expected);
    EXPECT_TRUE(GuardIntact());
    // A successful lookup leaves the pointer cached even if the shell has no name for the GUID,
    // while a failed one leaves it null.
    EXPECT_EQ(LibGuidShellServices, Row.Shell ? Fw.ShellServices() : nullptr);
  }
}

TEST_F(ValueFormatTest, FormatGuidTextLooksForTheShellUntilFound) {
  RemoveShellServices();
  Fw.ProtocolNames[SmbiosText] = u"SmbiosTable";
  // The name is already registered, but without the protocol it cannot be reached. The miss must
  // not be remembered, or the next call would not find the shell.
  FormatGuidText(Buffer, &Smbios);
  EXPECT_EQ(std::u16string(Buffer), SmbiosText);

  Fw.InstallProtocol(Fw.ImageHandle(), SHELL_SERVICES_PROTOCOL_GUID, Fw.ShellServices());
  FormatGuidText(Buffer, &Smbios);
  EXPECT_EQ(std::u16string(Buffer), u"SmbiosTable");

  // Found once, kept for the run.
  RemoveShellServices();
  // The protocol is gone again, so the name can only come through the pointer cached by the
  // previous call.
  FormatGuidText(Buffer, &Smbios);
  EXPECT_EQ(std::u16string(Buffer), u"SmbiosTable");
}

TEST_F(ValueFormatTest, TheEngineCutsALongShellName) {
  Fw.ProtocolNames[SmbiosText] = std::u16string(300, u'n') + u"END";
  CHAR16 *Text = FormatToPool(u"[%g]", &Smbios);
  ASSERT_NE(Text, nullptr);
  // The closing bracket shows that the engine goes on with the rest of the format after a cut
  // item.
  EXPECT_EQ(std::u16string(Text), u"[" + std::u16string(FORMAT_SCRATCH_CHARS - 1, u'n') + u"]");
  ReleasePool(Text);
}

// A formatter that finds no pool leaves an empty item, not the previous item of the format.
TEST_F(ValueFormatTest, AFormatterWithoutPoolGivesAnEmptyItem) {
  EFI_TIME Time = {};
  Time.Year = 2009, Time.Month = 3, Time.Day = 7;
  struct Row {
    int Line;
    // The leading %d leaves "5" as the previous item, so a formatter that failed without emptying
    // its buffer would repeat it.
    const CHAR16 *Format;
    std::vector<UINT64> Args;
  } Rows[] = {
      {__LINE__, u"%d %r|", {5, 6}},
      {__LINE__, u"%d %t|", {5, Ptr(&Time)}},
      {__LINE__, u"%d %g|", {5, Ptr(&Smbios)}},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    // Must come before the failure is armed, and is set in each row so that all three directives
    // see the same allocation order.
    LibGuidShellServices = Fw.ShellServices(); // no lookup: its pool use would shift the count
    // Allocations 1 and 2 are the engine's own blocks, 3 the formatter's first.
    Fw.FailAllocationNumber(3);
    CHAR16 *Text = FormatToPoolV(Row.Format, FORMAT_ARGS{Row.Args.data(), (UINT32)Row.Args.size(), 0});
    ASSERT_NE(Text, nullptr);
    // The failure stays within one item: "5", the space and the bar are still there. Stale content
    // would have given "5 5|".
    EXPECT_EQ(std::u16string(Text), u"5 |");
    ReleasePool(Text);
  }
}

} // namespace
