// Simulated volumes over temporary host directories: open modes, paths, writes, deletes, faults.
#include <gtest/gtest.h>

#include "sim/Sim.h"
#include "tests/support/Fixture.h"
#include "tests/sim/Helpers.h"

namespace {

// Exercises the file protocol of a simulated volume and checks each effect on the host directory
// behind it. SetUp fills a temporary directory, mounts it as fs0 and opens its root; tests open
// files from that root or from a subdirectory handle, then compare statuses, contents and the
// count of open handles. TearDown closes the root before it asks for leftovers, so a test must
// close or delete every other handle itself. The fault test at the end stands apart from the
// fixture and builds a fresh firmware for each row.
class VolumeTest : public testing::Test {
protected:
  sim::Firmware Fw;
  TempDir Dir;
  // Null until SetUp has opened it, which TearDown checks before closing.
  EFI_FILE_PROTOCOL *Root = nullptr;

  void SetUp() override {
    std::filesystem::create_directory(Dir.Path() / "sub");
    Dir.Write("a.txt", "alpha");
    Dir.Write("sub/b.txt", "beta");
    Fw.AddVolume(u"fs0", Dir.Path());
    Root = OpenRoot();
  }

  void TearDown() override {
    if (Root) {
      EXPECT_EQ(Root->Close(Root), EFI_SUCCESS);
    }
    ExpectNoProblems(Fw);
  }

  EFI_FILE_PROTOCOL *OpenRoot() { return OpenVolumeRoot(Fw, u"fs0"); }

  // Passes the arguments on in the protocol's order, where the new handle comes before the name.
  // The cast is needed because the protocol takes a name that is not const.
  EFI_STATUS Open(EFI_FILE_PROTOCOL *From, const std::u16string &Name, UINT64 Mode, EFI_FILE_PROTOCOL **Out,
                  UINT64 Attributes = 0) {
    return From->Open(From, Out, const_cast<CHAR16 *>(Name.c_str()), Mode, Attributes);
  }

  // Makes one Read of at most 64 bytes from the current position, enough for the short contents
  // used here; longer files would be cut off. Size holds the room on entry and the number of bytes
  // read on return.
  static std::string ReadAll(EFI_FILE_PROTOCOL *File) {
    char Buffer[64];
    UINTN Size = sizeof Buffer;
    EXPECT_EQ(File->Read(File, &Size, Buffer), EFI_SUCCESS);
    return std::string(Buffer, Size);
  }
};

// Each mode includes the one before it, since write needs read and create needs both.
constexpr UINT64 Read = EFI_FILE_MODE_READ, ReadWrite = Read | EFI_FILE_MODE_WRITE,
                 Create = ReadWrite | EFI_FILE_MODE_CREATE;

TEST_F(VolumeTest, OpenChecksModesAndFindsOrCreatesFiles) {
  struct Row {
    int Line;
    const char16_t *Name;
    UINT64 Mode, Attributes;
    EFI_STATUS Expected;
    // Looked at while the handle is still open, before the row's own cleanup deletes the file.
    bool ExistsAfter;
  } Rows[] = {
      {__LINE__, u"a.txt", Read, 0, EFI_SUCCESS, true},
      {__LINE__, u"new.txt", Read, 0, EFI_NOT_FOUND, false},
      {__LINE__, u"new.txt", ReadWrite, 0, EFI_NOT_FOUND, false},
      {__LINE__, u"new.txt", Create, 0, EFI_SUCCESS, true},
      {__LINE__, u"new.txt", EFI_FILE_MODE_WRITE, 0, EFI_INVALID_PARAMETER, false},         // read is required
      {__LINE__, u"new.txt", Read | EFI_FILE_MODE_CREATE, 0, EFI_INVALID_PARAMETER, false}, // create needs write
      {__LINE__, u"new.txt", Create, 0x100, EFI_INVALID_PARAMETER, false},                  // unknown attribute
      {__LINE__, u"newdir", Create, EFI_FILE_DIRECTORY, EFI_SUCCESS, true},
      {__LINE__, u"missing\\new.txt", Create, 0, EFI_NOT_FOUND, false}, // no parent is created
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << R.Line);
    EFI_FILE_PROTOCOL *File = nullptr;
    EXPECT_EQ(Open(Root, R.Name, R.Mode, &File, R.Attributes), R.Expected);
    EXPECT_EQ(std::filesystem::exists(Dir.Path() / std::filesystem::path(R.Name).string()), R.ExistsAfter);
    if (File) {
      // The root and this file; a failed open must not leave a handle either, which would raise
      // the count in a later row.
      EXPECT_EQ(Fw.OpenFileHandles(), 2u);
      // Deleting also closes the handle and clears the way for the next rows: new.txt, created in
      // the fourth row, must be gone for the fifth to expect it missing. a.txt is open for
      // reading, so its delete gives the warning and the file stays. Wrapping the literal in
      // std::u16string makes this a comparison of text, not of pointers.
      EXPECT_EQ(File->Delete(File), R.Expected == EFI_SUCCESS && R.Name != std::u16string(u"a.txt")
                                        ? EFI_SUCCESS
                                        : EFI_WARN_DELETE_FAILURE);
    }
  }
  EXPECT_EQ(Dir.Read("a.txt"), "alpha") << "a read-only handle cannot delete";
}

