// The report page opened in a real headless Chromium: its figures read back from the rendered page against the
// database.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "tests/tools/records/RecordsHarness.h"

namespace {

using namespace recordstest;
namespace fs = std::filesystem;

// Chromium on this machine only: every host name resolves to nothing and every request goes to
// a proxy on a loopback port where nobody listens; no background services, no profile kept.
std::vector<std::string> Chromium(const fs::path &Profile) {
  return {"chromium",
          "--headless",
          "--no-sandbox", // as root, in a container
          "--disable-gpu",
          "--user-data-dir=" + Profile.string(),
          "--no-first-run",
          "--disable-background-networking",
          "--disable-component-update",
          "--disable-sync",
          "--disable-default-apps",
          "--host-resolver-rules=MAP * ~NOTFOUND",
          "--proxy-server=127.0.0.1:9"};
}

// Every (key, value) of an attribute pair in the page, for elements that carry Anchor.
std::vector<std::map<std::string, std::string>> Elements(const std::string &Dom, const std::string &Anchor) {
  std::vector<std::map<std::string, std::string>> Found;
  const std::regex Tag("<[a-z]+ [^>]*" + Anchor + "[^>]*>"), Attribute("data-([a-z_]+)=\"([^\"]*)\"");
  for (auto Match = std::sregex_iterator(Dom.begin(), Dom.end(), Tag); Match != std::sregex_iterator(); ++Match) {
    std::map<std::string, std::string> Values;
    const std::string Text = Match->str();
    for (auto Pair = std::sregex_iterator(Text.begin(), Text.end(), Attribute); Pair != std::sregex_iterator();
         ++Pair) {
      Values[(*Pair)[1]] = (*Pair)[2];
    }
    Found.push_back(Values);
  }
  return Found;
}

class RecordsReportTest : public ::testing::TestWithParam<Backend> {};

TEST_P(RecordsReportTest, ThePageShowsTheDatabasesFigures) {
  support::TempDir Dir{"boardid-records-report"};
  TestDatabase Db{GetParam()};
  // Two shifts over two days, some failures, one clone and one re-programmed UUID.
  std::vector<std::string> A, B;
  for (unsigned Index = 0; Index < 40; ++Index) {
    char Time[32], Serial[32];
    std::snprintf(Time, sizeof Time, "2026-12-%02uT%02u:%02u:00", 15 + Index / 20, 8 + Index % 20 / 3, Index % 60);
    std::snprintf(Serial, sizeof Serial, "SN-%04u", Index);
    const bool Fails = Index % 7 == 3;
    (Index % 2 ? B : A)
        .push_back(Fails ? Line(Time, "FAIL", "Rev 1.02", "", UsableUuid(Index), "unprogrammed")
                         : Line(Time, "PASS", "Rev 1.02", Serial, UsableUuid(Index), "ok"));
  }
  A.push_back(Line("2026-12-16T15:00:00", "PASS", "Rev 1.02", "SN-0000", UsableUuid(900), "ok"));
  B.push_back(Line("2026-12-16T15:10:00", "PASS", "Rev 3", "SN-7777", UsableUuid(2), "ok"));
  B.push_back(Line("-", "FAIL", "-", "-", "", "run", "0x8000000000030005"));
  Dir.Write("A.TSV", RecordText(A));
  Dir.Write("B.TSV", RecordText(B));
  ASSERT_EQ(Records({"--db", Db.Url(), "import", "A.TSV", "B.TSV"}, Dir.Path()).ExitCode, 0);

  const fs::path Page = Dir.Path() / "line.html";
  const RunResult Made = Records({"--db", Db.Url(), "report", "--html", Page.string()});
  ASSERT_EQ(Made.ExitCode, 0) << Made.Err;
  const std::string Html = support::ReadFile(Page).value_or("");
  // Self-contained: nothing to fetch, nothing to run.
  for (const char *Outside : {"http:", "https:", "<script", "<link", "<img", "@import", "url("}) {
    EXPECT_EQ(Html.find(Outside), std::string::npos) << Outside;
  }

  std::vector<std::string> Dump = Chromium(Dir.Path() / "profile");
  Dump.push_back("--dump-dom");
  Dump.push_back("file://" + Page.string());
  const RunResult Rendered = RunProgram("/usr/bin/env", Dump, Dir.Path(), 120);
  ASSERT_EQ(Rendered.ExitCode, 0) << Rendered.Err;
  const std::string &Dom = Rendered.Out;

  std::map<std::string, std::string> Totals;
  for (const auto &Total : Elements(Dom, "data-total=")) {
    Totals[Total.at("total")] = Total.at("value");
  }
  struct Row {
    int Line;
    std::string Total, Sql;
  } Rows[] = {
      {__LINE__, "lines", "SELECT COUNT(*) FROM records"},
      {__LINE__, "pass", "SELECT COUNT(*) FROM records WHERE result = 'PASS'"},
      {__LINE__, "fail", "SELECT COUNT(*) FROM records WHERE result = 'FAIL'"},
      {__LINE__, "identities", "SELECT COUNT(*) FROM (SELECT DISTINCT version, serial, uuid FROM records) t"},
      {__LINE__, "sticks", "SELECT COUNT(DISTINCT source) FROM records"},
      {__LINE__, "imports", "SELECT COUNT(*) FROM imports"},
      {__LINE__, "clones", "SELECT '1'"}, // SN-0000 on A with two UUIDs
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(R.Line);
    EXPECT_EQ(Totals[R.Total], Db.Scalar(R.Sql));
  }

  // Each bar against its hour's or day's lines.
  for (const auto &[Chart, Width] : {std::pair<std::string, int>{"hour", 13}, {"day", 10}}) {
    SCOPED_TRACE(Chart);
    const size_t Start = Dom.find("data-chart=\"" + Chart + "\""), End = Dom.find("</svg>", Start);
    ASSERT_NE(Start, std::string::npos);
    const std::string Svg = Dom.substr(Start, End - Start);
    const auto Bars = Elements(Svg, "data-period=");
    EXPECT_EQ(std::to_string(Bars.size()),
              Db.Scalar("SELECT COUNT(DISTINCT substr(time, 1, " + std::to_string(Width) + ")) FROM records"));
    for (const auto &Bar : Bars) {
      const std::string Where = " FROM records WHERE substr(time, 1, " + std::to_string(Width) + ") = '" +
                                Bar.at("period") + "' AND result = ";
      EXPECT_EQ(Bar.at("pass"), Db.Scalar("SELECT COUNT(*)" + Where + "'PASS'")) << Bar.at("period");
      EXPECT_EQ(Bar.at("fail"), Db.Scalar("SELECT COUNT(*)" + Where + "'FAIL'")) << Bar.at("period");
      if (Chart == "day") { // two days: each has its label under its bar
        EXPECT_NE(Svg.find(">" + Bar.at("period") + "</text>"), std::string::npos) << Bar.at("period");
      }
    }
  }

  const auto Failures = Elements(Dom, "data-check=");
  EXPECT_EQ(Failures.size(), 2u);
  for (const auto &Failure : Failures) {
    EXPECT_EQ(Failure.at("lines"), Db.Scalar("SELECT COUNT(*) FROM records WHERE check_word = '" + Failure.at("check") +
                                             "' AND status = '" + Failure.at("status") + "'"));
  }
  // The failing boards, grouped by cause and by station: each group's count and its boards, most
  // lines first, every board a FAIL line of its group in the boards' time, and every FAIL line
  // listed once.
  const std::string AllFailed = Db.Scalar("SELECT COUNT(*) FROM records WHERE result = 'FAIL'");
  struct Grouping {
    int Line;
    std::string Table, Attribute, Column;
  } Groupings[] = {
      {__LINE__, "failing_by_cause", "cause", "check_word"},
      {__LINE__, "failing_by_station", "station", "source"},
  };
  for (const Grouping &G : Groupings) {
    SCOPED_TRACE(G.Line);
    const size_t Start = Dom.find("data-table=\"" + G.Table + "\""), End = Dom.find("</table>", Start);
    ASSERT_NE(End, std::string::npos);
    const std::string Table = Dom.substr(Start, End - Start);
    EXPECT_EQ(std::to_string(Elements(Table, "data-lines=").size()),
              Db.Scalar("SELECT COUNT(DISTINCT " + G.Column + ") FROM records WHERE result = 'FAIL'"));
    size_t Listed = 0, Before = SIZE_MAX;
    std::set<std::string> Seen;
    for (size_t Row = Table.find("<tr data-"); Row != std::string::npos;) {
      const size_t Next = Table.find("<tr data-", Row + 1);
      const std::string Text = Table.substr(Row, Next - Row);
      Row = Next;
      const auto Group = Elements(Text, "data-lines=").at(0);
      SCOPED_TRACE(Group.at(G.Attribute));
      const std::string Where =
          " FROM records WHERE result = 'FAIL' AND " + G.Column + " = '" + Group.at(G.Attribute) + "'";
      EXPECT_EQ(Group.at("lines"), Db.Scalar("SELECT COUNT(*)" + Where));
      EXPECT_LE(std::stoul(Group.at("lines")), Before);
      Before = std::stoul(Group.at("lines"));
      const auto Boards = Elements(Text, "data-serial=");
      EXPECT_EQ(std::to_string(Boards.size()), Group.at("lines"));
      std::string Earlier; // the boards in their time, no clock ("-") first
      for (const auto &Board : Boards) {
        EXPECT_LE(Earlier, Board.at("time"));
        Earlier = Board.at("time");
        const std::string Line = Board.at("serial") + "|" + Board.at("uuid") + "|" + Board.at("time");
        EXPECT_TRUE(Seen.insert(Line).second) << Line;
        EXPECT_EQ(Db.Scalar("SELECT COUNT(*)" + Where + " AND COALESCE(serial, '-') = '" + Board.at("serial") +
                            "' AND COALESCE(uuid, '-') = '" + Board.at("uuid") + "' AND COALESCE(time, '-') = '" +
                            Board.at("time") + "' AND source = '" + Board.at("station") + "' AND check_word = '" +
                            Board.at("cause") + "' AND status = '" + Board.at("status") + "'"),
                  "1")
            << Line;
      }
      Listed += Boards.size();
    }
    EXPECT_EQ(std::to_string(Listed), AllFailed);
  }

  const auto Tables = Elements(Dom, "data-table=");
  std::map<std::string, std::string> TableRows;
  for (const auto &Table : Tables) {
    TableRows[Table.at("table")] = Table.at("rows");
  }
  EXPECT_EQ(TableRows["clones"], "2");
  EXPECT_EQ(TableRows["reprogrammed"], "2");

  // The picture a line lead sees, kept in the build tree for whoever looks at it.
  const fs::path Shots = fs::path(BOARDID_BINARY_DIR) / "records-report";
  fs::create_directories(Shots);
  const fs::path Shot = Shots / (std::string(BackendName(GetParam())) + ".png");
  fs::remove(Shot);
  std::vector<std::string> Screenshot = Chromium(Dir.Path() / "profile");
  Screenshot.push_back("--window-size=1280,2000");
  Screenshot.push_back("--screenshot=" + Shot.string());
  Screenshot.push_back("file://" + Page.string());
  const RunResult Taken = RunProgram("/usr/bin/env", Screenshot, Dir.Path(), 120);
  ASSERT_EQ(Taken.ExitCode, 0) << Taken.Err;
  const std::string Png = support::ReadFile(Shot).value_or("");
  EXPECT_EQ(Png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_GT(Png.size(), 20000u); // a page of text and charts, not a blank one
}

INSTANTIATE_TEST_SUITE_P(Backends, RecordsReportTest, ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         [](const auto &Info) { return BackendName(Info.param); });

} // namespace
