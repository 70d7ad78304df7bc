// The runner's modules in-process: colours, the variables it sets and the tables it places.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <thread>

#include "Harness.h"
#include "efi/Shell.h"
#include "efi/Smbios.h"
#include "sim/Sim.h"
#include "tools/boardid-sim/Board.h"
#include "tools/boardid-sim/Dump.h"
#include "tools/boardid-sim/Terminal.h"

namespace fs = std::filesystem;

namespace {

TEST(AnsiSgr, MapsEfiColoursToAnsiAndTheConsoleDefaultToAReset) {
  struct Row {
    int Line;
    UINTN Attribute;
    const char *Sgr;
  };
  const Row Rows[] = {
      {__LINE__, 0x07, "\x1b[0m"},       // light gray on black: the terminal's own colours
      {__LINE__, 0x01, "\x1b[0;34m"},    // blue: EFI 1 is ANSI 4
      {__LINE__, 0x04, "\x1b[0;31m"},    // red: EFI 4 is ANSI 1
      {__LINE__, 0x06, "\x1b[0;33m"},    // brown: EFI 6 is ANSI 3
      {__LINE__, 0x03, "\x1b[0;36m"},    // cyan: EFI 3 is ANSI 6
      {__LINE__, 0x0E, "\x1b[0;93m"},    // yellow is bright brown
      {__LINE__, 0x08, "\x1b[0;90m"},    // dark gray is bright black
      {__LINE__, 0x1F, "\x1b[0;97;44m"}, // white on blue
      {__LINE__, 0x70, "\x1b[0;30;47m"}, // black on light gray
      {__LINE__, 0x47, "\x1b[0;37;41m"}, // light gray on red is not the default
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << R.Line);
    EXPECT_EQ(runner::AnsiSgr(R.Attribute), R.Sgr);
  }
}

// Console text that is not live waits in its stream's buffer, but the two streams of a run
// still reach the host in the order the application printed them: 2>&1 into one file reads as
// the console showed it.
TEST(ConsoleStream, BufferedStreamsKeepTheOrderOfTheirText) {
  TempDir Work;
  const fs::path Merged = Work.Path() / "merged.txt";
  for (bool Live : {false, true}) {
    SCOPED_TRACE(Live ? "live" : "buffered");
    const int Fd = open(Merged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    ASSERT_GE(Fd, 0);
    std::FILE *OutFile = fdopen(Fd, "a"), *ErrFile = fdopen(dup(Fd), "a");
    ASSERT_TRUE(OutFile && ErrFile);
    char OutBuffer[4096], ErrBuffer[4096];
    std::setvbuf(OutFile, OutBuffer, _IOFBF, sizeof OutBuffer);
    std::setvbuf(ErrFile, ErrBuffer, _IOFBF, sizeof ErrBuffer);
    runner::ConsoleStream Out(OutFile, false, Live), Err(ErrFile, false, Live);
    Out.Partner = &Err;
    Err.Partner = &Out;
    auto Text = [](const char16_t *T) { return sim::ConsoleEvent{sim::ConsoleEvent::Output, T, 0x07}; };
    Out.Write(Text(u"one\r\n"));
    Out.Write(Text(u"two\r\n"));
    Err.Write(Text(u"three\r\n"));
    Out.Write(Text(u"four\r\n"));
    Err.Write(Text(u"five\r\n"));
    Err.Finish();
    Out.Finish();
    std::fclose(OutFile);
    std::fclose(ErrFile);
    EXPECT_EQ(ReadFile(Merged), "one\r\ntwo\r\nthree\r\nfour\r\nfive\r\n");
  }
}

TEST(BoardSetup, VariablesAreStoredAsFirmwareKeepsThem) {
  TempDir Root;
  struct Row {
    int Line;
    runner::RunnerOptions Options;
    const char16_t *Name;
    EFI_GUID Vendor;
    std::vector<UINT8> Bytes; // empty: the variable must be absent
  };
  auto With = [](auto Set) {
    runner::RunnerOptions Options;
    Set(Options);
    return Options;
  };
  const Row Rows[] = {
      {__LINE__, {}, u"EFIDebug", DEBUG_MASK_VARIABLE_GUID, {}},
      {__LINE__,
       With([](auto &O) { O.DebugMask = 0x0123456789ABCDEFull; }),
       u"EFIDebug",
       DEBUG_MASK_VARIABLE_GUID,
       {0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01}},
      {__LINE__,
       With([](auto &O) { O.DebugMask = 0; }),
       u"EFIDebug",
       DEBUG_MASK_VARIABLE_GUID,
       {0, 0, 0, 0, 0, 0, 0, 0}},
      {__LINE__,
       With([](auto &O) { O.PlatformLang = "fr-FR"; }),
       u"PlatformLang",
       EFI_GLOBAL_VARIABLE,
       {'f', 'r', '-', 'F', 'R', 0}},
      {__LINE__, With([](auto &O) { O.Lang = "fra"; }), u"Lang", EFI_GLOBAL_VARIABLE, {'f', 'r', 'a', 0}},
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << R.Line);
    sim::Firmware Board; // a fresh variable store for each row
    runner::RunnerOptions Options = R.Options;
    Options.Root = Root.Path().string();
    runner::CurrentDirectory Dir;
    ASSERT_FALSE(runner::ResolveCurrentDirectory(Options.Root, Options.Cwd, Dir));
    runner::SetUpBoard(Board, Options, Dir);
    UINT8 Data[64];
    UINTN Size = sizeof Data;
    EFI_STATUS Status = Board.SystemTable()->RuntimeServices->GetVariable(R.Name, &R.Vendor, nullptr, &Size, Data);
    if (R.Bytes.empty()) {
      EXPECT_EQ(Status, EFI_NOT_FOUND);
    } else {
      ASSERT_EQ(Status, EFI_SUCCESS);
      EXPECT_EQ(std::vector<UINT8>(Data, Data + Size), R.Bytes);
    }
  }
}

