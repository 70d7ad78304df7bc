// The board record, BOARDS.TSV: one self-checking line per board, written by the stick, read by the stick and the host.
//
// A record file is this header line, then one line per board, each ending in LF:
//
//   time  result  status  version  serial  uuid  check  crc
//   2026-12-15T09:41:07+01:00  PASS  0x0  Rev 1.02  SN-2026-000417  4C4C4544-0033-1010-8044-B4C04F4E3332  ok  5E2A17C0
//
// (tab separated, shown aligned). The last field is the CRC-32 (IEEE 802.3) of every byte of
// the line before the tab that precedes it, as eight upper-case hex digits: a line cut short by a
// full or pulled stick, or changed by hand, fails it, and no reader takes such a line for a board.
// A field never holds a tab, CR or LF: the escapes below keep a board on one line.
//
// Freestanding: the board's writer and the host's reader include this one definition.
#pragma once

#include <stddef.h>
#include <stdint.h>

// ---- Columns -----------------------------------------------------------------------------------

constexpr char RECORD_FILE_NAME[] = "BOARDS.TSV";
constexpr char RECORD_HEADER[] = "time\tresult\tstatus\tversion\tserial\tuuid\tcheck\tcrc\n";
constexpr size_t RECORD_HEADER_BYTES = sizeof RECORD_HEADER - 1;

enum RECORD_COLUMN : uint8_t {
  RecordTime,    // the board's clock, YYYY-MM-DDTHH:MM:SS and its UTC offset when the firmware gives one
  RecordResult,  // PASS or FAIL
  RecordStatus,  // the run's status: 0x and upper-case hex digits, no leading zeros
  RecordVersion, // Base Board Version, as read back from SN.txt
  RecordSerial,  // Base Board Serial Number, as read back from PN.txt
  RecordUuid,    // System UUID (Type 1) in its text form
  RecordCheck,   // what was judged: one of RECORD_CHECK_WORDS
  RecordCrc,     // CRC-32 of the line before this field's tab
  RECORD_COLUMN_COUNT
};

// The value of a field that holds none (a file not read back, a clock that makes no date, a
// board without a UUID). A value that is itself "-" is written "\x2D".
constexpr char RECORD_NO_VALUE = '-';

// ---- Check words -------------------------------------------------------------------------------
//
// One fixed word a line, so a line can be filtered by it. A FAIL line names why it failed, the
// first in this order that applies; a PASS line what was noted: anonymous before repeat before
// uuid before ok.
enum RECORD_CHECK : uint8_t {
  CheckRun,          // FAIL: the run itself failed (no SMBIOS table, a walk fault, out of resources)
  CheckUnwritten,    // FAIL: SN.txt or PN.txt was not written
  CheckUnread,       // FAIL: a file does not read back as written, or the record line does not
  CheckMixed,        // FAIL: the files do not hold one Base Board structure's pair of strings
  CheckUnprogrammed, // FAIL: a string is missing, blank, a fill pattern, not text, or too long
  CheckPlaceholder,  // FAIL: a string is a known placeholder ("To Be Filled By O.E.M.")
  CheckPattern,      // FAIL: the Serial Number does not have the line's shape (serial = PATTERN)
  CheckLabel,        // FAIL: the board's scanned label is not its string (label =), or none was scanned
  CheckClone,        // FAIL: an earlier PASS line has this Version and Serial Number and another UUID
  CheckUuid,         // the UUID is unusable (absent, all one byte, a known placeholder): noted on a
                     // PASS, or the FAIL where the line's choices make it one
  CheckUnconfirmed,  // FAIL: the board's PASS was not confirmed: the line server did not take it, or
                     // the line could not be sealed as PASS on the stick
  CheckAnonymous,    // PASS: the strings speak for no identity (a serial that is not programmed,
                     // under `require` that lets it pass), so no clone check was made
  CheckRepeat,       // PASS: an earlier PASS line has this identity (the same UUID, or neither usable)
  CheckOk,           // PASS: nothing to note
  RECORD_CHECK_COUNT
};

constexpr const char *RECORD_CHECK_WORDS[RECORD_CHECK_COUNT] = {
    "run",   "unwritten", "unread", "mixed",       "unprogrammed", "placeholder", "pattern",
    "label", "clone",     "uuid",   "unconfirmed", "anonymous",    "repeat",      "ok"};

