// The record through both of its readers: lines the board writes, read back by the host's reader, field for field.
#include <optional>
#include <string>
#include <vector>

#include "station/Station.h"
#include "tests/bridge/BridgeFixture.h"
#include "tools/records/RecordFile.h"

namespace {

class RecordRoundTripTest : public AppTest {
protected:
  void SetUp() override {
    AppTest::SetUp();
    StartLibrary();
    LibShellServices = Fw.ShellServices();
    EFI_TIME Time = BoardTime(2026, 12, 15, 9, 41, 7);
    Time.TimeZone = -60;
    Fw.SetClock(Time);
  }
};

// Each board's strings, as the board escapes them and the host unescapes them, and every line the
// host rebuilds from the fields it read is the board's byte for byte.
TEST_F(RecordRoundTripTest, TheHostReadsWhatTheBoardWrote) {
  struct Row {
    int Line;
    std::string Version, Serial;
    std::optional<std::string> Uuid;
    std::string Check;
  } Rows[] = {
      {__LINE__, "Rev 1.02", "SN-2026-000417", GOOD_UUID, "ok"},
      {__LINE__, "a\tb\\c\x01\x7f\xff", "-", GOOD_UUID, "unprogrammed"},
      {__LINE__, "Rev 1.02", "SN-2026-000417", GOOD_UUID, "repeat"},
      {__LINE__, "1.0", "To Be Filled By O.E.M.", std::nullopt, "placeholder"},
  };
  std::filesystem::remove(Root / "BOARDS.TSV");
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    PlaceBoard(Fw, {{Row.Version.c_str(), Row.Serial.c_str()}}, Row.Uuid);
    WriteFile("SN.txt", Row.Version);
    WriteFile("PN.txt", Row.Serial);
    const RUN_OUTCOME Outcome = {EFI_SUCCESS,
                                 {{u"SN.txt", Row.Version.c_str(), TRUE}, {u"PN.txt", Row.Serial.c_str(), TRUE}}};
    StationRecordRun(&Outcome, &DEFAULT_LINE_CHOICES);
  }
  const std::string Bytes = ReadFile("BOARDS.TSV").value_or("");
  std::string Why;
  const std::optional<records::RecordFile> File = records::ReadRecordFile(Bytes, Why);
  ASSERT_TRUE(File) << Why;
  EXPECT_TRUE(File->Bad.empty());
  ASSERT_EQ(File->Rows.size(), std::size(Rows));
  for (size_t Index = 0; Index < std::size(Rows); ++Index) {
    const auto &Row = Rows[Index];
    const records::RecordRow &Read = File->Rows[Index];
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    EXPECT_EQ(Read.Time, "2026-12-15T09:41:07+01:00");
    EXPECT_EQ(Read.Result, Row.Check == "placeholder" || Row.Check == "unprogrammed" ? "FAIL" : "PASS");
    EXPECT_EQ(Read.Uuid, Row.Uuid);
    EXPECT_EQ(RECORD_CHECK_WORDS[Read.Check], Row.Check);
    // The host keeps the strings as written; unescaped, they are the files' bytes.
    std::string Strings[2];
    const std::optional<std::string> *Fields[] = {&Read.Version, &Read.Serial};
    const std::string *Meant[] = {&Row.Version, &Row.Serial};
    for (size_t Which = 0; Which < 2; ++Which) {
      ASSERT_TRUE(*Fields[Which]);
      const std::string &Field = **Fields[Which];
      Strings[Which].resize(Field.size());
      size_t Length = 0;
      ASSERT_TRUE(RecordUnescapeField(Field.data(), Field.size(), Strings[Which].data(), &Length));
      Strings[Which].resize(Length);
      EXPECT_EQ(Strings[Which], *Meant[Which]);
    }
    const std::string Rebuilt = records::MakeRecordLine(
        {Read.Time, Read.Result, Read.Status, Strings[0], Strings[1], Read.Uuid, RECORD_CHECK_WORDS[Read.Check]});
    EXPECT_EQ(Rebuilt, Read.Line);
  }
}

} // namespace
