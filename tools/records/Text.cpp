// Counts, tables, CSV, JSON and HTML text for the verbs and the report; messages cut to a printable line.
#include "tools/records/Text.h"

#include <algorithm>

namespace records {

// Walks the digits from the left and puts a comma wherever a multiple of three digits is still to
// come, so nothing needs reversing.
std::string Thousands(uint64_t Count) {
  std::string Digits = std::to_string(Count), Out;
  for (size_t Index = 0; Index < Digits.size(); ++Index) {
    // The test on Index keeps "123" from starting with a comma. For "1204" the comma falls at
    // Index 1, where 4 - 1 = 3 digits remain.
    if (Index && (Digits.size() - Index) % 3 == 0) {
      Out += ',';
    }
    Out += Digits[Index];
  }
  return Out;
}

std::string Shown(const Value &Field) { return Field ? *Field : std::string(1, RECORD_NO_VALUE); }

// NULL is tested first, so the number parser sees only text the database gave.
uint64_t Number(const Value &Text) { return Text ? std::stoull(*Text) : 0; }

std::string Printable(std::string_view Text) {
  std::string Out;
  for (char Char : Text) {
    // The two bounds also cover bytes from 0x80 up, whether char is signed (negative, below 0x20)
    // or unsigned (above 0x7E).
    Out += Char >= 0x20 && Char <= 0x7E ? Char : '?';
  }
  return Out;
}

std::string FirstLine(std::string_view Message) {
  // Without a newline, find gives npos and substr takes the whole message. A message that begins
  // with a newline has an empty first line and reads "no message".
  const std::string Line(Message.substr(0, Message.find('\n')));
  return Line.empty() ? "no message" : Line;
}

namespace {

// The length is given because the view covers a single char with no terminator after it.
constexpr std::string_view NO_VALUE(&RECORD_NO_VALUE, 1);

// The aligned table of Count rows whose cells Cell(row, column) gives, written in 64 KiB pieces.
template <typename CellOf>
void Aligned(std::ostream &Out, const std::vector<std::string> &Columns, size_t Count, CellOf Cell) {
  // A width is known only after every row was seen, so Cell is asked twice for each cell and must
  // give the same text both times.
  std::vector<size_t> Widths;
  for (const std::string &Column : Columns) {
    Widths.push_back(Column.size());
  }
  for (size_t Row = 0; Row < Count; ++Row) {
    for (size_t Column = 0; Column < Widths.size(); ++Column) {
      Widths[Column] = std::max(Widths[Column], Cell(Row, Column).size());
    }
  }
  std::string Text;
  auto Line = [&](auto Field) {
    for (size_t Column = 0; Column < Widths.size(); ++Column) {
      const std::string_view Shown = Field(Column);
      Text += Shown;
      // The last column gets no padding, so no line ends in spaces.
      if (Column + 1 < Widths.size()) {
        // Widths holds the longest cell, so the subtraction cannot wrap. In a column 6 wide, "abc"
        // is followed by 6 - 3 + 2 = 5 spaces.
        Text.append(Widths[Column] - Shown.size() + 2, ' ');
      }
    }
    Text += '\n';
    // Tested after a whole line, so a piece may run somewhat past 65536 bytes but never splits a
    // row.
    if (Text.size() >= (1 << 16)) {
      Out.write(Text.data(), (std::streamsize)Text.size());
      Text.clear();
    }
  };
  Line([&](size_t Column) { return std::string_view(Columns[Column]); });
  for (size_t Row = 0; Row < Count; ++Row) {
    Line([&](size_t Column) { return Cell(Row, Column); });
  }
  // Writes what the last full piece left over, which for a small table is all of it.
  Out.write(Text.data(), (std::streamsize)Text.size());
}

} // namespace

void WriteAligned(std::ostream &Out, const Table &Rows) {
  Aligned(Out, Rows.Columns, Rows.Rows.size(), [&](size_t Row, size_t Column) {
    const Value &Field = Rows.Rows[Row][Column];
    return Field ? std::string_view(*Field) : NO_VALUE;
  });
}

void CompactTable::Add(const RowView &Row) {
  for (const std::optional<std::string_view> &Field : Row) {
    Text += Field.value_or("");
    // A NULL adds no text but still takes an entry, so that cells can be found by position. The
    // flag is the top bit, far above a text's size. The row "ab", NULL, "c" gives the ends 2, 2
    // with the flag, 3.
    Ends.push_back(Text.size() + (Field ? 0 : NO_VALUE_CELL));
  }
}

void WriteAligned(std::ostream &Out, const CompactTable &Rows) {
  const size_t Width = Rows.Columns.size();
  // A table without columns counts as no rows, which avoids a division by zero.
  Aligned(Out, Rows.Columns, Width ? Rows.Ends.size() / Width : 0, [&](size_t Row, size_t Column) {
    const size_t Cell = Row * Width + Column;
    const uint64_t End = Rows.Ends[Cell];
    if (End & CompactTable::NO_VALUE_CELL) {
      return NO_VALUE;
    }
    // A cell starts where the one before it ended, and that end may carry the NULL flag, which
    // must be masked off. In "ab", NULL, "c" the third cell runs from 2 to 3.
    const uint64_t Start = Cell ? Rows.Ends[Cell - 1] & ~CompactTable::NO_VALUE_CELL : 0;
    // The view is made before substr, so no cell is copied. It points into Rows.Text, which must
    // stay unchanged while the table is written.
    return std::string_view(Rows.Text).substr(Start, End - Start);
  });
}

namespace {

std::string CsvField(const std::string &Text) {
  if (Text.find_first_of(",\"") == std::string::npos) {
    return Text;
  }
  std::string Quoted = "\"";
  for (char Char : Text) {
    // A quote inside a quoted field is doubled: a"b becomes "a""b".
    Quoted += Char == '"' ? "\"\"" : std::string(1, Char);
  }
  return Quoted + "\"";
}

} // namespace

void WriteCsv(std::ostream &Out, const Table &Rows) {
  auto Line = [&](const std::vector<std::string> &Fields) {
    for (size_t Column = 0; Column < Fields.size(); ++Column) {
      Out << (Column ? "," : "") << CsvField(Fields[Column]);
    }
    Out << "\r\n";
  };
  Line(Rows.Columns);
  std::vector<std::string> Fields;
  for (const std::vector<Value> &Row : Rows.Rows) {
    Fields.clear();
    for (const Value &Field : Row) {
      Fields.push_back(Shown(Field));
    }
    Line(Fields);
  }
}

std::string JsonString(std::string_view Text) {
  std::string Out = "\"";
  for (char Char : Text) {
    // Unsigned, so that a byte from 0x80 up does not turn into a negative number in the
    // comparisons and in the escape.
    const uint8_t Byte = (uint8_t)Char;
    if (Char == '"' || Char == '\\') {
      Out += '\\';
      Out += Char;
    } else if (Byte < 0x20 || Byte > 0x7E) {
      // The record's fields are printable ASCII; a byte outside it is shown, never passed on raw.
      char Escape[8];
      snprintf(Escape, sizeof Escape, "\\u%04X", Byte);
      Out += Escape;
    } else {
      Out += Char;
    }
  }
  return Out + "\"";
}

void WriteJson(std::ostream &Out, const Table &Rows, const std::vector<std::string> &Numbers) {
  std::vector<bool> Numeric;
  for (const std::string &Column : Rows.Columns) {
    // Worked out once for each column, so the names are not searched again for every cell.
    Numeric.push_back(std::find(Numbers.begin(), Numbers.end(), Column) != Numbers.end());
  }
  Out << "[";
  for (size_t Index = 0; Index < Rows.Rows.size(); ++Index) {
    Out << (Index ? ",\n " : "\n ") << "{";
    const std::vector<Value> &Row = Rows.Rows[Index];
    for (size_t Column = 0; Column < Row.size(); ++Column) {
      Out << (Column ? ", " : "") << JsonString(Rows.Columns[Column]) << ": ";
      // NULL is tested first because the other two branches dereference the value. A numeric
      // column's text goes out unquoted as it stands, so it must already be a valid JSON number.
      Out << (!Row[Column] ? "null" : Numeric[Column] ? *Row[Column] : JsonString(*Row[Column]));
    }
    Out << "}";
  }
  Out << (Rows.Rows.empty() ? "]\n" : "\n]\n");
}

std::string HtmlText(std::string_view Text) {
  std::string Out;
  for (char Char : Text) {
    // Each input character is replaced once and the output is not scanned again, so the & of an
    // entity just written is not escaped a second time. Both kinds of quote are covered, so the
    // text also fits inside a quoted attribute.
    switch (Char) {
      case '&':
        Out += "&amp;";
        break;
      case '<':
        Out += "&lt;";
        break;
      case '>':
        Out += "&gt;";
        break;
      case '"':
        Out += "&quot;";
        break;
      case '\'':
        Out += "&#39;";
        break;
      default:
        Out += Char;
    }
  }
  return Out;
}

} // namespace records
