// Counts, tables, CSV, JSON and HTML text for the verbs and the report.
#include "tools/records/Text.h"

#include <algorithm>

namespace records {

std::string Thousands(uint64_t Count) {
  std::string Digits = std::to_string(Count), Out;
  for (size_t Index = 0; Index < Digits.size(); ++Index) {
    if (Index && (Digits.size() - Index) % 3 == 0) {
      Out += ',';
    }
    Out += Digits[Index];
  }
  return Out;
}

std::string Shown(const Value &Field) { return Field ? *Field : std::string(1, RECORD_NO_VALUE); }

void WriteAligned(std::ostream &Out, const Table &Rows) {
  std::vector<size_t> Widths;
  for (const std::string &Column : Rows.Columns) {
    Widths.push_back(Column.size());
  }
  for (const std::vector<Value> &Row : Rows.Rows) {
    for (size_t Column = 0; Column < Row.size(); ++Column) {
      Widths[Column] = std::max(Widths[Column], Shown(Row[Column]).size());
    }
  }
  auto Line = [&](auto Cell) {
    std::string Text;
    for (size_t Column = 0; Column < Widths.size(); ++Column) {
      const std::string Value = Cell(Column);
      Text += Value;
      if (Column + 1 < Widths.size()) {
        Text += std::string(Widths[Column] - Value.size() + 2, ' ');
      }
    }
    Out << Text << '\n';
  };
  Line([&](size_t Column) { return Rows.Columns[Column]; });
  for (const std::vector<Value> &Row : Rows.Rows) {
    Line([&](size_t Column) { return Shown(Row[Column]); });
  }
}

namespace {

std::string CsvField(const std::string &Text) {
  if (Text.find_first_of(",\"") == std::string::npos) {
    return Text;
  }
  std::string Quoted = "\"";
  for (char Char : Text) {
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
    Numeric.push_back(std::find(Numbers.begin(), Numbers.end(), Column) != Numbers.end());
  }
  Out << "[";
  for (size_t Index = 0; Index < Rows.Rows.size(); ++Index) {
    Out << (Index ? ",\n " : "\n ") << "{";
    const std::vector<Value> &Row = Rows.Rows[Index];
    for (size_t Column = 0; Column < Row.size(); ++Column) {
      Out << (Column ? ", " : "") << JsonString(Rows.Columns[Column]) << ": ";
      Out << (!Row[Column] ? "null" : Numeric[Column] ? *Row[Column] : JsonString(*Row[Column]));
    }
    Out << "}";
  }
  Out << (Rows.Rows.empty() ? "]\n" : "\n]\n");
}

std::string HtmlText(std::string_view Text) {
  std::string Out;
  for (char Char : Text) {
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