TEST_F(VolumeTest, NamesResolveFromTheHandleAndNeverLeaveTheVolume) {
  // A link inside the volume to the host's temporary directory, to show that following links
  // cannot lead out.
  std::filesystem::create_directory_symlink(std::filesystem::temp_directory_path(), Dir.Path() / "out");
  EFI_FILE_PROTOCOL *Sub = nullptr;
  // Names in the table are opened from this handle, so a.txt alone is not found: the lookup does
  // not fall back to the root.
  ASSERT_EQ(Open(Root, u"sub", Read, &Sub), EFI_SUCCESS);
  struct Row {
    int Line;
    // From sub, one .. reaches the root and ..\a.txt is found; a second .. would climb above it
    // and gives not found. A leading backslash starts at the root whatever the handle.
    const char16_t *Name;
    EFI_STATUS Expected;
    const char *Content;
  } Rows[] = {
      {__LINE__, u"b.txt", EFI_SUCCESS, "beta"},
      {__LINE__, u"B.TXT", EFI_SUCCESS, "beta"}, // no case, as on FAT
      {__LINE__, u".\\b.txt", EFI_SUCCESS, "beta"},
      {__LINE__, u"..\\a.txt", EFI_SUCCESS, "alpha"},
      {__LINE__, u"\\a.txt", EFI_SUCCESS, "alpha"},
      {__LINE__, u"\\SUB\\b.txt", EFI_SUCCESS, "beta"},
      {__LINE__, u"a.txt", EFI_NOT_FOUND, nullptr},
      {__LINE__, u"..\\..\\a.txt", EFI_NOT_FOUND, nullptr}, // above the root
      {__LINE__, u"\\out\\x", EFI_ACCESS_DENIED, nullptr},  // a link leading out
      {__LINE__, u"b.txt/..", EFI_INVALID_PARAMETER, nullptr},
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << R.Line);
    EFI_FILE_PROTOCOL *File = nullptr;
    EXPECT_EQ(Open(Sub, R.Name, Read, &File), R.Expected);
    if (File) {
      EXPECT_EQ(ReadAll(File), R.Content);
      EXPECT_EQ(File->Close(File), EFI_SUCCESS);
    }
  }
  EFI_FILE_PROTOCOL *File = nullptr;
  // Creating takes the same check as opening, and the host is looked at as well, in case the file
  // was made before the refusal.
  EXPECT_EQ(Open(Root, u"\\out\\created.txt", Create, &File), EFI_ACCESS_DENIED);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::temp_directory_path() / "created.txt"));
  EXPECT_EQ(Sub->Close(Sub), EFI_SUCCESS);
}

// A name that is there in another case is that entry, as on FAT, also when the mode may create:
// no second file appears beside it. One that is not there in any case is created as given.
TEST_F(VolumeTest, CreateFindsAnEntryOfAnotherCaseBeforeMakingOne) {
  EFI_FILE_PROTOCOL *File = nullptr;
  ASSERT_EQ(Open(Root, u"A.TXT", Create, &File), EFI_SUCCESS);
  EXPECT_EQ(ReadAll(File), "alpha");
  EXPECT_EQ(File->Close(File), EFI_SUCCESS);
  // The two parts of the name behave differently: SUB matches the existing sub, while New.Txt
  // matches nothing and keeps its spelling.
  ASSERT_EQ(Open(Root, u"SUB\\New.Txt", Create, &File), EFI_SUCCESS);
  EXPECT_EQ(File->Close(File), EFI_SUCCESS);
  // The complete content of the volume, so a stray A.TXT or a second SUB directory with a file in
  // it would break the comparison.
  const std::map<std::string, std::string> Expected = {{"a.txt", "alpha"}, {"sub/b.txt", "beta"}, {"sub/New.Txt", ""}};
  EXPECT_EQ(support::FilesUnder(Dir.Path()), Expected);
}

