// Firmware that publishes only an SMBIOS 3.x entry point: the 2.x entry point the bridge builds
// for it, and whole runs of ShellBridge and BoardIdStick on such firmware.
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "bridge/Bridge.h"
#include "tests/bridge/BridgeFixture.h"

namespace {

constexpr EFI_STATUS SMBIOS_NOT_FOUND = 0x8000000000030004ULL;
const std::optional<std::string> None;

const std::string NO_END_TEXT = "  End-of-Table structure not found.  Found block of zero memory where End-of-Table "
                                "structure type 127 was expected\n";
const std::string NOT_GIVEN = "SMBIOS 3.x table not given to the application: ";

// The usual board: two OEM structures, the Base Board, End-of-Table.
TableBuilder Board() { return TableBuilder().Filler(2).BaseBoard(2, 1, 2, {"1.0", "S123"}); }

// ---- The 2.x entry point built for a 3.x table -----------------------------------------------

using Smbios3EntryTest = BridgeTest;

TEST_F(Smbios3EntryTest, DescribesTheTableUpToItsFault) {
  const size_t BoardBytes = TableBuilder().BaseBoard(2, 1, 2, {"1.0", "S123"}).Size();
  const size_t FillerBytes = TableBuilder().Filler(1).Size();
  // 6000 OEM structures of 11 bytes: 66000 bytes, more than a 2.x entry point can describe.
  const size_t Many = 6000;
  struct Row {
    int Line;
    TableBuilder Table;
    std::optional<UINT32> MaximumSize; // the table's size unless given
    bool Above4G;
    SMBIOS3_VERDICT Verdict;
    size_t Length, Count, Largest; // of the built entry point
  } Rows[] = {
      {__LINE__, Board().EndOfTable(), {}, false, Smbios3Whole, Board().EndOfTable().Size(), 4, BoardBytes},
      {__LINE__, TableBuilder().EndOfTable(), {}, false, Smbios3Whole, 6, 1, 6},
      // Bytes after the End-of-Table structure, within the maximum size, are not the table's.
      {__LINE__,
       Board().EndOfTable().Raw({0xFF, 0xFF, 0xFF}),
       {},
       false,
       Smbios3Whole,
       Board().EndOfTable().Size(),
       4,
       BoardBytes},
      // Well-formed structures up to the maximum size and no End-of-Table structure.
      {__LINE__, Board(), {}, false, Smbios3NoEndOfTable, 0, 0, 0},
      {__LINE__, Board().EndOfTable(), (UINT32)Board().Size(), false, Smbios3NoEndOfTable, 0, 0, 0},
      // Malformed: described up to the maximum size; the count stops before the fault.
      {__LINE__, Board().Zeros(8), {}, false, Smbios3Malformed, Board().Size() + 8, 3, BoardBytes},
      {__LINE__,
       Board().Raw({5, 2, 1, 0}).EndOfTable(),
       {},
       false,
       Smbios3Malformed,
       Board().Size() + 10,
       3,
       BoardBytes},
      {__LINE__, Board().Raw({1, 4, 9, 0, 'A', 'B'}), {}, false, Smbios3Malformed, Board().Size() + 6, 3, BoardBytes},
      {__LINE__, Board().Raw({1, 9, 9, 0, 0, 0}), {}, false, Smbios3Malformed, Board().Size() + 6, 3, BoardBytes},
      {__LINE__, Board().Raw({1, 4}), {}, false, Smbios3Malformed, Board().Size() + 2, 3, BoardBytes},
      // The last string set runs to the last byte of the maximum size, one NUL short: the
      // walk looks for the second NUL no further.
      {__LINE__, Board().Raw({1, 4, 9, 0, 'A', 0}), {}, false, Smbios3Malformed, Board().Size() + 6, 3, BoardBytes},
      {__LINE__, Board().Raw({1, 4, 9, 0, 0}), {}, false, Smbios3Malformed, Board().Size() + 5, 3, BoardBytes},
      {__LINE__, TableBuilder().Raw({0, 0, 0, 0}), {}, false, Smbios3Malformed, 4, 0, 0},
      // Too large for a 2.x entry point; malformed within its first 64 KiB it is described up to 65535.
      {__LINE__, TableBuilder().Filler(Many).EndOfTable(), {}, false, Smbios3TooLarge, 0, 0, 0},
      {__LINE__, TableBuilder().Filler(Many), {}, false, Smbios3TooLarge, 0, 0, 0},
      {__LINE__,
       TableBuilder().Filler(5000).Zeros(4).Filler(1000),
       {},
       false,
       Smbios3Malformed,
       0xFFFF,
       5000,
       FillerBytes},
      {__LINE__, Board().EndOfTable(), {}, true, Smbios3Above4G, 0, 0, 0},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    // Each table ends right at an unmapped page: a read past the maximum size faults.
    const VOID *Table = Row.Above4G ? Fw.PlaceAbove4G(Row.Table.Bytes.data(), Row.Table.Size())
                                    : Fw.PlaceBelow4G(Row.Table.Bytes.data(), Row.Table.Size());
    const SMBIOS3_ENTRY_POINT Entry3 = Smbios3EntryFor(Table, Row.MaximumSize.value_or((UINT32)Row.Table.Size()));
    SMBIOS_ENTRY_POINT Entry;
    std::memset(&Entry, 0xA5, sizeof Entry);
    ASSERT_EQ(BuildSmbios2EntryPoint(&Entry3, &Entry), Row.Verdict);
    if (Row.Verdict != Smbios3Whole && Row.Verdict != Smbios3Malformed) {
      EXPECT_EQ(ByteSum(&Entry, sizeof Entry), (UINT8)(0xA5 * sizeof Entry)) << "left alone";
      continue;
    }
    EXPECT_EQ(std::string((const char *)Entry.AnchorString, 4), "_SM_");
    EXPECT_EQ(std::string((const char *)Entry.IntermediateAnchorString, 5), "_DMI_");
    EXPECT_EQ(Entry.EntryPointLength, 0x1F);
    EXPECT_EQ(ByteSum(&Entry, sizeof Entry), 0);
    EXPECT_EQ(ByteSum(Entry.IntermediateAnchorString, 15), 0);
    EXPECT_EQ(Entry.MajorVersion, 3);
    EXPECT_EQ(Entry.MinorVersion, 2);
    EXPECT_EQ(Entry.SmbiosBcdRevision, 0x32);
    EXPECT_EQ(Entry.EntryPointRevision, 0);
    EXPECT_EQ(Entry.TableAddress, (UINT32)(uintptr_t)Table);
    EXPECT_EQ(Entry.TableLength, Row.Length);
    EXPECT_EQ(Entry.NumberOfSmbiosStructures, Row.Count);
    EXPECT_EQ(Entry.MaxStructureSize, Row.Largest);
  }
}

TEST_F(Smbios3EntryTest, RefusesAnEntryPointItCannotTrust) {
  const TableBuilder Table = Board().EndOfTable();
  const VOID *Placed = Fw.PlaceBelow4G(Table.Bytes.data(), Table.Size());
  const SMBIOS3_ENTRY_POINT Good = Smbios3EntryFor(Placed, (UINT32)Table.Size());
  auto Resealed = [](SMBIOS3_ENTRY_POINT Entry) {
    Entry.EntryPointStructureChecksum = 0;
    Entry.EntryPointStructureChecksum = (UINT8)(0 - ByteSum(&Entry, sizeof Entry));
    return Entry;
  };
  struct Row {
    int Line;
    SMBIOS3_ENTRY_POINT Entry;
    SMBIOS3_VERDICT Verdict;
  } Rows[] = {
      {__LINE__, Good, Smbios3Whole},
      {__LINE__,
       [&] {
         auto E = Good;
         E.AnchorString[4] = '-';
         return Resealed(E);
       }(),
       Smbios3BadEntryPoint},
      {__LINE__,
       [&] {
         auto E = Good;
         E.EntryPointStructureChecksum ^= 1;
         return E;
       }(),
       Smbios3BadEntryPoint},
      {__LINE__,
       [&] {
         auto E = Good;
         E.EntryPointLength = 0x17;
         return Resealed(E);
       }(),
       Smbios3BadEntryPoint},
      {__LINE__,
       [&] {
         auto E = Good;
         E.TableAddress = 0;
         return Resealed(E);
       }(),
       Smbios3BadEntryPoint},
      // An address and maximum size that wrap around: nothing is read.
      {__LINE__,
       [&] {
         auto E = Good;
         E.TableAddress = ~0ULL - 8;
         return Resealed(E);
       }(),
       Smbios3BadEntryPoint},
      {__LINE__,
       [&] {
         auto E = Good;
         E.TableAddress = 0x100000000ULL;
         return Resealed(E);
       }(),
       Smbios3Above4G},
      // Version 3.10 has no two-digit BCD form.
      {__LINE__,
       [&] {
         auto E = Good;
         E.MinorVersion = 10;
         return Resealed(E);
       }(),
       Smbios3Whole},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    SMBIOS_ENTRY_POINT Entry = {};
    EXPECT_EQ(BuildSmbios2EntryPoint(&Row.Entry, &Entry), Row.Verdict);
    if (Row.Verdict == Smbios3Whole) {
      EXPECT_EQ(Entry.MinorVersion, Row.Entry.MinorVersion);
      EXPECT_EQ(Entry.SmbiosBcdRevision, Row.Entry.MinorVersion <= 9 ? 0x32 : 0);
      EXPECT_EQ(ByteSum(&Entry, sizeof Entry), 0);
    }
  }
  EXPECT_EQ(BuildSmbios2EntryPoint(nullptr, nullptr), Smbios3BadEntryPoint);
}

// A table that starts below 4 GiB and ends above it does not lie wholly below 4 GiB; one that
// ends right at 4 GiB does. Each needs the pages at the line, so each has a firmware of its own.
class Smbios3LineTest : public BridgeTest, public testing::WithParamInterface<std::pair<uint64_t, SMBIOS3_VERDICT>> {};

TEST_P(Smbios3LineTest, TableAtThe4GiBLine) {
  const TableBuilder Table = Board().EndOfTable();
  const uint64_t Start = GetParam().first != 0 ? GetParam().first : 0x100000000ULL - Table.Size();
  const VOID *Placed = Fw.PlaceAt(Start, Table.Bytes.data(), Table.Size());
  if (Placed == nullptr) {
    GTEST_SKIP() << "the pages at 4 GiB are taken in this process";
  }
  const SMBIOS3_ENTRY_POINT Entry3 = Smbios3EntryFor(Placed, (UINT32)Table.Size());
  SMBIOS_ENTRY_POINT Entry = {};
  EXPECT_EQ(BuildSmbios2EntryPoint(&Entry3, &Entry), GetParam().second);
}

// Start 0 stands for "ending right at 4 GiB".
INSTANTIATE_TEST_SUITE_P(At4GiB, Smbios3LineTest,
                         testing::Values(std::make_pair(0x100000000ULL - 16, Smbios3Above4G),
                                         std::make_pair(0ULL, Smbios3Whole)),
                         [](const auto &Info) { return Info.param.first != 0 ? "Across" : "EndingAt"; });

// ---- Whole runs on 3.x-only firmware ---------------------------------------------------------

// The ways the application meets such firmware; BoardIdStick may also be started through
// ShellBridge, which gives it the legacy interfaces and the 2.x entry point itself.
enum class Way { ShellBridge, Shell2UnderUefiShell, Shell2UnderLegacyShell, Shell2UnderShellBridge };
constexpr Way EveryWay[] = {Way::ShellBridge, Way::Shell2UnderUefiShell, Way::Shell2UnderLegacyShell,
                            Way::Shell2UnderShellBridge};

EFI_STATUS EFIAPI BoardIdStickImage(EFI_HANDLE Image, EFI_SYSTEM_TABLE *SystemTable) {
  LastChild = Image;
  ResetLibraryState();
  return BoardIdStickMain(Image, SystemTable);
}

class Smbios3RunTest : public BridgeTest {
protected:
  void SetUp() override {
    BridgeTest::SetUp();
    Fw.RegisterImage(u"fs0:", u"\\BoardIdStick.efi", BoardIdStickImage);
  }