// The check words a line of each result may carry: a FAIL names why it failed, a PASS what was
// noted (an unusable UUID may be either, by the line's choice).
constexpr bool RecordCheckFitsResult(RECORD_CHECK Check, bool Pass) {
  if (Check == CheckUuid) {
    return true;
  }
  return Pass == (Check == CheckAnonymous || Check == CheckRepeat || Check == CheckOk);
}

// A line's check word says its strings passed the string rules: every check after the string
// checks in the order above.
constexpr bool RecordCheckPassedStrings(RECORD_CHECK Check) { return Check >= CheckLabel; }

constexpr const char RECORD_PASS[] = "PASS";
constexpr const char RECORD_FAIL[] = "FAIL";

// ---- Checksum ----------------------------------------------------------------------------------

// CRC-32 of IEEE 802.3 (reflected, polynomial 0xEDB88320, initial and final XOR all ones):
// RecordCrc32("123456789", 9) is 0xCBF43926. The board steps four bits at a time through a
// 16-entry table: 64 bytes in its image rather than a kilobyte, for a record read once a run.
// A hosted build (the host's tools, which check a million lines an import) steps a byte at a
// time through a 256-entry table: a kilobyte is nothing there, and it halves the lookups.
template <size_t Entries> struct RECORD_CRC_TABLE { uint32_t Entry[Entries]; };

// Entry N is the CRC register after shifting N's Bits bits through it.
template <size_t Entries, int Bits> constexpr RECORD_CRC_TABLE<Entries> MakeRecordCrcTable() {
  RECORD_CRC_TABLE<Entries> Table = {};
  for (uint32_t Index = 0; Index < Entries; ++Index) {
    uint32_t Crc = Index;
    for (int Bit = 0; Bit < Bits; ++Bit) {
      Crc = (Crc & 1) ? (Crc >> 1) ^ 0xEDB88320u : Crc >> 1;
    }
    Table.Entry[Index] = Crc;
  }
  return Table;
}

inline constexpr RECORD_CRC_TABLE<16> RECORD_CRC_NIBBLES = MakeRecordCrcTable<16, 4>();

constexpr uint32_t RecordCrc32Nibbles(const char *Bytes, size_t Length) {
  uint32_t Crc = 0xFFFFFFFFu;
  for (size_t Index = 0; Index < Length; ++Index) {
    Crc ^= (uint8_t)Bytes[Index];
    Crc = RECORD_CRC_NIBBLES.Entry[Crc & 0xF] ^ (Crc >> 4);
    Crc = RECORD_CRC_NIBBLES.Entry[Crc & 0xF] ^ (Crc >> 4);
  }
  return ~Crc;
}
static_assert(RecordCrc32Nibbles("123456789", 9) == 0xCBF43926u);

#if __STDC_HOSTED__
inline constexpr RECORD_CRC_TABLE<256> RECORD_CRC_BYTES = MakeRecordCrcTable<256, 8>();

constexpr uint32_t RecordCrc32Bytes(const char *Bytes, size_t Length) {
  uint32_t Crc = 0xFFFFFFFFu;
  for (size_t Index = 0; Index < Length; ++Index) {
    Crc = RECORD_CRC_BYTES.Entry[(Crc ^ (uint8_t)Bytes[Index]) & 0xFF] ^ (Crc >> 8);
  }
  return ~Crc;
}
static_assert(RecordCrc32Bytes("123456789", 9) == 0xCBF43926u);

// The two tables are one checksum: a line the host takes is a line the board takes. Compared on
// the empty line, bytes with the top bit set and a record-like line.
template <size_t Size> constexpr bool RecordCrcTablesAgree(const char (&Line)[Size]) {
  return RecordCrc32Bytes(Line, Size - 1) == RecordCrc32Nibbles(Line, Size - 1);
}
static_assert(RecordCrcTablesAgree(""));
static_assert(RecordCrcTablesAgree("\x00\x7F\x80\xFF\t\n"));
static_assert(RecordCrcTablesAgree("2026-12-15T09:41:07+01:00\tPASS\t0x0\tRev 1.02\tSN-2026-000417"));

