// The line's choices, BOARDID.CFG: every line understood or the file refused, naming the line.
#include <optional>
#include <string>

#include "station/Station.h"
#include "tests/bridge/BridgeFixture.h"

namespace {

// Feeds texts to ParseLineChoices in memory, then real files to StationReadLineChoices, and checks
// both what is taken and how the rest is refused. Most checks are rows of a table: each row gets
// fresh output structures, and its own source line goes into the trace so that a failure points at
// the row. Parsed values are copied into this comparable struct by ChoicesOf, while the address,
// the gateway, the URL and the token are left out of it and checked separately. A refusal is
// compared as one string, the reason and the text it names joined by '|'.
struct Choices {
  UINTN Countdown;
  UINT8 Required;
  bool UuidFails;
  // From here on the members have default values, so a row can give the first three alone. The
  // order matters: rows and ChoicesOf fill the struct by position.
  UINT8 Label = LabelNone;
  UINTN LabelSeconds = LABEL_SECONDS_DEFAULT;
  UINTN FailSeconds = 600;
  // Compares member by member, so a new choice is checked only once it is added both here and in
  // ChoicesOf.
  bool operator==(const Choices &) const = default;
};

// UuidFails counts as true for any nonzero value; the other fields are copied as they are.
Choices ChoicesOf(const LINE_CHOICES &Parsed) {
  return {Parsed.Countdown, Parsed.Required,     Parsed.UuidFails != 0,
          Parsed.Label,     Parsed.LabelSeconds, Parsed.FailSeconds};
}

// Written out by hand instead of taken from DEFAULT_LINE_CHOICES, so a changed default shows up as
// a failing test. The three members not given stay at LabelNone, LABEL_SECONDS_DEFAULT and 600.
constexpr Choices DEFAULTS = {5, RequireBoth, false};

// Keeps the low byte of each character, which is exact only for ASCII text. A null pointer gives
// an empty string.
std::string Narrow(const CHAR16 *Text) {
  std::string Out;
  for (; Text != nullptr && *Text != 0; ++Text) {
    Out += (char)*Text;
  }
  return Out;
}

TEST(ConfigTest, ParsesKeyValueLines) {
  struct Row {
    int Line;
    // A std::string with its own length, because the UTF-16 row holds zero bytes: without the
    // explicit 10 its text would end after the first 'c'.
    std::string Text;
    std::optional<Choices> Parsed; // nullopt: refused
    UINTN FaultLine;
    std::string Fault; // why, and the text it names
  } Rows[] = {
      {__LINE__, "", DEFAULTS, 0, ""},
      {__LINE__, "# nothing but a comment\n\n   \n", DEFAULTS, 0, ""},
      {__LINE__, "countdown = 0\nrequire = none\nuuid = fail\n", Choices{0, RequireNone, true}, 0, ""},
      {__LINE__, "COUNTDOWN=60\r\nRequire = Serial # the serial alone\r\n\tuuid\t=\tnote",
       Choices{60, RequireSerial, false}, 0, ""},
      {__LINE__, "\xEF\xBB\xBFrequire = version\n", Choices{5, RequireVersion, false}, 0, ""},
      {__LINE__, "label = serial\nlabel-seconds = 1\n", Choices{5, RequireBoth, false, LabelSerial, 1}, 0, ""},
      {__LINE__, "Label = VERSION\nLABEL-SECONDS = 600\n", Choices{5, RequireBoth, false, LabelVersion, 600}, 0, ""},
      {__LINE__, "label = none\n", DEFAULTS, 0, ""},
      {__LINE__, "fail-seconds = 0\n", Choices{5, RequireBoth, false, LabelNone, LABEL_SECONDS_DEFAULT, 0}, 0, ""},
      {__LINE__, "Fail-Seconds = 3600\n", Choices{5, RequireBoth, false, LabelNone, LABEL_SECONDS_DEFAULT, 3600}, 0,
       ""},
      // Refused, naming the line.
      {__LINE__, "countdown = 0\ncountdwn = 5\n", std::nullopt, 2, "unknown key|countdwn"},
      {__LINE__, "countdown = 61\n", std::nullopt, 1, "countdown takes 0 to 60 seconds, not|61"},
      {__LINE__, "countdown = -1\n", std::nullopt, 1, "countdown takes 0 to 60 seconds, not|-1"},
      {__LINE__, "countdown = 0005\n", std::nullopt, 1, "countdown takes 0 to 60 seconds, not|0005"},
      {__LINE__, "countdown =\n", std::nullopt, 1, "countdown takes 0 to 60 seconds, not|"},
      {__LINE__, "fail-seconds = 3601\n", std::nullopt, 1, "fail-seconds takes 0 to 3600 seconds, not|3601"},
      {__LINE__, "fail-seconds = 00600\n", std::nullopt, 1, "fail-seconds takes 0 to 3600 seconds, not|00600"},
      {__LINE__, "require = all\n", std::nullopt, 1, "require takes version, serial, both or none, not|all"},
      {__LINE__, "uuid = yes\n", std::nullopt, 1, "uuid takes note or fail, not|yes"},
      {__LINE__, "label = asset tag\n", std::nullopt, 1, "label takes serial, version or none, not|asset tag"},
      {__LINE__, "label-seconds = 0\n", std::nullopt, 1, "label-seconds takes 1 to 600 seconds, not|0"},
      {__LINE__, "label-seconds = 601\n", std::nullopt, 1, "label-seconds takes 1 to 600 seconds, not|601"},
      {__LINE__, "\n\npower off quickly\n", std::nullopt, 3, "not a 'key = value' line:|power off quickly"},
      {__LINE__, "countdown = 1\nCountdown = 2\n", std::nullopt, 2, "set a second time:|Countdown"},
      {__LINE__, "= 5\n", std::nullopt, 1, "unknown key|"},
      // A file saved as UTF-16, or with any byte beyond plain text.
      {__LINE__, std::string("c\0o\0u\0n\0t\0", 10), std::nullopt, 1, "not plain text|"},
      {__LINE__, "require = b\xC3\xB6th\n", std::nullopt, 1, "not plain text|"},
      // Plain text ends at '~': the byte after it is refused.
      {__LINE__, "placeholder = ~\n", DEFAULTS, 0, ""},
      {__LINE__, "placeholder = a\x7F\n", std::nullopt, 1, "not plain text|"},
      {__LINE__, "placeholder = \x1F\n", std::nullopt, 1, "not plain text|"},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    LINE_CHOICES Parsed = DEFAULT_LINE_CHOICES;
    LINE_CHOICES_FAULT Fault = {};
    // The length goes along with the data, so a zero byte inside the text reaches the parser as
    // content and does not end it.
    const bool Taken = ParseLineChoices(Row.Text.data(), Row.Text.size(), &Parsed, &Fault);
    EXPECT_EQ(Taken, Row.Parsed.has_value());
    if (Row.Parsed) {
      EXPECT_EQ(ChoicesOf(Parsed), *Row.Parsed);
      continue;
    }
    EXPECT_EQ(Fault.Line, Row.FaultLine);
    // Text is read by its length, not up to a terminator; when it is null the length must be 0,
    // since "" has nothing to copy. For "countdown =" the named text is empty and the result ends
    // in "not|".
    EXPECT_EQ(Narrow(Fault.Why) + "|" + std::string(Fault.Text ? Fault.Text : "", Fault.TextLength), Row.Fault);
  }
}

// A stick's own address and gateway: a host's address on its subnet, and a gateway on that subnet
// whichever line comes first; a refusal names the line that is wrong.
TEST(ConfigTest, TakesTheStationsAddress) {
  struct Row {
    int Line;
    std::string Text;
    std::string Taken; // "A.B.C.D/N via G" as parsed; empty: refused
    UINTN FaultLine;
    std::string Fault; // the refusal's first word (the key's own) or whole, and the text it names
  } Rows[] = {
      {__LINE__, "countdown = 0\n", "0.0.0.0/0 via 0.0.0.0", 0, ""},
      {__LINE__, "address = 192.168.40.23/24\n", "192.168.40.23/24 via 0.0.0.0", 0, ""},
      {__LINE__, "gateway = 10.0.2.2\nADDRESS = 10.0.2.15/24\n", "10.0.2.15/24 via 10.0.2.2", 0, ""},
      {__LINE__, "address = 10.0.0.1/8\ngateway = 10.255.255.254\n", "10.0.0.1/8 via 10.255.255.254", 0, ""},
      {__LINE__, "address = 192.168.40.1/32\n", "192.168.40.1/32 via 0.0.0.0", 0, ""},
      // On a /31 both addresses are hosts': the other one is the gateway.
      {__LINE__, "address = 192.168.40.0/31\ngateway = 192.168.40.1\n", "192.168.40.0/31 via 192.168.40.1", 0, ""},
      {__LINE__, "address = 192.168.40.255/31\n", "192.168.40.255/31 via 0.0.0.0", 0, ""},
      {__LINE__, "address = 1.2.3.4/1\n", "1.2.3.4/1 via 0.0.0.0", 0, ""},
      // Not a host's address, or no prefix of 1 to 32.
      {__LINE__, "countdown = 0\naddress = 192.168.40.23\n", "", 2, "address|192.168.40.23"},
      {__LINE__, "address = 192.168.40.23/0\n", "", 1, "address|192.168.40.23/0"},
      {__LINE__, "address = 192.168.40.23/33\n", "", 1, "address|192.168.40.23/33"},
      {__LINE__, "address = 192.168.40.23/024\n", "", 1, "address|192.168.40.23/024"},
      {__LINE__, "address = 192.168.40.23/\n", "", 1, "address|192.168.40.23/"},
      {__LINE__, "address = 192.168.040.23/24\n", "", 1, "address|192.168.040.23/24"},
      {__LINE__, "address = 192.168.40/24\n", "", 1, "address|192.168.40/24"},
      {__LINE__, "address = station3/24\n", "", 1, "address|station3/24"},
      {__LINE__, "address = 0.0.0.0/8\n", "", 1, "address|0.0.0.0/8"},
      {__LINE__, "address = 0.0.0.0/32\n", "", 1, "address|0.0.0.0/32"},
      {__LINE__, "address = 192.168.40.0/24\n", "", 1, "address|192.168.40.0/24"},
      {__LINE__, "address = 192.168.40.255/24\n", "", 1, "address|192.168.40.255/24"},
      {__LINE__, "address = 10.0.2.3/30\n", "", 1, "address|10.0.2.3/30"},
      {__LINE__, "address = 127.0.0.1/8\n", "", 1, "address|127.0.0.1/8"},
      {__LINE__, "address = 224.0.0.5/24\n", "", 1, "address|224.0.0.5/24"},
      {__LINE__, "address = 255.255.255.255/32\n", "", 1, "address|255.255.255.255/32"},
      {__LINE__, "address = 10.0.2.15/24\naddress = 10.0.2.16/24\n", "", 2, "set a second time:|address"},
      // A gateway off the subnet, the address itself, the subnet's own or broadcast address, none.
      {__LINE__, "address = 10.0.2.15/24\ngateway = 10.0.3.1\n", "", 2, "gateway|10.0.3.1"},
      {__LINE__, "gateway = 10.0.2.15\n\naddress = 10.0.2.15/24\n", "", 1, "gateway|10.0.2.15"},
      {__LINE__, "address = 10.0.2.15/24\ngateway = 10.0.2.255\n", "", 2, "gateway|10.0.2.255"},
      {__LINE__, "address = 10.0.2.15/24\ngateway = 10.0.2.0\n", "", 2, "gateway|10.0.2.0"},
      {__LINE__, "address = 10.0.2.15/32\ngateway = 10.0.2.1\n", "", 2, "gateway|10.0.2.1"},
      {__LINE__, "address = 10.0.2.15/24\ngateway = 0.0.0.0\n", "", 2, "gateway|0.0.0.0"},
      {__LINE__, "address = 10.0.2.15/24\ngateway = 10.0.2.2/24\n", "", 2, "gateway|10.0.2.2/24"},
      {__LINE__, "countdown = 0\ngateway = 10.0.2.2\n", "", 2, "gateway without an address = A.B.C.D/N line:|10.0.2.2"},
  };
  // Needs four bytes, the leftmost number first. std::to_string prints each as a number, where
  // streaming a UINT8 would print a character.
  const auto Dotted = [](const UINT8 *Address) {
    return std::to_string(Address[0]) + "." + std::to_string(Address[1]) + "." + std::to_string(Address[2]) + "." +
           std::to_string(Address[3]);
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    LINE_CHOICES Parsed = DEFAULT_LINE_CHOICES;
    LINE_CHOICES_FAULT Fault = {};
    const bool Taken = ParseLineChoices(Row.Text.data(), Row.Text.size(), &Parsed, &Fault);
    EXPECT_EQ(Taken, !Row.Taken.empty());
    // Branches on the result, not on what the row expects: a text taken by mistake is then printed
    // as parsed, and one refused by mistake prints its reason.
    if (Taken) {
      EXPECT_EQ(Dotted(Parsed.Address) + "/" + std::to_string(Parsed.Prefix) + " via " + Dotted(Parsed.Gateway),
                Row.Taken);
      continue;
    }
    EXPECT_EQ(Fault.Line, Row.FaultLine);
    std::string Why = Narrow(Fault.Why);
    // Only reasons ending in ", not" are cut to their first word, the key; others, such as "set a
    // second time:", are compared whole. The size test comes first because size() - 5 would wrap
    // around on a shorter text and make compare throw.
    if (Why.size() > 5 && Why.compare(Why.size() - 5, 5, ", not") == 0) {
      Why = Why.substr(0, Why.find(' '));
    }
    EXPECT_EQ(Why + "|" + std::string(Fault.Text ? Fault.Text : "", Fault.TextLength), Row.Fault);
  }
}

// The commented file that every stick gets, with its CR LF line ends, says what the defaults are.
TEST(ConfigTest, TheSticksFileHoldsTheDefaults) {
  const std::optional<std::string> File =
      support::ReadFile(std::string(BOARDID_SOURCE_DIR) + "/tools/stick/BOARDID.CFG");
  // Stops the test here, since the loop below dereferences File.
  ASSERT_TRUE(File);
  std::string CrLfFile;
  for (char Char : *File) {
    // Expects bare LF in the source tree; a CR already there would be doubled. Each line grows by
    // one byte, which the size check at the end counts too.
    CrLfFile += Char == '\n' ? "\r\n" : std::string(1, Char);
  }
  // Starts from zeros, not from the defaults, so a match with DEFAULTS cannot come from the
  // starting value.
  LINE_CHOICES Parsed = {};
  LINE_CHOICES_FAULT Fault = {};
  ASSERT_TRUE(ParseLineChoices(CrLfFile.data(), CrLfFile.size(), &Parsed, &Fault)) << Fault.Line;
  EXPECT_EQ(ChoicesOf(Parsed), DEFAULTS);
  // The joined text is empty only if both are.
  EXPECT_EQ(std::string(Parsed.RecordUrl) + std::string(Parsed.Token), ""); // no line server unless named
  // StationReadLineChoices refuses anything larger, so the file must fit with its CR LF ends.
  EXPECT_LE(CrLfFile.size(), LINE_CHOICES_MAX_BYTES);
}

// The file on the volume: absent gives the defaults; unreadable, too large or not understood
// is named on the console and refused.
class ConfigFileTest : public AppTest {
protected:
  // The shell pointer is set last, so it holds whatever StartLibrary leaves there.
  void SetUp() override {
    AppTest::SetUp();
    StartLibrary();
    LibShellServices = Fw.ShellServices();
  }
};

TEST_F(ConfigFileTest, ReadsTheFileBesideTheRecord) {
  // The size limit is tested on both sides: LINE_CHOICES_MAX_BYTES of '#' is one long comment and
  // is taken, one byte more is refused.
  struct Row {
    int Line;
    std::optional<std::string> File; // nullopt: none
    // A directory under the file's name stands for a file that cannot be read. Set it only where
    // File is nullopt, as both need the same name.
    bool Directory;
    EFI_STATUS Status;
    // A refused file gives the default 5 even when an earlier line was understood: "countdown = 0"
    // before a wrong "require" does not leave 0 behind.
    UINTN Countdown;
    std::string Err;
  } Rows[] = {
      {__LINE__, std::nullopt, false, EFI_SUCCESS, 5, ""},
      {__LINE__, "countdown = 0\n", false, EFI_SUCCESS, 0, ""},
      {__LINE__, std::string(LINE_CHOICES_MAX_BYTES, '#'), false, EFI_SUCCESS, 5, ""},
      {__LINE__, std::string(LINE_CHOICES_MAX_BYTES + 1, '#'), false, EFI_BAD_BUFFER_SIZE, 5,
       "fs0:\\BOARDID.CFG is larger than 4096 bytes: not the line's choices\n"},
      {__LINE__, "countdown = 0\nrequire = most\n", false, EFI_INVALID_PARAMETER, 5,
       "fs0:\\BOARDID.CFG line 2: require takes version, serial, both or none, not 'most'\n"},
      {__LINE__, "uuid = note\nuuid = fail\n", false, EFI_INVALID_PARAMETER, 5,
       "fs0:\\BOARDID.CFG line 2: set a second time: 'uuid' (first set on line 1)\n"},
      {__LINE__, "\x01\n", false, EFI_INVALID_PARAMETER, 5, "fs0:\\BOARDID.CFG line 1: not plain text\n"},
      {__LINE__, std::nullopt, true, EFI_UNSUPPORTED, 5,
       "Failed to read the line's choices fs0:\\BOARDID.CFG (Unsupported)\n"},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    // The row before may have left a file or a directory; remove_all takes either, and does
    // nothing when there is none.
    std::filesystem::remove_all(Root / "BOARDID.CFG");
    if (Row.File) {
      WriteFile("BOARDID.CFG", *Row.File);
    }
    if (Row.Directory) {
      std::filesystem::create_directory(Root / "BOARDID.CFG");
    }
    Fw.StdErr().Clear();
    // Zeroed, so that the 5 expected after a refusal proves that the call filled in the defaults.
    LINE_CHOICES Choices = {};
    EXPECT_EQ(StationReadLineChoices(nullptr, &Choices), Row.Status);
    EXPECT_EQ(Choices.Countdown, Row.Countdown);
    // The whole error output is compared, so a file that is absent or understood must print
    // nothing there.
    EXPECT_EQ(Fw.StdErr().Utf8(), CrLf(Row.Err));
  }
  // The last row leaves its directory behind.
  std::filesystem::remove_all(Root / "BOARDID.CFG");
}

} // namespace
