// Tests of the structure index: the bounded walk, its listing, lookups by type and string reads.
#include <cstdio>
#include <string>
#include <vector>

#include "app/BoardId.h"
#include "tests/app/AppFixture.h"

namespace {

class StructureIndexTest : public SimTest {
protected:
  void SetUp() override {
    SimTest::SetUp();
    ResetApplicationState();
    StartLibrary();
  }
  void TearDown() override {
    ReleaseStructureIndex();
    SimTest::TearDown();
    ResetApplicationState();
  }

  static std::vector<const STRUCTURE_RECORD *> Records() {
    std::vector<const STRUCTURE_RECORD *> List;
    for (const STRUCTURE_RECORD *Record = StructureList; Record != nullptr; Record = Record->Next) {
      List.push_back(Record);
    }
    return List;
  }
};

struct RecordShape {
  uint8_t Type;
  uint16_t Size;
};

constexpr uint16_t FILLER_SIZE = 11; // 6-byte formatted area, "OEM", closing NUL
constexpr uint16_t END_SIZE = 6;

std::vector<RecordShape> Fillers(size_t Count) {
  return std::vector<RecordShape>(Count, RecordShape{0x80, FILLER_SIZE});
}
std::vector<RecordShape> operator+(std::vector<RecordShape> Left, const std::vector<RecordShape> &Right) {
  Left.insert(Left.end(), Right.begin(), Right.end());
  return Left;
}

// ---- ScanStructureTable ---------------------------------------------------------------------

struct ScanRow {
  int Line;
  TableBuilder Table;
  uint16_t Declared;
  std::optional<uint16_t> TableLength;
  size_t FailAllocation; // 0: none
  EFI_STATUS Expected;
  std::vector<RecordShape> Indexed;
  bool PastEnd;
};

TEST_F(StructureIndexTest, ScanStructureTable) {
  const std::vector<ScanRow> Rows = {
      {__LINE__, TableBuilder().EndOfTable(), 0, {}, 0, EFI_SUCCESS, {{127, END_SIZE}}, false},
      {__LINE__,
       TableBuilder().Filler(3).EndOfTable(),
       3,
       {},
       0,
       EFI_SUCCESS,
       Fillers(3) + std::vector<RecordShape>{{127, END_SIZE}},
       false},
      // One structure more than declared: the walk stops once the (N + 1)th is indexed.
      {__LINE__, TableBuilder().Filler(3).EndOfTable(), 2, {}, 0, STATUS_TOO_MANY_STRUCTURES, Fillers(3), false},
      // A zero block after that structure is met first: the header test runs before the count test.
      {__LINE__, TableBuilder().Filler(3).Zeros(8), 2, {}, 0, STATUS_NO_END_OF_TABLE, Fillers(3), false},
      // A zeroed header part-way: nothing after it is indexed.
      {__LINE__,
       TableBuilder().Filler(2).Zeros(4).Filler(2).EndOfTable(),
       4,
       {},
       0,
       STATUS_NO_END_OF_TABLE,
       Fillers(2),
       false},
      // Short headers that are not zero memory: Type 5 Length 2; Type 0 with a handle; End-of-Table of Length 3.
      {__LINE__,
       TableBuilder().Filler(1).Raw({5, 2, 0x34, 0x12}).Zeros(4),
       5,
       {},
       0,
       EFI_DEVICE_ERROR,
       Fillers(1),
       false},
      {__LINE__, TableBuilder().Filler(1).Raw({0, 0, 1, 0}).Zeros(4), 5, {}, 0, EFI_DEVICE_ERROR, Fillers(1), false},
      {__LINE__, TableBuilder().Filler(1).Raw({127, 3, 0, 0, 0, 0}), 5, {}, 0, EFI_DEVICE_ERROR, Fillers(1), false},
      // Every declared byte used without an End-of-Table structure: complete when the count matches.
      {__LINE__, TableBuilder().Filler(3), 3, {}, 0, EFI_SUCCESS, Fillers(3), false},
      {__LINE__, TableBuilder().Filler(3), 5, {}, 0, STATUS_NO_END_OF_TABLE, Fillers(3), false},
      {__LINE__, TableBuilder().Filler(3), 2, {}, 0, STATUS_NO_END_OF_TABLE, Fillers(3), false},
      {__LINE__, TableBuilder().Filler(1), 1, 0, 0, STATUS_NO_END_OF_TABLE, {}, false},
      // The Structure Table Length bounds the walk, not the bytes that happen to follow.
      {__LINE__, TableBuilder().Filler(3).EndOfTable(), 2, 2 * FILLER_SIZE, 0, EFI_SUCCESS, Fillers(2), false},
      // Structures that run past the end of the table are not indexed (a read past it faults).
      {__LINE__, TableBuilder().Filler(2).Raw({1, 4, 9, 0, 'A', 'B'}), 5, {}, 0, EFI_DEVICE_ERROR, Fillers(2), true},
      {__LINE__, TableBuilder().Filler(2).Raw({1, 4, 9, 0, 'A', 0}), 5, {}, 0, EFI_DEVICE_ERROR, Fillers(2), true},
      {__LINE__, TableBuilder().Filler(2).Raw({1, 0x20, 9, 0, 1, 2}), 5, {}, 0, EFI_DEVICE_ERROR, Fillers(2), true},
      {__LINE__, TableBuilder().Filler(2).Raw({1, 4}), 5, {}, 0, EFI_DEVICE_ERROR, Fillers(2), true},
      {__LINE__, TableBuilder().Filler(1).Raw({127, 4, 0, 0}), 1, {}, 0, EFI_DEVICE_ERROR, Fillers(1), true},
      // No pool for a record: the records appended before stay, the End-of-Table one included.
      {__LINE__, TableBuilder().Filler(3).EndOfTable(), 3, {}, 2, EFI_OUT_OF_RESOURCES, Fillers(1), false},
      {__LINE__, TableBuilder().Filler(3).EndOfTable(), 3, {}, 4, EFI_OUT_OF_RESOURCES, Fillers(3), false},
      // A table near the 16-bit length limit: every record in table order (the walk appends at a
      // kept tail rather than searching from the head).
      {__LINE__,
       TableBuilder().Filler(5000).EndOfTable(),
       5000,
       {},
       0,
       EFI_SUCCESS,
       Fillers(5000) + std::vector<RecordShape>{{127, END_SIZE}},
       false},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    const PlacedTable Placed = PlaceTable(Fw, Row.Table, Row.Declared, Row.TableLength, false);
    UseTable(Placed);
    if (Row.FailAllocation != 0) {
      Fw.FailAllocationNumber(Row.FailAllocation);
    }
    Fw.ConOut().Clear();

    EXPECT_EQ(ScanStructureTable(TRUE), Row.Expected);
    EXPECT_EQ(StructureRanPastTableEnd, Row.PastEnd ? TRUE : FALSE);
    EXPECT_EQ(Fw.ConOut().Text(), u"") << "a quiet walk prints nothing";

    const auto Indexed = Records();
    ASSERT_EQ(Indexed.size(), Row.Indexed.size());
    const uint8_t *Expected = Placed.Table;
    for (size_t Index = 0; Index < Indexed.size(); ++Index) {
      SCOPED_TRACE(testing::Message() << "record " << Index + 1);
      const STRUCTURE_RECORD *Record = Indexed[Index];
      EXPECT_EQ(Record->Index, Index + 1);
      EXPECT_EQ(Record->Type, Row.Indexed[Index].Type);
      EXPECT_EQ(Record->Size, Row.Indexed[Index].Size);
      EXPECT_EQ(Record->Address, Expected);
      EXPECT_EQ(Record->Handle, (uint16_t)(Expected[2] | Expected[3] << 8));
      Expected += Record->Size;
    }
    ReleaseStructureIndex();
    Fw.StopFailingAllocations();
  }
}

struct ListingRow {
  int Line;
  TableBuilder Table;
  uint16_t Declared;
  BOOLEAN Quiet;
  std::vector<uint16_t> Handles; // listed structures, in order; empty with the header only
};

// Listing lines are "Index %2d Type %2d Handle %4hx Address %X Length %d (%d+%d)": the handle in
// upper-case hex padded with spaces, the address in at least 8 hex digits. Each line is ended by
// LevelPrint's extra line break; the End-of-Table structure gets no line.
TEST_F(StructureIndexTest, ScanStructureTableListing) {
  const std::vector<ListingRow> Rows = {
      {__LINE__, TableBuilder().EndOfTable(), 0, FALSE, {}},
      {__LINE__,
       TableBuilder().Filler(2, 0x1A).BaseBoard(0xBEEF, 1, 2, {"1.0", "S123"}).Filler(2, 0x100).EndOfTable(),
       5,
       FALSE,
       {0x1A, 0x1B, 0xBEEF, 0x100, 0x101}},
      {__LINE__, TableBuilder().Filler(2).EndOfTable(), 2, TRUE, {}},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    const PlacedTable Placed = PlaceTable(Fw, Row.Table, Row.Declared, {}, false);
    UseTable(Placed);
    Fw.ConOut().Clear();

    EXPECT_EQ(ScanStructureTable(Row.Quiet), EFI_SUCCESS);

    std::string Expected = Row.Quiet ? "" : "Scan SMBIOS Table\r\n\r\n";
    const uint8_t *Structure = Placed.Table;
    for (size_t Index = 0; Index < Row.Handles.size(); ++Index) {
      const unsigned Length = Structure[1];
      unsigned Size = Length;
      while (Structure[Size] != 0 || Structure[Size + 1] != 0) {
        ++Size;
      }
      Size += 2;
      char Line[120];
      snprintf(Line, sizeof(Line), "Index %2zu Type %2u Handle %4X Address %08X Length %u (%u+%u)\r\n", Index + 1,
               (unsigned)Structure[0], (unsigned)Row.Handles[Index], (unsigned)(uintptr_t)Structure, Size, Length,
               Size - Length);
      Expected += Line;
      Structure += Size;
    }
    EXPECT_EQ(Fw.ConOut().Utf8(), Expected);
    ReleaseStructureIndex();
  }
}

// ---- StringSetSize --------------------------------------------------------------------------

struct StringSetRow {
  int Line;
  TableBuilder Table;
  bool Walked; // false: no walk has set the table bound
  uint16_t Expected;
};

// 0 marks a string-set whose closing pair of NULs does not lie inside the table.
TEST_F(StructureIndexTest, StringSetSize) {
  const std::vector<StringSetRow> Rows = {
      {__LINE__, TableBuilder().Add(1, 1).EndOfTable(), true, 2},
      {__LINE__, TableBuilder().Add(1, 1, {}, {"AB", "CD"}).EndOfTable(), true, 7},
      {__LINE__, TableBuilder().Add(1, 1, {7, 7}, {"AB"}).EndOfTable(), true, 4},
      {__LINE__, TableBuilder().Raw({1, 4, 1, 0, 'A', 'B', 0}), true, 0},
      {__LINE__, TableBuilder().Raw({1, 4, 1, 0}), true, 0},
      {__LINE__, TableBuilder().Add(1, 1).EndOfTable(), false, 0},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    const PlacedTable Placed = PlaceTable(Fw, Row.Table, 1, {}, false);
    UseTable(Placed);
    if (Row.Walked) {
      ScanStructureTable(TRUE);
    }
    EXPECT_EQ(StringSetSize(Placed.Table, Placed.Table[1]), Row.Expected);
    ReleaseStructureIndex();
  }
}

// ---- AppendStructureRecord ---------------------------------------------------------------------

struct AppendRow {
  int Line;
  size_t Walked;   // structures indexed by a walk first (0: no walk)
  bool ForgetList; // StructureList set to null after the walk, as a caller may do
  size_t Appended; // records then appended one by one, outside any walk
};

// Appends outside a walk land at the end of whatever list StructureList starts now: after the
// walk's records, or in a new list when the old one was dropped (the walk's tail must not be
// used for a list it did not build).
TEST_F(StructureIndexTest, AppendStructureRecord) {
  const std::vector<AppendRow> Rows = {
      {__LINE__, 0, false, 1},
      {__LINE__, 0, false, 3},
      {__LINE__, 4, false, 2},
      {__LINE__, 4, true, 3},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    std::vector<const STRUCTURE_RECORD *> Walked;
    if (Row.Walked != 0) {
      UseTable(PlaceTable(Fw, TableBuilder().Filler(Row.Walked - 1).EndOfTable(), (uint16_t)Row.Walked, {}, false));
      ASSERT_EQ(ScanStructureTable(TRUE), EFI_SUCCESS);
      Walked = Records();
      ASSERT_EQ(Walked.size(), Row.Walked);
    }
    STRUCTURE_RECORD *const WalkList = StructureList;
    if (Row.ForgetList) {
      StructureList = nullptr;
      Walked.clear();
    }

    std::vector<STRUCTURE_RECORD> Own(Row.Appended);
    std::vector<const STRUCTURE_RECORD *> Expected = Walked;
    for (auto &Record : Own) {
      Record.Next = &Record; // stale link: the append must clear it
      EXPECT_EQ(AppendStructureRecord(&Record), EFI_SUCCESS);
      Expected.push_back(&Record);
    }
    EXPECT_EQ(Records(), Expected);

    // Only the walk's records are pool blocks: unlink the test's own before releasing.
    StructureList = WalkList;
    for (STRUCTURE_RECORD *Record = StructureList; Record != nullptr; Record = Record->Next) {
      if (!Own.empty() && Record->Next == &Own.front()) {
        Record->Next = nullptr;
      }
    }
    ReleaseStructureIndex();
  }
}

// ---- CountStructuresOfType and NextStructureOfType ------------------------------------------

// Base Board records at positions 3 and 9 among OEM fillers, End-of-Table at 10.
class TypeLookupTest : public StructureIndexTest {
protected:
  void SetUp() override {
    StructureIndexTest::SetUp();
    TableBuilder Table;
    Table.Filler(2).BaseBoard(3, 1, 2, {"A", "B"}).Filler(5).BaseBoard(9, 1, 0, {"C"}).EndOfTable();
    UseTable(PlaceTable(Fw, Table, 9, {}, false));
    ASSERT_EQ(ScanStructureTable(TRUE), EFI_SUCCESS);
    Indexed = Records();
    ASSERT_EQ(Indexed.size(), 10u);
  }
  STRUCTURE_RECORD *At(int Position) {
    return Position == 0 ? nullptr : const_cast<STRUCTURE_RECORD *>(Indexed[Position - 1]);
  }
  std::vector<const STRUCTURE_RECORD *> Indexed;
};

TEST_F(TypeLookupTest, CountStructuresOfType) {
  const struct {
    int Line;
    uint8_t Type;
    uint8_t Expected;
  } Rows[] = {
      {__LINE__, 2, 2},
      {__LINE__, 0x80, 7},
      {__LINE__, 127, 1},
      {__LINE__, 50, 0},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    EXPECT_EQ(CountStructuresOfType(Row.Type), Row.Expected);
  }
}

TEST_F(TypeLookupTest, NextStructureOfType) {
  const struct {
    int Line;
    uint8_t Type;
    int After;    // position of the After record, 0 for null
    int Expected; // position of the result, 0 for null
  } Rows[] = {
      {__LINE__, 2, 0, 3},
      {__LINE__, 2, 3, 9},
      {__LINE__, 2, 9, 0},
      // After is recognised only among the records of the type asked for.
      {__LINE__, 2, 4, 0},
      {__LINE__, 0x80, 2, 4},
      {__LINE__, 127, 0, 10},
      {__LINE__, 50, 0, 0},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    EXPECT_EQ(NextStructureOfType(Row.Type, At(Row.After)), At(Row.Expected));
  }
}

// ---- GetStructureString (and its capacity-aware form) ----------------------------------------

constexpr UINTN NO_CAPACITY = 0; // the row calls GetStructureString, which takes none

struct StringRow {
  int Line;
  TableBuilder Table; // the structure read is the first one
  uint8_t Number;
  uint16_t StructureSize;
  UINTN Capacity;
  EFI_STATUS Expected;
  std::string Text;
};

TEST_F(StructureIndexTest, GetStructureString) {
  const TableBuilder TwoStrings = TableBuilder().Add(1, 1, {1, 2}, {"AB", "CD"}).EndOfTable(); // size 6 + 7
  const std::string Long100(100, 'S');
  const std::string Long79(79, 'V');
  const std::string Long80(80, 'W');
  const std::vector<StringRow> Rows = {
      {__LINE__, TwoStrings, 1, 13, NO_CAPACITY, EFI_SUCCESS, "AB"},
      {__LINE__, TwoStrings, 2, 13, NO_CAPACITY, EFI_SUCCESS, "CD"},
      {__LINE__, TwoStrings, 3, 13, NO_CAPACITY, EFI_NOT_FOUND, ""},
      {__LINE__, TwoStrings, 0, 13, NO_CAPACITY, EFI_NOT_FOUND, ""},
      {__LINE__, TwoStrings, 255, 13, NO_CAPACITY, EFI_NOT_FOUND, ""},
      // The scan stays below StructureSize: "CD" is not ended within 10 bytes.
      {__LINE__, TwoStrings, 2, 10, NO_CAPACITY, EFI_NOT_FOUND, ""},
      {__LINE__, TableBuilder().Add(1, 1).EndOfTable(), 1, 6, NO_CAPACITY, EFI_NOT_FOUND, ""},
      // ... and below the table end, whatever StructureSize says.
      {__LINE__, TableBuilder().Raw({1, 4, 1, 0, 'X', 'Y', 'Z'}), 1, 0xFFFF, NO_CAPACITY, EFI_NOT_FOUND, ""},
      {__LINE__, TableBuilder().Raw({1, 4, 1, 0, 'X', 'Y', 0, 'Q'}), 2, 0xFFFF, NO_CAPACITY, EFI_NOT_FOUND, ""},
      // Without a capacity the whole string is copied; with one it must fit with its NUL.
      {__LINE__, TableBuilder().Add(1, 1, {}, {Long100}).EndOfTable(), 1, 106, NO_CAPACITY, EFI_SUCCESS, Long100},
      {__LINE__, TableBuilder().Add(1, 1, {}, {Long100}).EndOfTable(), 1, 106, 80, EFI_BUFFER_TOO_SMALL, ""},
      {__LINE__, TableBuilder().Add(1, 1, {}, {Long80}).EndOfTable(), 1, 86, 80, EFI_BUFFER_TOO_SMALL, ""},
      {__LINE__, TableBuilder().Add(1, 1, {}, {Long79}).EndOfTable(), 1, 85, 80, EFI_SUCCESS, Long79},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    const PlacedTable Placed = PlaceTable(Fw, Row.Table, 1, {}, false);
    UseTable(Placed);
    ScanStructureTable(TRUE); // sets the table bound; some of these tables are faulty on purpose

    std::vector<CHAR8> Destination(200, '#');
    const EFI_STATUS Status =
        Row.Capacity == NO_CAPACITY
            ? GetStructureString(Placed.Table, Row.Number, Row.StructureSize, Destination.data())
            : ExtractStructureString(Placed.Table, Row.Number, Row.StructureSize, Destination.data(), Row.Capacity);
    EXPECT_EQ(Status, Row.Expected);
    if (Row.Expected == EFI_SUCCESS) {
      EXPECT_EQ(std::string(Destination.data()), Row.Text);
    } else {
      EXPECT_EQ(std::string(Destination.begin(), Destination.end()), std::string(200, '#')) << "destination touched";
    }
    ReleaseStructureIndex();
  }
}

} // namespace
