// The HTML report: inline CSS and SVG only, so that it opens from a stick or a mail with no network.
#include "tools/records/Report.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <map>
#include <sstream>

#include "tools/records/Queries.h"
#include "tools/records/Text.h"

namespace records {

namespace {

// The charts show the most recent periods that have lines: a shift's hours, a quarter's days.
constexpr size_t HOURS_SHOWN = 72, DAYS_SHOWN = 92;
// The duplicates tables show this many rows; the totals above them count all.
constexpr size_t DUPLICATE_ROWS_SHOWN = 500;
// A cause's or a station's failing boards shown: its latest; its count counts all.
constexpr size_t BOARDS_SHOWN = 200;

// The class names are shared with the markup below: Total adds pass, fail or dup to a tile's
// class, numeric cells have class n, and the board lists use boards and uuid. Renaming one here
// means renaming it there.
constexpr char STYLE[] = R"(
body { font: 14px/1.4 system-ui, sans-serif; margin: 24px; color: #1b1f24; background: #fff; }
h1 { font-size: 22px; margin: 0 0 4px; } h2 { font-size: 17px; margin: 28px 0 8px; }
.where { color: #57606a; margin-bottom: 16px; }
.totals { display: flex; flex-wrap: wrap; gap: 12px; }
.total { border: 1px solid #d0d7de; border-radius: 6px; padding: 8px 14px; min-width: 110px; }
.total .value { font-size: 24px; font-weight: 600; } .total .name { color: #57606a; }
.total.fail .value { color: #c62828; } .total.pass .value { color: #2e7d32; } .total.dup .value { color: #b26a00; }
table { border-collapse: collapse; margin-top: 4px; } th, td { border: 1px solid #d0d7de; padding: 3px 8px; text-align: left; }
th { background: #f6f8fa; } td.n { text-align: right; font-variant-numeric: tabular-nums; }
.none { color: #57606a; font-style: italic; } .note { color: #57606a; font-size: 12px; }
ul.boards { margin: 0; padding-left: 16px; } .uuid { font: 12px ui-monospace, monospace; }
svg text { font: 10px system-ui, sans-serif; fill: #57606a; }
.legend span { display: inline-block; width: 10px; height: 10px; margin: 0 4px 0 12px; }
)";

// Shown is the text for people and is escaped; Value goes out as bare digits in data-value, for
// programs. Name, Key and Kind are written unescaped, so they must stay plain literals. Inside
// this function the parameter hides the function Shown.
std::string Total(const char *Name, const char *Key, const std::string &Shown, uint64_t Value, const char *Kind = "") {
  std::ostringstream Out;
  Out << "<div class=\"total " << Kind << "\" data-total=\"" << Key << "\" data-value=\"" << Value << "\">"
      << "<div class=\"value\">" << HtmlText(Shown) << "</div><div class=\"name\">" << Name << "</div></div>\n";
  return Out.str();
}

// A bar chart of pass and fail lines per period, stacked; each bar's figures in data- attributes.
std::string Chart(const Table &Periods, const char *Kind, size_t Limit) {
  // Returning here also keeps Count above zero for the division that gives Slot.
  if (Periods.Rows.empty()) {
    return "<p class=\"none\">No line has a board clock to place it in time.</p>\n";
  }
  // The rows are taken from the end, so Periods must come oldest first. With 100 hours and a limit
  // of 72, First is 28 and the last 72 are drawn.
  const size_t First = Periods.Rows.size() > Limit ? Periods.Rows.size() - Limit : 0;
  const size_t Count = Periods.Rows.size() - First;
  // Starts at 1, not 0, because the bar heights are divided by it.
  uint64_t Highest = 1;
  for (size_t Index = First; Index < Periods.Rows.size(); ++Index) {
    // Columns 1 and 2 are the pass and fail counts. Their sum sets the scale because the two are
    // stacked in one bar.
    Highest = std::max(Highest, Number(Periods.Rows[Index][1]) + Number(Periods.Rows[Index][2]));
  }
  // Pixels. Left leaves room for the figures on the axis, and the 40 added to the height below
  // leaves room for the labels under it.
  constexpr int Left = 44, Top = 10, PlotHeight = 160, PlotWidth = 880;
  // Slots widen up to 72 px for a few periods, so that each gets its label; bars stay at most
  // 32 px. A label takes about 60 px ("2026-12-15"): up to 13 periods each has one, of 31 every
  // third has.
  const double Slot = std::min(72.0, (double)PlotWidth / (double)Count);
  // Four fifths of the slot, so that neighbours do not touch. At 92 days the slot is about 9.6 px
  // and the bar 7.7; at 5 periods the slot is 72 and the bar is held to 32.
  const double Bar = std::clamp(Slot * 0.8, 1.0, 32.0);
  // How many slots one label needs, at 64 px each: 72 hours give slots of about 12.2 px, so every
  // sixth hour is labelled.
  const size_t LabelEvery = std::max<size_t>(1, (size_t)std::ceil(64.0 / Slot));
  std::ostringstream Out;
  Out << "<svg class=\"chart\" data-chart=\"" << Kind << "\" width=\"" << Left + PlotWidth + 10 << "\" height=\""
      << Top + PlotHeight + 40 << "\" role=\"img\" aria-label=\"lines per " << Kind << "\">\n";
  Out << "<line x1=\"" << Left << "\" y1=\"" << Top + PlotHeight << "\" x2=\"" << Left + PlotWidth << "\" y2=\""
      << Top + PlotHeight << "\" stroke=\"#8c959f\"/>\n";
  // The axis has two figures only: the highest sum at the top and 0 at the base line.
  Out << "<text x=\"" << Left - 6 << "\" y=\"" << Top + 8 << "\" text-anchor=\"end\">" << Thousands(Highest)
      << "</text><text x=\"" << Left - 6 << "\" y=\"" << Top + PlotHeight << "\" text-anchor=\"end\">0</text>\n";
  for (size_t Index = 0; Index < Count; ++Index) {
    // Index counts the drawn slots from 0, so First has to be added to reach the row.
    const std::vector<Value> &Row = Periods.Rows[First + Index];
    const std::string Period = Row[0].value_or("");
    const uint64_t Pass = Number(Row[1]), Fail = Number(Row[2]);
    // Centres the bar in its slot: with a slot of 72 and a bar of 32 there are 20 px on each side,
    // and the first bar starts at 64.
    const double X = Left + Slot * (double)Index + (Slot - Bar) / 2;
    // With 30 PASS, 10 FAIL and a Highest of 40, the heights are 120 and 40, which together fill
    // the plot's 160.
    const double PassHeight = PlotHeight * (double)Pass / (double)Highest;
    const double FailHeight = PlotHeight * (double)Fail / (double)Highest;
    Out << "<g class=\"bar\" data-period=\"" << HtmlText(Period) << "\" data-pass=\"" << Pass << "\" data-fail=\""
        << Fail << "\"><title>" << HtmlText(Period) << ": " << Thousands(Pass) << " PASS, " << Thousands(Fail)
        << " FAIL</title>";
    // In SVG y grows downwards and names a rectangle's top edge, so the height is taken off the
    // base line: 10 + 160 - 120 puts the top at 50.
    Out << "<rect x=\"" << X << "\" y=\"" << Top + PlotHeight - PassHeight << "\" width=\"" << Bar << "\" height=\""
        << PassHeight << "\" fill=\"#4caf50\"/>";
    // Sits on the PASS part by taking off both heights: 10 + 160 - 120 - 40 is 10, the top of the
    // plot.
    Out << "<rect x=\"" << X << "\" y=\"" << Top + PlotHeight - PassHeight - FailHeight << "\" width=\"" << Bar
        << "\" height=\"" << FailHeight << "\" fill=\"#e53935\"/></g>\n";
    if (Index % LabelEvery == 0) {
      // Hours as "12-15 09h", days as "2026-12-15".
      const std::string Label = Period.size() == 13 ? Period.substr(5, 5) + " " + Period.substr(11, 2) + "h" : Period;
      Out << "<text x=\"" << X + Bar / 2 << "\" y=\"" << Top + PlotHeight + 14 << "\" text-anchor=\"middle\">"
          << HtmlText(Label) << "</text>\n";
    }
  }
  Out << "</svg>\n<div class=\"legend note\"><span style=\"background:#4caf50\"></span>PASS"
      << "<span style=\"background:#e53935\"></span>FAIL";
  // Said only when older periods were left out, so that the chart is not taken for the whole
  // record.
  if (First > 0) {
    Out << " &middot; the last " << Count << " of " << Thousands(Periods.Rows.size()) << " " << Kind << "s with lines";
  }
  Out << "</div>\n";
  return Out.str();
}

// A table whose rows carry their values in data- attributes named after the columns.
std::string HtmlTable(const Table &Rows, const char *Kind, const std::vector<std::string> &Numbers, size_t Limit) {
  std::ostringstream Out;
  // data-rows is the number of rows there are, not the number written, so it stays right when
  // Limit cuts the table.
  Out << "<table data-table=\"" << Kind << "\" data-rows=\"" << Rows.Rows.size() << "\"><tr>";
  for (const std::string &Column : Rows.Columns) {
    Out << "<th>" << HtmlText(Column) << "</th>";
  }
  Out << "</tr>\n";
  // A table shorter than Limit ends with its rows; SIZE_MAX as Limit means no cut.
  for (size_t Index = 0; Index < Rows.Rows.size() && Index < Limit; ++Index) {
    const std::vector<Value> &Row = Rows.Rows[Index];
    Out << "<tr";
    for (size_t Column = 0; Column < Row.size(); ++Column) {
      // Column names become attribute names without escaping, so they must be plain words. A row
      // must not have more values than there are columns. The values are escaped.
      Out << " data-" << Rows.Columns[Column] << "=\"" << HtmlText(Shown(Row[Column])) << "\"";
    }
    Out << ">";
    for (size_t Column = 0; Column < Row.size(); ++Column) {
      // Looked up by name, so a misspelt entry in Numbers raises no error: its column is simply
      // shown as text, left-aligned and ungrouped.
      const bool Numeric = std::find(Numbers.begin(), Numbers.end(), Rows.Columns[Column]) != Numbers.end();
      // Thousands separators go into the cell only; the row's data- attribute keeps the plain
      // value.
      Out << (Numeric ? "<td class=\"n\">" : "<td>")
          << HtmlText(Numeric ? Thousands(Number(Row[Column])) : Shown(Row[Column])) << "</td>";
    }
    Out << "</tr>\n";
  }
  Out << "</table>\n";
  if (Rows.Rows.size() > Limit) {
    Out << "<p class=\"note\">The first " << Limit << " of " << Thousands(Rows.Rows.size())
        << " rows; boardid-records shows them all.</p>\n";
  }
  return Out.str();
}

// Title, Kind and Empty are written as they are, without escaping, so they must be literals fit
// for HTML.
std::string Section(const char *Title, const Table &Rows, const char *Kind, const char *Empty,
                    const std::vector<std::string> &Numbers, size_t Limit) {
  std::ostringstream Out;
  Out << "<h2>" << Title << "</h2>\n";
  if (Rows.Rows.empty()) {
    // An empty result still carries data-table and a data-rows of 0, so a program reading the page
    // finds each section whether it has rows or not.
    Out << "<p class=\"none\" data-table=\"" << Kind << "\" data-rows=\"0\">" << Empty << "</p>\n";
  } else {
    Out << HtmlTable(Rows, Kind, Numbers, Limit);
  }
  return Out.str();
}

// The FAIL lines grouped by one of their columns (Column: the check word, the station), most lines
// first: a row a group, named in data-Attribute, with its count and its boards. Each board names
// what its group does not (Other) and carries all its figures in data- attributes.
std::string FailingBoards(const char *Title, const Table &Lines, const char *Kind, const std::string &Column,
                          const char *Attribute, const std::string &Other) {
  std::ostringstream Out;
  Out << "<h2>" << Title << "</h2>\n";
  // Handled before any column is looked up, and marked with a row count of 0 just as Section does.
  if (Lines.Rows.empty()) {
    Out << "<p class=\"none\" data-table=\"" << Kind << "\" data-rows=\"0\">No FAIL lines.</p>\n";
    return Out.str();
  }
  // A name that is not there gives Columns.size(), one past the last value of a row. Every name
  // asked for here must therefore be a column of Lines.
  const auto At = [&](const std::string &Name) {
    return (size_t)(std::find(Lines.Columns.begin(), Lines.Columns.end(), Name) - Lines.Columns.begin());
  };
  const size_t Key = At(Column), Shows = At(Other), Serial = At("serial"), Uuid = At("uuid"), Station = At("station"),
               Time = At("time"), Check = At("check"), Status = At("status"), Reason = At("reason");
  std::map<std::string, std::vector<size_t>> Groups; // each group's rows, in the boards' time
  for (size_t Index = 0; Index < Lines.Rows.size(); ++Index) {
    // Row numbers are stored, not rows, in the order Lines has them. Rows without a value fall
    // together under the text that Shown gives for none.
    Groups[Shown(Lines.Rows[Index][Key])].push_back(Index);
  }
  // Pointers into the map spare copying the groups; they hold as long as Groups lives and no group
  // is erased.
  std::vector<const std::pair<const std::string, std::vector<size_t>> *> Order;
  for (const auto &Group : Groups) {
    Order.push_back(&Group);
  }
  // The map yields the names sorted, and a stable sort keeps that order among equal counts, so the
  // same record gives the same page.
  std::stable_sort(Order.begin(), Order.end(),
                   [](const auto *One, const auto *Two) { return One->second.size() > Two->second.size(); });
  // data-rows counts the groups here; the lines of each group are in its own data-lines.
  Out << "<table data-table=\"" << Kind << "\" data-rows=\"" << Order.size() << "\"><tr><th>" << Attribute
      << "</th><th>lines</th><th>boards</th></tr>\n";
  for (const auto *Group : Order) {
    const std::vector<size_t> &Rows = Group->second;
    Out << "<tr data-" << Attribute << "=\"" << HtmlText(Group->first) << "\" data-lines=\"" << Rows.size() << "\"><td>"
        << HtmlText(Group->first) << "</td><td class=\"n\">" << Thousands(Rows.size()) << "</td><td>";
    // The latest boards are at the end of a group, so the start is skipped: of 250 lines the first
    // 50 are left out, while the count beside them still says 250.
    const size_t First = Rows.size() > BOARDS_SHOWN ? Rows.size() - BOARDS_SHOWN : 0;
    if (First > 0) {
      Out << "<p class=\"note\">The latest " << BOARDS_SHOWN << " of " << Thousands(Rows.size())
          << "; boardid-records failures --lines lists them all.</p>";
    }
    Out << "<ul class=\"boards\">";
    for (size_t Index = First; Index < Rows.size(); ++Index) {
      // Two steps: Index runs within the group, and Rows[Index] is the row's place in Lines.
      const std::vector<Value> &Row = Lines.Rows[Rows[Index]];
      // The attributes are the same whichever column groups the table, and data-cause is the check
      // word, so one reader serves both tables.
      Out << "<li data-serial=\"" << HtmlText(Shown(Row[Serial])) << "\" data-uuid=\"" << HtmlText(Shown(Row[Uuid]))
          << "\" data-station=\"" << HtmlText(Shown(Row[Station])) << "\" data-time=\"" << HtmlText(Shown(Row[Time]))
          << "\" data-cause=\"" << HtmlText(Shown(Row[Check])) << "\" data-status=\"" << HtmlText(Shown(Row[Status]))
          << "\" data-reason=\"" << HtmlText(Shown(Row[Reason])) << "\"><b>" << HtmlText(Shown(Row[Serial]))
          << "</b> <span class=\"uuid\">" << HtmlText(Shown(Row[Uuid])) << "</span> <span class=\"note\">"
          << HtmlText(Shown(Row[Time])) << " &middot; " << HtmlText(Shown(Row[Shows]));
      // The reason is the one value that may be left off the visible line; its attribute above is
      // written in any case.
      if (Row[Reason]) {
        Out << ": " << HtmlText(*Row[Reason]);
      }
      Out << "</span></li>";
    }
    Out << "</ul></td></tr>\n";
  }
  Out << "</table>\n";
  return Out.str();
}

} // namespace

// All queries run first, then the page is built in memory from their tables and returned whole;
// writing it out is the caller's part. The failed lines and the clones are each fetched once and
// used twice.
std::string HtmlReport(Store &Db) {
  const Totals Figures = CountTotals(Db);
  const Table Hours = PerHour(Db), Days = PerDay(Db), Failed = Failures(Db), FailedBoards = FailedLines(Db);
  const Table Cloned = Clones(Db), Moved = Reprogrammed(Db);
  // Cloned identities: the clone rows come sorted by identity, one row a UUID.
  uint64_t ClonedIdentities = 0;
  // A row opens a new identity when its first or second column differs from the row above. Rows
  // (1.0, A1), (1.0, A1), (1.0, B2) count as 2. Without the sorting, one identity in two places
  // would be counted twice.
  for (size_t Index = 0; Index < Cloned.Rows.size(); ++Index) {
    if (Index == 0 || Cloned.Rows[Index][0] != Cloned.Rows[Index - 1][0] ||
        Cloned.Rows[Index][1] != Cloned.Rows[Index - 1][1]) {
      ++ClonedIdentities;
    }
  }
  std::ostringstream Page;
  // The policy lets the page load nothing and run no script. unsafe-inline is needed for the style
  // block and for the style attributes that colour the legend; a script or an outside image added
  // later would be blocked.
  Page << "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
       << "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'\">\n"
       << "<title>BoardId line record</title>\n<style>" << STYLE << "</style></head>\n<body>\n"
       << "<h1>BoardId line record</h1>\n<div class=\"where\">" << HtmlText(Db.Where()) << " &middot; made "
       << NowUtc("%Y-%m-%d %H:%M UTC");
  // Without a first board time there is no span to name, so the phrase is left out.
  if (!Figures.First.empty()) {
    Page << " &middot; board clocks from " << HtmlText(Figures.First) << " to " << HtmlText(Figures.Last);
  }
  // Each tile gets the same number twice, once grouped for reading and once bare. The clones tile
  // counts identities, not rows: one identity on three UUIDs is 1 here and three rows in the table
  // below.
  Page << "</div>\n<div class=\"totals\">\n"
       << Total("lines", "lines", Thousands(Figures.Lines), Figures.Lines)
       << Total("PASS", "pass", Thousands(Figures.Pass), Figures.Pass, "pass")
       << Total("FAIL", "fail", Thousands(Figures.Fail), Figures.Fail, "fail")
       << Total("board identities", "identities", Thousands(Figures.Identities), Figures.Identities)
       << Total("cloned identities", "clones", Thousands(ClonedIdentities), ClonedIdentities, "dup")
       << Total("sticks", "sticks", Thousands(Figures.Sticks), Figures.Sticks)
       << Total("imports", "imports", Thousands(Figures.Imports), Figures.Imports) << "</div>\n";
  Page << "<h2>Lines per hour</h2>\n" << Chart(Hours, "hour", HOURS_SHOWN);
  Page << "<h2>Lines per day</h2>\n" << Chart(Days, "day", DAYS_SHOWN);
  // The causes are never cut, whatever their number, unlike the two duplicates tables.
  Page << Section("Failures by cause", Failed, "failures", "No FAIL lines.", {"lines"}, SIZE_MAX);
  // The same lines are shown twice with the roles swapped: grouped by check word with each board
  // naming its station, then grouped by station with each board naming its check word.
  Page << FailingBoards("Failing boards by cause", FailedBoards, "failing_by_cause", "check", "cause", "station");
  Page << FailingBoards("Failing boards by station", FailedBoards, "failing_by_station", "station", "station", "check");
  // The limit cuts only the rows written; ClonedIdentities was counted over all of them, so the
  // tile stays right for a longer table.
  Page << Section("Clones: one version and serial, several usable UUIDs", Cloned, "clones", "No clones.",
                  {"seen", "sticks"}, DUPLICATE_ROWS_SHOWN);
  Page << Section("Re-programmed: one usable UUID, several identities", Moved, "reprogrammed",
                  "No re-programmed boards.", {"seen", "sticks"}, DUPLICATE_ROWS_SHOWN);
  Page << "</body></html>\n";
  return Page.str();
}

} // namespace records