  EFI_STATUS Run(Way How) {
    switch (How) {
      case Way::ShellBridge:
        return RunBridge({u"BoardId.efi"});
      case Way::Shell2UnderShellBridge:
        return RunBridge({u"BoardIdStick.efi"});
      case Way::Shell2UnderUefiShell:
        return RunStick(Starter::UefiShell);
      case Way::Shell2UnderLegacyShell:
        return RunStick(Starter::LegacyShell);
    }
    return EFI_ABORTED;
  }
};

TEST_F(Smbios3RunTest, EveryWayGivesTheSameRunAndPutsTheTableBack) {
  const std::string Report = REPORT_START + BoardText(1, "1.0", 2, "S123");
  struct Row {
    int Line;
    TableBuilder Table;
    bool Above4G;
    EFI_STATUS Status;
    std::string Out, Err; // LF line ends
    std::optional<std::string> Sn, Pn;
  } Rows[] = {
      {__LINE__, Board().EndOfTable(), false, EFI_SUCCESS, Report, "", "1.0", "S123"},
      {__LINE__, Board().EndOfTable(), true, SMBIOS_NOT_FOUND, "", NOT_GIVEN + "it does not lie below 4 GiB\n", None,
       None},
      {__LINE__, Board(), false, SMBIOS_NOT_FOUND, "",
       NOT_GIVEN + "no End-of-Table structure within its maximum size\n", None, None},
      {__LINE__, TableBuilder().Filler(6000).EndOfTable(), false, SMBIOS_NOT_FOUND, "",
       NOT_GIVEN + "it is too large for a 2.x entry point\n", None, None},
      // Malformed tables: the application's own walk reports the fault, never reading past the table.
      {__LINE__, Board().Zeros(8), false, STATUS_NO_END_OF_TABLE, NO_END_TEXT + Report, "", "1.0", "S123"},
      {__LINE__, Board().Raw({5, 2, 1, 0}).EndOfTable(), false, EFI_DEVICE_ERROR,
       "  Found structure with header length < 4\n\n" + Report, "", "1.0", "S123"},
      {__LINE__, Board().Raw({1, 4, 9, 0, 'A', 'B'}), false, EFI_DEVICE_ERROR,
       "  Found structure that runs past the end of the table\n\n" + Report, "", "1.0", "S123"},
  };
  for (const auto &Row : Rows) {
    Place3xOnly(Row.Table, Row.Above4G);
    const ConfigEntries Before = Config();
    for (Way How : EveryWay) {
      // Twice in a row: the second run finds the same firmware.
      for (int Round = 1; Round <= 2; ++Round) {
        SCOPED_TRACE(testing::Message() << "line " << Row.Line << ", way " << (int)How << ", round " << Round);
        RemoveReportFiles();
        Fw.ConOut().Clear();
        Fw.StdErr().Clear();
        EXPECT_EQ(Run(How), Row.Status);
        EXPECT_EQ(Fw.ConOut().Utf8(), CrLf(Row.Out));
        EXPECT_EQ(Fw.StdErr().Utf8(), CrLf(Row.Err));
        EXPECT_EQ(ReadFile("SN.txt"), Row.Sn);
        EXPECT_EQ(ReadFile("PN.txt"), Row.Pn);
        EXPECT_EQ(Config(), Before);
        ExpectCleanedUp(How == Way::Shell2UnderLegacyShell);
      }
    }
  }
}

// A child that ends through Exit, or a run whose pool fails anywhere: the table is put back.
EFI_STATUS EFIAPI ExitingImage(EFI_HANDLE Image, EFI_SYSTEM_TABLE *SystemTable) {
  LastChild = Image;
  SystemTable->BootServices->Exit(Image, EFI_ABORTED, 0, nullptr);
  return EFI_SUCCESS;
}

TEST_F(Smbios3RunTest, PutsTheTableBackAfterEveryFailure) {
  Fw.RegisterImage(u"fs0:", u"\\Exits.efi", ExitingImage);
  Place3xOnly(Board().EndOfTable());
  const ConfigEntries Before = Config();
  EXPECT_EQ(RunBridge({u"Exits.efi"}), EFI_ABORTED);
  EXPECT_EQ(Config(), Before);
  ExpectCleanedUp();

  for (Way How : EveryWay) {
    Fw.StopFailingAllocations();
    const size_t Start = Fw.Allocations();
    Run(How);
    const size_t Needed = Fw.Allocations() - Start;
    ASSERT_GT(Needed, 0u);
    for (size_t Failing = 1; Failing <= Needed; ++Failing) {
      SCOPED_TRACE(testing::Message() << "way " << (int)How << ", allocation " << Failing << " of " << Needed);
      Fw.FailAllocationNumber(Failing);
      Run(How);
      Fw.StopFailingAllocations();
      EXPECT_EQ(Config(), Before);
      ExpectCleanedUp(How == Way::Shell2UnderLegacyShell);
    }
  }
  // And the firmware is as good as before for the next run.
  RemoveReportFiles();
  Fw.ConOut().Clear();
  Fw.StdErr().Clear();
  EXPECT_EQ(RunStick(), EFI_SUCCESS);
  EXPECT_EQ(ReadFile("SN.txt"), "1.0");
}

// A firmware with both entry points is left alone and gets no message.
TEST_F(Smbios3RunTest, LeavesFirmwareWithA2xEntryPointAlone) {
  Place3xOnly(TableBuilder().EndOfTable());
  PlaceTable(Fw, Board().EndOfTable(), 4);
  const ConfigEntries Both = Config();
  for (Way How : EveryWay) {
    SCOPED_TRACE(testing::Message() << "way " << (int)How);
    Fw.StdErr().Clear();
    EXPECT_EQ(Run(How), EFI_SUCCESS);
    EXPECT_EQ(Fw.StdErr().Utf8(), "");
    EXPECT_EQ(ReadFile("SN.txt"), "1.0") << "the firmware's own 2.x table";
    EXPECT_EQ(Config(), Both);
  }
}

} // namespace