constexpr uint32_t RecordCrc32(const char *Bytes, size_t Length) { return RecordCrc32Bytes(Bytes, Length); }
#else
constexpr uint32_t RecordCrc32(const char *Bytes, size_t Length) { return RecordCrc32Nibbles(Bytes, Length); }
#endif

constexpr size_t RECORD_CRC_DIGITS = 8;
constexpr char RECORD_HEX_DIGITS[] = "0123456789ABCDEF";

// Crc as the last field's eight upper-case hex digits (no terminator).
constexpr void RecordPutCrc(char *Digits, uint32_t Crc) {
  for (size_t Index = 0; Index < RECORD_CRC_DIGITS; ++Index) {
    Digits[Index] = RECORD_HEX_DIGITS[(Crc >> (28 - 4 * Index)) & 0xF];
  }
}

// ---- Escapes -----------------------------------------------------------------------------------
//
// Tab, CR, LF and backslash are \t, \r, \n and \\; every other byte outside printable ASCII is
// \xHH (upper-case digits). A field escapes each byte to at most four characters.
constexpr size_t RECORD_ESCAPE_MAX = 4;

// Writes Byte's escaped form to Out and returns how many characters it took.
constexpr size_t RecordEscapeByte(uint8_t Byte, char *Out) {
  const char Named = Byte == '\t' ? 't' : Byte == '\r' ? 'r' : Byte == '\n' ? 'n' : Byte == '\\' ? '\\' : 0;
  if (Named != 0) {
    Out[0] = '\\';
    Out[1] = Named;
    return 2;
  }
  if (Byte < 0x20 || Byte > 0x7E) {
    Out[0] = '\\';
    Out[1] = 'x';
    Out[2] = RECORD_HEX_DIGITS[Byte >> 4];
    Out[3] = RECORD_HEX_DIGITS[Byte & 0xF];
    return 4;
  }
  Out[0] = (char)Byte;
  return 1;
}

// Escapes Length bytes into Out (room for Length * RECORD_ESCAPE_MAX characters) and returns the
// field's length. A lone "-" is "\x2D", so "-" always means no value.
constexpr size_t RecordEscapeField(const char *Bytes, size_t Length, char *Out) {
  if (Length == 1 && Bytes[0] == RECORD_NO_VALUE) {
    Out[0] = '\\';
    Out[1] = 'x';
    Out[2] = '2';
    Out[3] = 'D';
    return 4;
  }
  size_t Used = 0;
  for (size_t Index = 0; Index < Length; ++Index) {
    Used += RecordEscapeByte((uint8_t)Bytes[Index], Out + Used);
  }
  return Used;
}

constexpr int RecordHexValue(char Digit) {
  return Digit >= '0' && Digit <= '9' ? Digit - '0' : Digit >= 'A' && Digit <= 'F' ? Digit - 'A' + 10 : -1;
}

// The bytes of an escaped field into Out (room for Length bytes: a field never grows when
// unescaped). False for an escape that a writer never makes (a lone backslash, "\q", "\x4", lower-case
// digits, an escaped printable byte other than the lone "\x2D"), or a raw byte that should have
// been escaped.
constexpr bool RecordUnescapeField(const char *Field, size_t Length, char *Out, size_t *OutLength) {
  size_t Used = 0;
  for (size_t Index = 0; Index < Length; ++Index) {
    const uint8_t Char = (uint8_t)Field[Index];
    if (Char < 0x20 || Char > 0x7E) {
      return false;
    }
    if (Char != '\\') {
      Out[Used++] = (char)Char;
      continue;
    }
    if (Index + 1 >= Length) {
      return false;
    }
    const char Kind = Field[++Index];
    if (Kind == 't' || Kind == 'r' || Kind == 'n' || Kind == '\\') {
      Out[Used++] = Kind == 't' ? '\t' : Kind == 'r' ? '\r' : Kind == 'n' ? '\n' : '\\';
      continue;
    }
    if (Kind != 'x' || Index + 2 >= Length) {
      return false;
    }
    const int High = RecordHexValue(Field[Index + 1]), Low = RecordHexValue(Field[Index + 2]);
    if (High < 0 || Low < 0) {
      return false;
    }
    const uint8_t Byte = (uint8_t)(High * 16 + Low);
    const bool LoneDash = Byte == RECORD_NO_VALUE && Length == 4;
    if (Byte >= 0x20 && Byte <= 0x7E && !LoneDash) {
      return false;
    }
    Out[Used++] = (char)Byte;
    Index += 2;
  }
  *OutLength = Used;
  return true;
}

