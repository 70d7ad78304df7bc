// How the verbs write what they found: counts, aligned tables, CSV and JSON; and the one-line texts of messages.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "tools/records/Store.h"

namespace records {

// 1204 as "1,204": the way a line lead reads a count.
std::string Thousands(uint64_t Count);

// A value as the record writes a field: "-" for none.
std::string Shown(const Value &Field);
// A count as a database gives it; NULL (a sum over no rows) is 0.
uint64_t Number(const Value &Text);

// Printable ASCII, every other byte as '?': what a board or an operator's terminal shows.
std::string Printable(std::string_view Text);
// A message's first line, "no message" for none: a tool's or a library's message may go on over
// several lines, and the first says what failed.
std::string FirstLine(std::string_view Message);

// The table with a header row, its columns aligned by spaces; a NULL as "-".
void WriteAligned(std::ostream &Out, const Table &Rows);
// Rows held as one text and their cells' ends: a million rows without a string for each cell.
struct CompactTable {
  std::vector<std::string> Columns;
  std::string Text;
  std::vector<uint64_t> Ends; // of each cell in Text, NO_VALUE_CELL added for a NULL
  static constexpr uint64_t NO_VALUE_CELL = uint64_t{1} << 63;
  void Add(const RowView &Row);
};
void WriteAligned(std::ostream &Out, const CompactTable &Rows);
// RFC 4180: a header row, then one row a line, quoted where a field holds a comma or a quote.
void WriteCsv(std::ostream &Out, const Table &Rows);
// An array of objects by column name; NULL as null, the integer columns named in Numbers as numbers.
void WriteJson(std::ostream &Out, const Table &Rows, const std::vector<std::string> &Numbers);

// Text as a JSON string or HTML text, quotes included for JSON.
std::string JsonString(std::string_view Text);
std::string HtmlText(std::string_view Text);

} // namespace records