TEST_F(VolumeTest, WritesGoToTheHostFileAtThePosition) {
  EFI_FILE_PROTOCOL *File = nullptr;
  ASSERT_EQ(Open(Root, u"a.txt", ReadWrite, &File), EFI_SUCCESS);
  // Four bytes with the terminator; the sizes passed to Write leave it out.
  char Text[] = "ALP";
  UINTN Size = 3;
  EXPECT_EQ(File->Write(File, &Size, Text), EFI_SUCCESS);
  EXPECT_EQ(Size, 3u);
  // All ones is the protocol's way to ask for the end of the file. The first write turned alpha
  // into ALPha and left the position at 3; this moves it to 5, and two more bytes bring it to 7.
  EXPECT_EQ(File->SetPosition(File, ~(UINT64)0), EFI_SUCCESS);
  Size = 2;
  EXPECT_EQ(File->Write(File, &Size, Text), EFI_SUCCESS);
  UINT64 Position = 0;
  EXPECT_EQ(File->GetPosition(File, &Position), EFI_SUCCESS);
  EXPECT_EQ(Position, 7u);
  EXPECT_EQ(File->Close(File), EFI_SUCCESS);
  EXPECT_EQ(Dir.Read("a.txt"), "ALPhaAL");

  ASSERT_EQ(Open(Root, u"a.txt", Read, &File), EFI_SUCCESS);
  Size = 1;
  EXPECT_EQ(File->Write(File, &Size, Text), EFI_ACCESS_DENIED) << "opened for reading only";
  // Moving past the end is accepted; it is the read from there that fails. At exactly the end, a
  // read would be a different case.
  EXPECT_EQ(File->SetPosition(File, 100), EFI_SUCCESS);
  char Buffer[4];
  Size = sizeof Buffer;
  EXPECT_EQ(File->Read(File, &Size, Buffer), EFI_DEVICE_ERROR) << "reading past the end of file";
  EXPECT_EQ(File->Close(File), EFI_SUCCESS);
  EXPECT_EQ(Dir.Read("a.txt"), "ALPhaAL");
}

TEST_F(VolumeTest, DeleteRemovesTheFileAndAlwaysClosesTheHandle) {
  EFI_FILE_PROTOCOL *File = nullptr;
  ASSERT_EQ(Open(Root, u"a.txt", ReadWrite, &File), EFI_SUCCESS);
  EXPECT_EQ(File->Delete(File), EFI_SUCCESS);
  EXPECT_FALSE(std::filesystem::exists(Dir.Path() / "a.txt"));
  // Just the root is left, so Delete has closed the handle.
  EXPECT_EQ(Fw.OpenFileHandles(), 1u);
  // The call goes through the dead handle itself, so the simulator has to keep its memory readable
  // after the delete. It is refused and counted as a stale call.
  EXPECT_EQ(File->Close(File), EFI_INVALID_PARAMETER) << "the handle died with the file";
  EXPECT_EQ(Fw.Counters(u"fs0").StaleCalls, 1u);
  // The stale call was made on purpose; without this, TearDown would report it as a problem.
  Fw.ForgiveCountedFaults();

  ASSERT_EQ(Open(Root, u"sub", ReadWrite, &File), EFI_SUCCESS);
  // The warning does not spare the handle: it is closed as after a successful delete, and closing
  // it again would be another stale call.
  EXPECT_EQ(File->Delete(File), EFI_WARN_DELETE_FAILURE) << "a directory that is not empty";
  EXPECT_TRUE(std::filesystem::exists(Dir.Path() / "sub" / "b.txt"));
  EXPECT_EQ(Fw.OpenFileHandles(), 1u);
}