// ---- Lines -------------------------------------------------------------------------------------

// Where each field of a line lies: offsets into the line, without the tabs.
struct RECORD_FIELDS {
  size_t Offset[RECORD_COLUMN_COUNT];
  size_t Length[RECORD_COLUMN_COUNT];
};

enum RECORD_LINE_VERDICT : uint8_t {
  RecordLineBoard,   // a board: every column there, the checksum right
  RecordLineTorn,    // torn or edited: the checksum, or the number of columns, is wrong
  RecordLineTooLong, // longer than any line a writer makes
};

// The longest line a writer makes: two fields of RECORD_FIELD_BYTES escaped bytes each, and the
// short fields. A longer line is not one of ours.
constexpr size_t RECORD_FIELD_BYTES = 128;
constexpr size_t RECORD_TIME_CHARS = sizeof "YYYY-MM-DDTHH:MM:SS+HH:MM" - 1;
constexpr size_t RECORD_UUID_CHARS = 36;
constexpr size_t RECORD_LINE_MAX = RECORD_TIME_CHARS + 4 + 18 + 2 * RECORD_FIELD_BYTES * RECORD_ESCAPE_MAX +
                                   RECORD_UUID_CHARS + 12 + RECORD_CRC_DIGITS + RECORD_COLUMN_COUNT;

// Splits a line (without its LF; a CR before it is part of the line, and so makes it torn) into
// its fields and checks its checksum.
constexpr RECORD_LINE_VERDICT RecordParseLine(const char *Line, size_t Length, RECORD_FIELDS *Fields) {
  if (Length > RECORD_LINE_MAX) {
    return RecordLineTooLong;
  }
  size_t Column = 0, Start = 0;
  for (size_t Index = 0; Index <= Length; ++Index) {
    if (Index < Length && Line[Index] != '\t') {
      continue;
    }
    if (Column == RECORD_COLUMN_COUNT) {
      return RecordLineTorn;
    }
    Fields->Offset[Column] = Start;
    Fields->Length[Column] = Index - Start;
    ++Column;
    Start = Index + 1;
  }
  if (Column != RECORD_COLUMN_COUNT || Fields->Length[RecordCrc] != RECORD_CRC_DIGITS) {
    return RecordLineTorn;
  }
  char Expected[RECORD_CRC_DIGITS] = {};
  RecordPutCrc(Expected, RecordCrc32(Line, Fields->Offset[RecordCrc] - 1));
  for (size_t Index = 0; Index < RECORD_CRC_DIGITS; ++Index) {
    if (Line[Fields->Offset[RecordCrc] + Index] != Expected[Index]) {
      return RecordLineTorn;
    }
  }
  return RecordLineBoard;
}

// TRUE when the field at Column of a parsed line is exactly Text.
constexpr bool RecordFieldIs(const char *Line, const RECORD_FIELDS &Fields, RECORD_COLUMN Column, const char *Text,
                             size_t TextLength) {
  if (Fields.Length[Column] != TextLength) {
    return false;
  }
  for (size_t Index = 0; Index < TextLength; ++Index) {
    if (Line[Fields.Offset[Column] + Index] != Text[Index]) {
      return false;
    }
  }
  return true;
}

// One field of a line as it is written: already escaped (RecordEscapeField), "-", or a field
// its writer makes ("2026-12-15T09:41:07", "0x0", a UUID's text form).
struct RECORD_LINE_FIELD {
  const char *Bytes;
  size_t Length;
};

// The room a composed line takes beyond its fields' bytes: a tab after each, the checksum, LF.
constexpr size_t RECORD_COMPOSED_EXTRA = RECORD_COLUMN_COUNT + RECORD_CRC_DIGITS;