// The placed entry point must point at an identical copy of the table below 4 GiB, and keep its
// checksums valid (the dump's were), under the GUID of its kind only.
TEST(BoardSetup, TablesArePlacedBelow4GWithTheEntryPointPointingAtThem) {
  fs::path Corpus = CorpusDir();
  ASSERT_TRUE(fs::is_directory(Corpus)) << "no SMBIOS corpus at " << Corpus << " (BOARDID_CORPUS)";
  struct Row {
    int Line;
    const char *File;
    bool Smbios3;
    size_t Served; // the table and the zeros behind it, up to the unmapped page
  };
  const Row Rows[] = {
      {__LINE__, "asus-ux305la-2.8.bin", false, 2158},
      {__LINE__, "dell-dimension-4400-2.3.bin", false, 1651}, // 32-byte entry point
      {__LINE__, "lenovo-thinkpad-t480-3.0.0.bin", true, 3061},
      {__LINE__, "beelink-eq12-3.5.0.bin", true, 5809}, // 4,291 table bytes of a 5,809-byte maximum
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << R.Line << ": " << R.File);
    sim::Firmware Board;
    runner::SmbiosTables Tables;
    ASSERT_FALSE(runner::LoadDumpFile((Corpus / R.File).string(), Tables));
    runner::PlacedTables Placed = runner::PlaceSmbiosTables(Board, Tables);

    EFI_SYSTEM_TABLE *St = Board.SystemTable();
    VOID *Smbios2 = nullptr, *Smbios3 = nullptr;
    for (UINTN I = 0; I < St->NumberOfTableEntries; I++) {
      if (std::memcmp(&St->ConfigurationTable[I].VendorGuid, &SMBIOS_TABLE_GUID, 16) == 0) {
        Smbios2 = St->ConfigurationTable[I].VendorTable;
      }
      if (std::memcmp(&St->ConfigurationTable[I].VendorGuid, &SMBIOS3_TABLE_GUID, 16) == 0) {
        Smbios3 = St->ConfigurationTable[I].VendorTable;
      }
    }
    const UINT8 *EntryPoint = (const UINT8 *)(R.Smbios3 ? Smbios3 : Smbios2);
    ASSERT_NE(EntryPoint, nullptr);
    EXPECT_EQ(R.Smbios3 ? Smbios2 : Smbios3, nullptr);
    EXPECT_EQ(EntryPoint, Placed.EntryPoint);

    uint64_t Address = 0;
    std::memcpy(&Address, EntryPoint + (R.Smbios3 ? 0x10 : 0x18), R.Smbios3 ? 8 : 4);
    EXPECT_EQ(Address, (uint64_t)(uintptr_t)Placed.Table);
    EXPECT_LT(Address + Tables.Table.size(), 1ull << 32);
    EXPECT_EQ(std::memcmp((const void *)(uintptr_t)Address, Tables.Table.data(), Tables.Table.size()), 0);
    std::string Dump = ReadFile(Corpus / R.File).value_or("");
    const size_t TableAt = 0x20;
    ASSERT_GE(Dump.size(), TableAt);
    EXPECT_EQ(std::string((const char *)Placed.Table, Tables.Table.size()), Dump.substr(TableAt));
    EXPECT_EQ(Placed.TableLength, R.Served);
    EXPECT_EQ(Tables.Table.ServedBytes(), R.Served);
    const auto *Served = (const UINT8 *)Placed.Table;
    EXPECT_TRUE(std::all_of(Served + Tables.Table.size(), Served + R.Served, [](UINT8 B) { return B == 0; }));

    size_t Length = Tables.EntryPoint.size();
    UINT8 Sum = 0;
    for (size_t I = 0; I < Length; I++) {
      Sum = (UINT8)(Sum + EntryPoint[I]);
    }
    EXPECT_EQ(Sum, 0) << "entry point checksum";
    if (!R.Smbios3) {
      UINT8 Intermediate = 0;
      for (size_t I = 0x10; I < 0x1F; I++) {
        Intermediate = (UINT8)(Intermediate + EntryPoint[I]);
      }
      EXPECT_EQ(Intermediate, 0) << "intermediate checksum";
    }
    // Every byte but the address and the adjusted checksum is the dump's.
    size_t AddressAt = R.Smbios3 ? 0x10 : 0x18, AddressEnd = R.Smbios3 ? 0x18 : 0x1C;
    size_t AdjustedChecksum = R.Smbios3 ? 0x05 : 0x15;
    for (size_t I = 0; I < Length; I++) {
      if ((I < AddressAt || I >= AddressEnd) && I != AdjustedChecksum) {
        EXPECT_EQ(EntryPoint[I], Tables.EntryPoint[I]) << "entry point byte " << I;
      }
    }
  }
}