TEST(VolumeFaults, FailTheCallTheyNameFromWhenTheyAreSet) {
  enum Op { OpenOp, WriteOp, DeleteOp, CloseOp };
  struct Row {
    int Line;
    Op Which;
    // Which call of that kind fails, counted from 1 after the fault is set. The last row gives 0
    // and relies on ReadOnly instead.
    size_t Number;
    bool ReadOnly;
    std::vector<EFI_STATUS> Expected; // of three calls of that kind
    std::string ContentAfter;         // of "f.txt", "-" when it is gone
  } Rows[] = {
      {__LINE__, OpenOp, 2, false, {EFI_SUCCESS, EFI_VOLUME_FULL, EFI_SUCCESS}, "x"},
      {__LINE__, WriteOp, 1, false, {EFI_VOLUME_FULL, EFI_SUCCESS, EFI_SUCCESS}, "y"},
      {__LINE__, DeleteOp, 1, false, {EFI_WARN_DELETE_FAILURE, EFI_SUCCESS, EFI_SUCCESS}, "-"},
      {__LINE__, CloseOp, 3, false, {EFI_SUCCESS, EFI_SUCCESS, EFI_VOLUME_FULL}, "x"},
      {__LINE__, OpenOp, 0, true, {EFI_WRITE_PROTECTED, EFI_WRITE_PROTECTED, EFI_WRITE_PROTECTED}, "x"},
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << R.Line);
    // New for each row, so neither call counts nor faults carry over.
    sim::Firmware Fw;
    TempDir Dir;
    Dir.Write("f.txt", "x");
    // Mounted as FS0: and looked up below as fs0; case and the colon make no difference to the map
    // name.
    Fw.AddVolume(u"FS0:", Dir.Path());
    VOID *Interface = nullptr;
    ASSERT_EQ(Fw.SystemTable()->BootServices->HandleProtocol(Fw.VolumeHandle(u"fs0"),
                                                             &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &Interface),
              EFI_SUCCESS);
    auto *Fs = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(Interface);
    EFI_FILE_PROTOCOL *Root = nullptr;
    ASSERT_EQ(Fs->OpenVolume(Fs, &Root), EFI_SUCCESS);
    CHAR16 *Name = const_cast<CHAR16 *>(u"f.txt");

    // One call of the row's kind on f.txt; the handle it needs is opened and closed around it.
    const auto Call = [&]() -> EFI_STATUS {
      EFI_FILE_PROTOCOL *File = nullptr;
      // Delete rows may create, because a successful delete takes f.txt away. The first call fails
      // and leaves the file, the second removes it, and the third needs it made anew before it can
      // delete it.
      const EFI_STATUS Opened = Root->Open(Root, &File, Name, R.Which == DeleteOp ? Create : ReadWrite, 0);
      // For an open row the open itself is the result, and the handle is closed merely to tidy up.
      // In other rows a failed open ends the call here, as there is no handle to go on with.
      if (R.Which == OpenOp || EFI_ERROR(Opened)) {
        if (File) {
          File->Close(File);
        }
        return Opened;
      }
      if (R.Which == DeleteOp) {
        return File->Delete(File);
      }
      if (R.Which == CloseOp) {
        return File->Close(File);
      }
      char Byte = 'y';
      UINTN Size = 1;
      const EFI_STATUS Written = File->Write(File, &Size, &Byte);
      // A failed write has to report that no bytes were written, not leave the requested size
      // standing.
      EXPECT_EQ(Size, EFI_ERROR(Written) ? 0u : 1u);
      File->Close(File);
      return Written;
    };
    EFI_FILE_PROTOCOL *Warmup = nullptr; // calls before the fault is set do not count
    // Opened for reading and closed once. If these calls counted, the open row would fail on its
    // first call instead of its second, and the close row on its second instead of its third.
    ASSERT_EQ(Root->Open(Root, &Warmup, Name, Read, 0), EFI_SUCCESS);
    ASSERT_EQ(Warmup->Close(Warmup), EFI_SUCCESS);

    sim::FileFaults &Faults = Fw.Faults(u"fs0");
    // The status for failing opens, writes and closes. A failing delete gives the delete warning
    // whatever is set here, and ReadOnly gives write protected.
    Faults.Status = EFI_VOLUME_FULL;
    Faults.ReadOnly = R.ReadOnly;
    switch (R.Which) {
      case OpenOp:
        Faults.FailOpenNumber = R.Number;
        break;
      case WriteOp:
        Faults.FailWriteNumber = R.Number;
        break;
      case DeleteOp:
        Faults.FailDeleteNumber = R.Number;
        break;
      case CloseOp:
        Faults.FailCloseNumber = R.Number;
        break;
    }
    for (size_t I = 0; I < R.Expected.size(); ++I) {
      EXPECT_EQ(Call(), R.Expected[I]) << "call " << I + 1;
    }

    // In the close row this is the fourth close since the fault was set, and the fault was for the
    // third, so it succeeds.
    EXPECT_EQ(Root->Close(Root), EFI_SUCCESS);
    EXPECT_EQ(Fw.OpenFileHandles(), 0u) << "failed deletes and closes still close";
    // Read gives no value for a missing file, which becomes "-". In the write row the first call
    // leaves x, and the later ones each write y at position 0 of a new handle, so the file stays
    // one byte long.
    EXPECT_EQ(Dir.Read("f.txt").value_or("-"), R.ContentAfter);
  }
}

} // namespace