// The one way a line is composed, by the board and by the host alike: the fields from time to
// check, tab separated, a tab, the checksum of all before it, and LF. Out has room for the
// fields' bytes and RECORD_COMPOSED_EXTRA more; returns the line's length, its LF included.
constexpr size_t RecordComposeLine(const RECORD_LINE_FIELD (&Fields)[RecordCrc], char *Out) {
  size_t Used = 0;
  for (size_t Column = 0; Column < RecordCrc; ++Column) {
    if (Column != 0) {
      Out[Used++] = '\t';
    }
    for (size_t Index = 0; Index < Fields[Column].Length; ++Index) {
      Out[Used++] = Fields[Column].Bytes[Index];
    }
  }
  const uint32_t Crc = RecordCrc32(Out, Used);
  Out[Used++] = '\t';
  RecordPutCrc(Out + Used, Crc);
  Used += RECORD_CRC_DIGITS;
  Out[Used++] = '\n';
  return Used;
}

// A composed line is a board to every reader.
constexpr bool RecordComposedLineParses() {
  constexpr RECORD_LINE_FIELD Fields[RecordCrc] = {
      {"2026-12-15T09:41:07", 19}, {"PASS", 4}, {"0x0", 3}, {"Rev 1.02", 8}, {"SN-1", 4}, {"-", 1}, {"ok", 2}};
  char Line[64] = {};
  const size_t Length = RecordComposeLine(Fields, Line);
  RECORD_FIELDS Parsed = {};
  return Length == 57 && Line[Length - 1] == '\n' && RecordParseLine(Line, Length - 1, &Parsed) == RecordLineBoard &&
         RecordFieldIs(Line, Parsed, RecordCheck, "ok", 2);
}
static_assert(RecordComposedLineParses());

// ---- UUIDs -------------------------------------------------------------------------------------

// The text form of a System UUID of SMBIOS 2.6 and later: the first three fields are stored
// little-endian, the last two as they stand. Bytes 33 22 11 00 55 44 77 66 88 99 AA BB CC DD EE FF
// give "00112233-4455-6677-8899-AABBCCDDEEFF". Out gets RECORD_UUID_CHARS characters.
constexpr void RecordFormatUuid(const uint8_t *Uuid, char *Out) {
  constexpr uint8_t Order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  size_t Used = 0;
  for (size_t Index = 0; Index < 16; ++Index) {
    if (Index == 4 || Index == 6 || Index == 8 || Index == 10) {
      Out[Used++] = '-';
    }
    Out[Used++] = RECORD_HEX_DIGITS[Uuid[Order[Index]] >> 4];
    Out[Used++] = RECORD_HEX_DIGITS[Uuid[Order[Index]] & 0xF];
  }
}

// UUIDs that firmware vendors leave in place of a programmed one. Each is a counting pattern,
// read back in the text form above, found in the SMBIOS tables that boards ship with and in the
// lists of unusable UUIDs that Linux distributions and provisioning services keep.
constexpr const char *RECORD_PLACEHOLDER_UUIDS[] = {
    "03000200-0400-0500-0006-000700080009", // a common board vendor template
    "03020100-0504-0706-0809-0A0B0C0D0E0F", // the bytes 00..0F
    "00010203-0405-0607-0809-0A0B0C0D0E0F", // the same bytes read in the byte order before 2.6
};

// TRUE when a UUID field (its text, upper-case as written) can tell boards apart: not "-", not
// one byte repeated (all zeros, all ones included), not a known placeholder.
constexpr bool RecordUuidUsable(const char *Text, size_t Length) {
  if (Length != RECORD_UUID_CHARS) {
    return false;
  }
  bool OneByte = true;
  for (size_t Index = 0, Digit = 0; Index < Length; ++Index) {
    if (Text[Index] == '-') {
      continue;
    }
    OneByte = OneByte && Text[Index] == Text[Digit % 2 == 0 ? 0 : 1];
    ++Digit;
  }
  if (OneByte) {
    return false;
  }
  for (const char *Placeholder : RECORD_PLACEHOLDER_UUIDS) {
    size_t Index = 0;
    while (Index < Length && Text[Index] == Placeholder[Index]) {
      ++Index;
    }
    if (Index == Length) {
      return false;
    }
  }
  return true;
}