// A dump that is not a regular file (a pipe, here) is read whole and then loads exactly as the
// file it came from, table placement included.
TEST(BoardSetup, ADumpThroughAPipeLoadsAsTheFileDoes) {
  fs::path Corpus = CorpusDir();
  ASSERT_TRUE(fs::is_directory(Corpus)) << "no SMBIOS corpus at " << Corpus << " (BOARDID_CORPUS)";
  for (const char *File : {"vmware-virtual-platform-2.7.bin", "beelink-eq12-3.5.0.bin"}) {
    SCOPED_TRACE(File);
    const std::string Dump = ReadFile(Corpus / File).value_or("");
    TempDir Work;
    const fs::path Pipe = Work.Path() / "dump.pipe";
    ASSERT_EQ(mkfifo(Pipe.c_str(), 0600), 0);
    std::thread Writer([&] {
      std::ofstream Out(Pipe, std::ios::binary);
      Out.write(Dump.data(), (std::streamsize)Dump.size());
    });
    runner::SmbiosTables FromPipe, FromFile;
    const auto PipeProblem = runner::LoadDumpFile(Pipe.string(), FromPipe);
    Writer.join();
    ASSERT_FALSE(PipeProblem) << *PipeProblem;
    ASSERT_FALSE(runner::LoadDumpFile((Corpus / File).string(), FromFile));
    EXPECT_EQ(FromPipe.Kind, FromFile.Kind);
    EXPECT_EQ(FromPipe.EntryPoint, FromFile.EntryPoint);
    ASSERT_EQ(FromPipe.Table.size(), FromFile.Table.size());
    ASSERT_EQ(FromPipe.Table.ServedBytes(), FromFile.Table.ServedBytes());
    EXPECT_EQ(std::memcmp(FromPipe.Table.data(), FromFile.Table.data(), FromFile.Table.ServedBytes()), 0);
    EXPECT_LT((uintptr_t)FromPipe.Table.data() + FromPipe.Table.ServedBytes(), (uintptr_t)1 << 32);
  }
}

// Room asked for BoardId's index in front of the table does not touch the table: its bytes are
// the dump's and still end right before the unmapped page; the room, when the host offers huge
// pages for it, lies below the table's first page.
TEST(BoardSetup, RoomForTheIndexLiesInFrontOfTheTable) {
  fs::path Corpus = CorpusDir();
  ASSERT_TRUE(fs::is_directory(Corpus)) << "no SMBIOS corpus at " << Corpus << " (BOARDID_CORPUS)";
  const char *File = "vmware-virtual-platform-2.7.bin"; // 620 structures declared
  const std::string Dump = ReadFile(Corpus / File).value_or("");
  runner::SmbiosTables Tables;
  ASSERT_FALSE(runner::LoadDumpFile((Corpus / File).string(), Tables, 1024));
  ASSERT_EQ(Tables.Table.size(), Dump.size() - 0x20);
  EXPECT_EQ(std::string((const char *)Tables.Table.data(), Tables.Table.size()), Dump.substr(0x20));
  if (Tables.Table.SpareBytes() != 0) {
    EXPECT_GE(Tables.Table.SpareBytes(), 620u * 1024);
    EXPECT_LE(Tables.Table.Spare() + Tables.Table.SpareBytes(), Tables.Table.data());
  }
  const volatile uint8_t *End = Tables.Table.data() + Tables.Table.ServedBytes();
  EXPECT_DEATH((void)*End, "");
}

} // namespace
