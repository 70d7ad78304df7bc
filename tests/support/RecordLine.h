// Record lines for the host's tests, composed by the one composer the board uses (record/BoardRecord.h).
#pragma once

#include <string>

#include "record/BoardRecord.h"

namespace support {

// The line of Fields (tab separated, time to check) as a writer makes it: a tab, the checksum
// and LF. Whatever follows the sixth tab is the check field, tabs and all, so a foreign line with
// columns too many is composed, and checksummed, the same way.
inline std::string ComposedLine(const std::string &Fields) {
  RECORD_LINE_FIELD Split[RecordCrc] = {};
  size_t Start = 0;
  for (size_t Column = 0; Column < RecordCrc; ++Column) {
    const size_t Tab = Column + 1 < RecordCrc ? Fields.find('\t', Start) : std::string::npos;
    const size_t End = Tab == std::string::npos ? Fields.size() : Tab;
    Split[Column] = {Fields.data() + Start, End - Start};
    Start = Tab == std::string::npos ? Fields.size() : Tab + 1;
  }
  std::string Line(Fields.size() + RECORD_COMPOSED_EXTRA, '\0');
  Line.resize(RecordComposeLine(Split, Line.data()));
  return Line;
}

} // namespace support
