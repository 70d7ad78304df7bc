// Reading a record file: which lines are boards, which are torn, edited or foreign, and which files are no record.
#include <gtest/gtest.h>

#include "tests/support/RecordLine.h"
#include "tests/tools/records/RecordsHarness.h"
#include "tools/records/Readers.h"
#include "tools/records/RecordFile.h"

namespace {

using namespace recordstest;
using records::LineFault;

const std::string Good = Line("2026-12-15T09:41:07+01:00", "PASS", "Rev 1.02", "SN-1", UsableUuid(1), "ok");

// The same line with its checksum made right again after Change: what a foreign writer makes.
std::string Rechecked(std::string Text) {
  const std::string Line = support::ComposedLine(Text.substr(0, Text.rfind('\t')));
  return Line.substr(0, Line.size() - 1);
}

std::string Replaced(std::string Text, const std::string &From, const std::string &To) {
  return Text.replace(Text.find(From), From.size(), To);
}

TEST(RecordFileTest, TellsBoardsFromTornEditedAndForeignLines) {
  struct Row {
    int Line;
    std::string Text;
    std::optional<LineFault> Fault; // nullopt: a board
  } Rows[] = {
      {__LINE__, Good, std::nullopt},
      {__LINE__, Line("-", "FAIL", "-", "-", "", "run", "0x8000000000030004"), std::nullopt},
      {__LINE__, Line("2026-12-15T09:41:07", "PASS", "", "", "", "uuid"), std::nullopt}, // U-Boot: empty strings
      {__LINE__, Line("2026-12-15T09:41:07", "FAIL", "a\tb\\c", "\xff", UsableUuid(2), "clone"), std::nullopt},
      // Cut short by a pulled stick: anywhere in the line.
      {__LINE__, Good.substr(0, 20), LineFault::Torn},
      {__LINE__, Good.substr(0, Good.size() - 3), LineFault::Torn},
      {__LINE__, "", LineFault::Torn},
      // Changed by hand: every column there, the checksum no longer the line's.
      {__LINE__, Replaced(Good, "SN-1", "SN-7"), LineFault::Edited},
      {__LINE__, Good + "\r", LineFault::Torn},
      // A right checksum over what no board writes.
      {__LINE__, Rechecked(Replaced(Good, "PASS", "pass")), LineFault::Foreign},
      {__LINE__, Rechecked(Replaced(Good, "\tok\t", "\tfine\t")), LineFault::Foreign},
      {__LINE__, Rechecked(Replaced(Good, "\tok\t", "\tclone\t")), LineFault::Foreign}, // a FAIL word on a PASS
      {__LINE__, Rechecked(Replaced(Good, "0x0", "0x00")), LineFault::Foreign},
      {__LINE__, Rechecked(Replaced(Good, "2026-12-15T09:41:07", "15.12.2026 09:41")), LineFault::Foreign},
      {__LINE__, Rechecked(Replaced(Good, "4C4C", "4c4c")), LineFault::Foreign},
      {__LINE__, Rechecked(Replaced(Good, "Rev 1.02", "Rev\\q")), LineFault::Foreign},
      {__LINE__, Rechecked(Replaced(Good, "Rev 1.02", "Rev\\x41")), LineFault::Foreign},
      // Escapes on either edge of printable ASCII, and a dash escaped where it is no lone "-".
      {__LINE__, Rechecked(Replaced(Good, "Rev 1.02", "\\x41")), LineFault::Foreign},
      {__LINE__, Rechecked(Replaced(Good, "Rev 1.02", "Rev\\x2D")), LineFault::Foreign},
      {__LINE__, Rechecked(Replaced(Good, "Rev 1.02", "Rev\\x20")), LineFault::Foreign},
      {__LINE__, Rechecked(Replaced(Good, "Rev 1.02", "Rev\\x7E")), LineFault::Foreign},
      {__LINE__, Rechecked(Replaced(Good, "Rev 1.02", "Rev\\x1F")), std::nullopt},
      {__LINE__, Rechecked(Replaced(Good, "Rev 1.02", "Rev\\x7F")), std::nullopt},
      {__LINE__, Rechecked(Replaced(Good, "Rev 1.02", "Rev~")), std::nullopt},
      {__LINE__, Rechecked(Replaced(Good, "Rev 1.02", "Rev\x7F")), LineFault::Foreign},
      {__LINE__, Rechecked(Replaced(Good, "\tok\t", "\tok\textra\t")), LineFault::Foreign},
      {__LINE__, Rechecked(Replaced(Good, "Rev 1.02", std::string(2000, 'R'))), LineFault::Foreign},
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(R.Line);
    std::string Why;
    const std::optional<records::RecordFile> File = records::ReadRecordFile(RecordText({Good, R.Text, Good}), Why);
    ASSERT_TRUE(File) << Why;
    EXPECT_EQ(File->Lines, 3u);
    if (!R.Fault) {
      ASSERT_EQ(File->Rows.size(), 3u);
      EXPECT_EQ(File->Rows[1].Line, R.Text);
      EXPECT_EQ(File->Rows[1].LineNumber, 3u); // the header is line 1
      continue;
    }
    ASSERT_EQ(File->Bad.size(), 1u);
    EXPECT_EQ(File->Bad[0].LineNumber, 3u);
    EXPECT_EQ(File->Bad[0].Fault, *R.Fault);
    EXPECT_EQ(File->Rows.size(), 2u);
  }
}

TEST(RecordFileTest, KeepsFieldsAsWrittenAndJudgesTheUuidAndIdentity) {
  struct Row {
    int Line;
    std::string Text;
    std::optional<std::string> Version, Uuid;
    bool UuidUsable, IdentityJudged;
  } Rows[] = {
      {__LINE__, Good, "Rev 1.02", UsableUuid(1), true, true},
      {__LINE__, Line("-", "PASS", "-", "S", "", "uuid"), std::nullopt, std::nullopt, false, false},
      {__LINE__, Rechecked(Replaced(Line("-", "PASS", "V", "S", "", "uuid"), "\tV\t", "\t\\x2D\t")), "\\x2D",
       std::nullopt, false, true},
      {__LINE__, Line("-", "PASS", "a\tb", "S", "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF", "uuid"), "a\\tb",
       "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF", false, true},
      {__LINE__, Line("-", "PASS", "V", "S", "03000200-0400-0500-0006-000700080009", "uuid"), "V",
       "03000200-0400-0500-0006-000700080009", false, true},
      // A string check failed: the strings do not speak for a board.
      {__LINE__, Line("-", "FAIL", "To Be Filled By O.E.M.", "S", UsableUuid(3), "placeholder"),
       "To Be Filled By O.E.M.", UsableUuid(3), true, false},
      {__LINE__, Line("-", "FAIL", "V", "S", UsableUuid(4), "clone"), "V", UsableUuid(4), true, true},
      // The identity's strings trimmed, as every reader compares them; the line keeps them as written.
      {__LINE__, Line("-", "PASS", " V\t", "S", UsableUuid(5), "ok"), "V", UsableUuid(5), true, true},
      // A PASS whose serial the line's rules do not take (an older board's line, or one its `require`
      // let pass): no identity to compare.
      {__LINE__, Line("-", "PASS", "V", "0000", UsableUuid(6), "ok"), "V", UsableUuid(6), true, false},
      {__LINE__, Line("-", "PASS", "V", "Default string", UsableUuid(7), "ok"), "V", UsableUuid(7), true, false},
      {__LINE__, Line("-", "PASS", "V", "", UsableUuid(8), "anonymous"), "V", UsableUuid(8), true, false},
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(R.Line);
    std::string Why;
    const std::optional<records::RecordFile> File = records::ReadRecordFile(RecordText({R.Text}), Why);
    ASSERT_TRUE(File && File->Rows.size() == 1) << Why;
    const records::RecordRow &Board = File->Rows[0];
    EXPECT_EQ(Board.Version, R.Version);
    EXPECT_EQ(Board.Uuid, R.Uuid);
    EXPECT_EQ(Board.UuidUsable, R.UuidUsable);
    EXPECT_EQ(Board.IdentityJudged, R.IdentityJudged);
  }
}

TEST(RecordFileTest, RefusesWhatIsNoRecordFile) {
  const std::string Header(RECORD_HEADER, RECORD_HEADER_BYTES);
  std::string Utf16Le = "\xff\xfe";
  for (char Char : Header) {
    Utf16Le += Char;
    Utf16Le += '\0';
  }
  // ASCII as UTF-16 without a byte order mark, the zero byte after each character (Big) or
  // before it; in a window of the file's first 4096 bytes.
  auto Unmarked = [](size_t Bytes, bool Big) {
    std::string Text;
    for (size_t Index = 0; Index < Bytes; ++Index) {
      Text += (Index % 2 == 0) == Big ? '\0' : "time\tresult"[Index / 2 % 11];
    }
    return Text;
  };
  const std::string Utf16 = "UTF-16 text, not a record file (the board writes ASCII)";
  struct Row {
    int Line;
    std::string Bytes;
    std::string Why;
  } Rows[] = {
      {__LINE__, "", "an empty file, not a record file"},
      // Odd lengths: the last byte has no partner, and nothing past the file is read for one.
      {__LINE__, Unmarked(8, false) + std::string(1, '\0'), Utf16},
      {__LINE__, Unmarked(9, true), Utf16},
      {__LINE__, Unmarked(9, false), Utf16},
      {__LINE__, Unmarked(4096, false) + std::string(1, '\0'), Utf16}, // past the window: not looked at
      {__LINE__, Unmarked(4, false), Utf16},
      {__LINE__, Unmarked(3, false), "binary, not a record file"},
      {__LINE__, Unmarked(8, false) + std::string(2, '\0'), "binary, not a record file"},
      {__LINE__, "time\tresult\tstatus\tversion\tserial\n2026-12-15T09:41:07\tPASS\t0x0\tA\tB\n",
       "the older five-column record (no checksums), not taken: another header"},
      {__LINE__, "serial,version\nA,B\n", "another header ('serial,version'), not a record file"},
      {__LINE__, Header.substr(0, Header.size() - 1) + "\r\n" + Good + "\r\n",
       "CR LF line ends (the file was converted), not taken: another header"},
      {__LINE__, Utf16Le, "UTF-16 text, not a record file (the board writes ASCII)"},
      {__LINE__, Utf16Le.substr(2), "UTF-16 text, not a record file (the board writes ASCII)"},
      {__LINE__,
       std::string("\x7f"
                   "ELF\x02\x01\x01\0\0\0",
                   10),
       "binary, not a record file"},
      {__LINE__, "\x1b[31mtime\n", "another header ('\\x1B[31mtime'), not a record file"},
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(R.Line);
    std::string Why;
    EXPECT_FALSE(records::ReadRecordFile(R.Bytes, Why));
    EXPECT_EQ(Why, R.Why);
  }
}

TEST(RecordFileTest, TakesAWholeLastLineWithoutItsLineEnd) {
  std::string Text = RecordText({Good, Good.substr(0, 30)});
  Text.pop_back();
  std::string Why;
  std::optional<records::RecordFile> File = records::ReadRecordFile(Text, Why);
  ASSERT_TRUE(File);
  EXPECT_EQ(File->Rows.size(), 1u);
  ASSERT_EQ(File->Bad.size(), 1u);
  EXPECT_EQ(File->Bad[0].Fault, LineFault::Torn);

  Text = RecordText({Good});
  Text.pop_back();
  File = records::ReadRecordFile(Text, Why);
  ASSERT_TRUE(File);
  EXPECT_EQ(File->Rows.size(), 1u); // the same key as with its LF: a later import adds nothing
}

TEST(ReadersTest, NamesRecordFilesAsTheBoardDoes) {
  struct Row {
    int Line;
    const char *Name;
    std::optional<uint64_t> Number;
  } Rows[] = {
      {__LINE__, "BOARDS.TSV", 0},
      {__LINE__, "boards.tsv", 0},
      {__LINE__, "BOARDS1.TSV", 1},
      {__LINE__, "Boards12.tsv", 12},
      {__LINE__, "BOARDS01.TSV", std::nullopt},
      {__LINE__, "BOARDS.TXT", std::nullopt},
      {__LINE__, "BOARDSX.TSV", std::nullopt},
      {__LINE__, "SN.txt", std::nullopt},
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(R.Line);
    EXPECT_EQ(records::RecordFileNumber(R.Name), R.Number);
  }
}

// A first MiB with an MBR or GPT partition table, or a FAT boot sector in its place.
std::string Head() { return std::string(64 * 512, '\0'); }
void Put32(std::string &Bytes, size_t At, uint64_t Value, size_t Width = 4) {
  for (size_t Index = 0; Index < Width; ++Index) {
    Bytes[At + Index] = (char)(Value >> (8 * Index));
  }
}
std::string Mbr(uint8_t Type, uint32_t Start, size_t Entry = 0) {
  std::string Bytes = Head();
  Bytes[446 + 16 * Entry + 4] = (char)Type;
  Put32(Bytes, 446 + 16 * Entry + 8, Start);
  Put32(Bytes, 446 + 16 * Entry + 12, 1000);
  Bytes[510] = 0x55;
  Bytes[511] = (char)0xAA;
  return Bytes;
}
std::string Gpt(bool Esp) {
  std::string Bytes = Mbr(0xEE, 1);
  Bytes.replace(512, 8, "EFI PART");
  Put32(Bytes, 512 + 72, 2, 8); // entries at LBA 2
  Put32(Bytes, 512 + 80, 4);    // four of them
  Put32(Bytes, 512 + 84, 128);  // 128 bytes each
  const uint8_t EspType[16] = {0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11,
                               0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B};
  if (Esp) {
    Bytes.replace(1024 + 128, 16, (const char *)EspType, 16); // the second entry
    Put32(Bytes, 1024 + 128 + 32, 4096, 8);
  }
  return Bytes;
}
std::string FatBootSector() {
  std::string Bytes = Head();
  Bytes[0] = (char)0xEB;
  Put32(Bytes, 11, 512, 2);
  Bytes[13] = 4;
  Bytes[510] = 0x55;
  Bytes[511] = (char)0xAA;
  return Bytes;
}

TEST(ReadersTest, FindsTheFatVolumeOfAnImage) {
  struct Row {
    int Line;
    std::string Head;
    std::optional<uint64_t> Offset;
    std::string Why;
  } Rows[] = {
      {__LINE__, Mbr(0xEF, 2048), 2048 * 512, ""},
      {__LINE__, Mbr(0x0C, 63), 63 * 512, ""},
      {__LINE__, Mbr(0x06, 2048, 2), 2048 * 512, ""},
      {__LINE__, Mbr(0x83, 2048), std::nullopt, "a partition table without a FAT partition"},
      {__LINE__, FatBootSector(), 0, ""},
      {__LINE__, Gpt(true), 4096 * 512, ""},
      {__LINE__, Gpt(false), std::nullopt, "no EFI system or basic data partition in its GPT"},
      {__LINE__, Head(), std::nullopt, "neither a partition table nor a FAT volume"},
      {__LINE__, "short", std::nullopt, "neither a partition table nor a FAT volume"},
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(R.Line);
    std::string Why;
    EXPECT_EQ(records::FatVolumeOffset(R.Head, Why), R.Offset);
    EXPECT_EQ(Why, R.Why);
  }
}

} // namespace
