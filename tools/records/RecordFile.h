// A record file's bytes read as the board wrote them: its boards, and the lines that are not boards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "include/record/BoardRecord.h"
#include "rules/LineChoices.h"

namespace records {

// One board line: its fields as written (the strings escaped, "-" as nullopt) and its text as the key.
struct RecordRow {
  std::string Line; // the line as written, without its LF: with its checksum, the board's key
  uint64_t LineNumber = 0;
  std::optional<std::string> Time;
  std::string Result, Status;
  std::optional<std::string> Version, Serial, Uuid;
  RECORD_CHECK Check = CheckOk;
  std::string Crc;
  bool UuidUsable = false;
  // The strings were read back and judged programmed (the check comes after every string check):
  // only such lines tell boards apart by their identity.
  bool IdentityJudged = false;
};

// A line that is not taken for a board, and why.
enum class LineFault : uint8_t {
  Torn,    // cut short: too few columns, or no checksum field of its length
  Edited,  // every column there, but the checksum does not match the line
  Foreign, // the checksum matches, but a field holds what no board writes (or it is far too long)
};
constexpr const char *LINE_FAULT_WORDS[] = {"torn", "edited", "foreign"};

struct BadLine {
  uint64_t LineNumber;
  LineFault Fault;
};

struct RecordFile {
  std::vector<RecordRow> Rows;
  std::vector<BadLine> Bad;
  uint64_t Lines = 0; // lines after the header, boards and bad ones
  size_t Count(LineFault Fault) const;
};

// Reads a record file. A file that is not one (another header, UTF-16, binary, empty) gives
// nullopt and Why says what it is, in a few words for "NAME: Why".
std::optional<RecordFile> ReadRecordFile(std::string_view Bytes, std::string &Why);

// One line as a board posts it (without its LF): the board's row, or nullopt and Why in a few
// words ("torn: 5 columns, not 8", "foreign: the result is not PASS or FAIL: 'MAYBE'").
std::optional<RecordRow> ReadRecordLine(std::string_view Line, std::string &Why);

// A line judged by the line's own choices as well (the BOARDID.CFG a line server serves): a PASS
// whose required string fails a rule the choices add (a placeholder, the serial's shape) becomes
// that FAIL, and a serial that speaks for no identity under them compares with no other line.
// The board applies the same rules before it posts; this keeps a board that did not from passing.
void JudgeByChoices(RecordRow &Row, const LINE_CHOICES &Choices);

// The line a board writes for these fields (no LF): escaped, tab separated, checksummed. For
// tests, benchmarks and sample data; the board has its own writer on the same definitions.
struct RecordFields {
  std::optional<std::string> Time;
  std::string Result, Status;
  std::optional<std::string> Version, Serial, Uuid;
  std::string Check;
};
std::string MakeRecordLine(const RecordFields &Fields);

} // namespace records
