// Tests of file access by shell path and device path, against a scripted volume and the
// simulator's host-directory volumes.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Library/FileIO.h"
#include "Library/Init.h"
#include "tests/Library/CheckReports.h"
#include "tests/support/Fixture.h"

namespace {

// Exercises the library's file opening, writing, deleting and closing by table, each row giving an
// input, the expected status and the state left behind. Device path opens run against an in-memory
// volume whose log shows the exact order of opens and closes, while shell path opens and the
// handle operations run against a temporary host directory mounted as fs0:. Both fixtures build on
// one base that starts the library and gives it the simulator's shell. Within a test the rows
// share one volume, so each row resets the settings it depends on and closes what it opened before
// the next begins.
constexpr char FileIOFile[] = "Library/FileIO.cpp";
constexpr UINT64 READ = EFI_FILE_MODE_READ;
constexpr UINT64 READ_WRITE = EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE;
constexpr UINT64 CREATE = EFI_FILE_MODE_CREATE | EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE;
// A non-null marker put in the output handle before a call, so a test can tell "left alone" from
// "set to null". It points at nothing and must not be dereferenced.
EFI_FILE_PROTOCOL *const UNTOUCHED = (EFI_FILE_PROTOCOL *)(uintptr_t)0x5A5A5A50;

using Bytes = std::vector<UINT8>;

// ---- A scripted volume: it logs every Open and Close, and opens or refuses names as told ----

class ScriptedVolume;

// Volume is a plain back pointer. Name is the name passed to the Open that made the file, without
// its parent directories, or "root" for the root directory.
struct ScriptedFile {
  EFI_FILE_PROTOCOL Protocol; // first, so a protocol pointer is a file pointer
  ScriptedVolume *Volume;
  std::string Name;
};

// The firmware callbacks are static and receive nothing but the protocol pointer, so they recover
// their object by casting it. That works because each protocol structure is the first member of
// its object; moving it would break the casts.
class ScriptedVolume {
public:
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL FileSystem; // first, so the interface pointer is the volume
  std::set<std::string> Existing;             // open without the create bit
  // Checked before Existing and before the create bit, so a name listed here fails in either mode.
  std::set<std::string> Refused;              // neither open nor create
  bool RefuseVolume = false;
  std::vector<std::string> Log;
  // Raised by NewFile and lowered by Close. It is unsigned, so one Close too many wraps to a huge
  // number and fails the comparison with 0 or 1.
  size_t OpenNow = 0;

  ScriptedVolume() { FileSystem = {EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION, OpenVolume}; }

  // Only Open and Close are filled in; the other function pointers stay null, so code under test
  // that calls Read or Write through such a handle would crash.
  EFI_FILE_PROTOCOL *NewFile(const std::string &Name) {
    auto File = std::make_unique<ScriptedFile>();
    File->Protocol = {};
    File->Protocol.Revision = EFI_FILE_PROTOCOL_REVISION;
    File->Protocol.Open = Open;
    File->Protocol.Close = Close;
    File->Volume = this;
    File->Name = Name;
    // Files are held through unique_ptr so that growing the vector does not move them; handles
    // already given out keep their address.
    Files.push_back(std::move(File));
    ++OpenNow;
    return &Files.back()->Protocol;
  }
  // Handle must be null or come from NewFile, since anything else is read as a ScriptedFile. Null
  // gives the empty name that the tables use for "no handle".
  static std::string NameOf(EFI_FILE_PROTOCOL *Handle) { return Handle ? ((ScriptedFile *)Handle)->Name : ""; }

private:
  static EFI_STATUS EFIAPI OpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root) {
    auto *Volume = (ScriptedVolume *)This;
    // Fails before a root file exists, so neither the log nor OpenNow changes. The table expects
    // EFI_UNSUPPORTED for this case, not the status returned here.
    if (Volume->RefuseVolume) {
      return EFI_MEDIA_CHANGED;
    }
    *Root = Volume->NewFile("root");
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Open(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle, CHAR16 *FileName, UINT64 Mode,
                                UINT64 Attributes) {
    auto *File = (ScriptedFile *)This;
    ScriptedVolume *Volume = File->Volume;
    std::string Name;
    // Reads until the NUL with no other bound, which is why a name without a terminator must not
    // get here. Dropping the high byte is enough for the plain ASCII names used.
    for (const CHAR16 *C = FileName; *C; ++C) {
      Name += (char)*C;
    }
    char Entry[120];
    // An entry holds the parent's name, the requested name, then mode and attributes in hex:
    // opening "a" from the root for read and write with no attributes gives "open root/a 3 0".
    snprintf(Entry, sizeof(Entry), "open %s/%s %llX %llX", File->Name.c_str(), Name.c_str(), (unsigned long long)Mode,
             (unsigned long long)Attributes);
    // Logged before the outcome is decided, so failed attempts show up in the expected logs too.
    Volume->Log.push_back(Entry);
    if (Volume->Refused.count(Name)) {
      return EFI_ACCESS_DENIED;
    }
    // A missing name opens only with the create bit. On this and the refusal above, NewHandle is
    // not written.
    if (!Volume->Existing.count(Name) && !(Mode & EFI_FILE_MODE_CREATE)) {
      return EFI_NOT_FOUND;
    }
    *NewHandle = Volume->NewFile(Name);
    return EFI_SUCCESS;
  }
  // Closing only logs and counts. The file object stays in Files, so its memory remains valid
  // until the volume is destroyed.
  static EFI_STATUS EFIAPI Close(EFI_FILE_PROTOCOL *This) {
    auto *File = (ScriptedFile *)This;
    File->Volume->Log.push_back("close " + File->Name);
    --File->Volume->OpenNow;
    return EFI_SUCCESS;
  }

  std::vector<std::unique_ptr<ScriptedFile>> Files;
};

// Device path pieces.
Bytes Node(UINT8 Type, UINT8 SubType, const Bytes &Data) {
  Bytes All = {Type, SubType, (UINT8)(4 + Data.size()), (UINT8)((4 + Data.size()) >> 8)};
  All.insert(All.end(), Data.begin(), Data.end());
  return All;
}
// Widens each character to two little-endian bytes and includes the terminating NUL in the node's
// length.
Bytes FileNode(const std::string &Name) {
  Bytes Data;
  for (char C : Name) {
    Data.insert(Data.end(), {(UINT8)C, 0});
  }
  Data.insert(Data.end(), {0, 0});
  return Node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, Data);
}
// The tag fills the whole 16-byte GUID, making a node of 20 bytes. Two such nodes match only when
// their tags do.
Bytes VendorNode(UINT8 Tag) { return Node(HARDWARE_DEVICE_PATH, HW_VENDOR_DP, Bytes(16, Tag)); }
const Bytes END = {0x7F, 0xFF, 4, 0};
Bytes Cat(std::initializer_list<Bytes> Parts) {
  Bytes All;
  for (const auto &Part : Parts) {
    All.insert(All.end(), Part.begin(), Part.end());
  }
  return All;
}

class FileIOTest : public SimTest {
protected:
  void SetUp() override {
    SimTest::SetUp();
    Fw.InstallCheckReporter();
    StartLibrary();
    LibShellServices = Fw.ShellServices();
  }
};

// ---- OpenFileByDevicePath -------------------------------------------------------------------

class DevicePathOpenTest : public FileIOTest {
protected:
  // One handle carries both the device path and the file system, which is what lets a path
  // starting with the 0xC4 node lead to Volume. Both are registered by address, so they are
  // members rather than locals.
  void SetUp() override {
    FileIOTest::SetUp();
    VolumePath = Cat({VendorNode(0xC4), END});
    EFI_HANDLE Handle = Fw.NewHandle();
    Fw.InstallProtocol(Handle, EFI_DEVICE_PATH_PROTOCOL_GUID, VolumePath.data());
    Fw.InstallProtocol(Handle, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &Volume.FileSystem);
    VolumeHandle = Handle;
  }
  Bytes VolumePath;
  ScriptedVolume Volume;
  EFI_HANDLE VolumeHandle = nullptr;
};

struct DevicePathRow {
  int Line;
  Bytes Rest; // the nodes after the volume's, end node included
  std::set<std::string> Existing, Refused;
  UINT64 Mode, Attributes;
  // Which allocation fails, counted from just before the call under test.
  size_t FailAllocation; // 0: none
  bool RefuseVolume;
  EFI_STATUS Expected;
  std::string Handle; // name of the handle returned, "" for null
  std::vector<std::string> Log;
};

TEST_F(DevicePathOpenTest, OpenFileByDevicePath) {
  {
    // All three null arguments are reported in one call, in parameter order, so the checks do not
    // stop at the first failure.
    const size_t Mark = Fw.FailedChecks().size();
    EXPECT_EQ(OpenFileByDevicePath(nullptr, nullptr, nullptr, READ, 0), EFI_INVALID_PARAMETER);
    EXPECT_EQ(ChecksSince(Fw, Mark, FileIOFile),
              (Expressions{"FilePath != ((void *) 0)", "DeviceHandle != ((void *) 0)", "FileHandle != ((void *) 0)"}));
  }
  // A well-formed length around the text "ab" with no NUL. Handing this name to Open would make
  // the scripted volume read on into the end node and beyond.
  const Bytes Unterminated = Node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, {'a', 0, 'b', 0});
  const std::vector<DevicePathRow> Rows = {
      // Only the volume: its root directory.
      {__LINE__, END, {}, {}, READ, 0, 0, false, EFI_SUCCESS, "root", {}},
      // An existing file opens without the create bit and without attributes...
      {__LINE__,
       Cat({FileNode("a"), END}),
       {"a"},
       {},
       CREATE,
       0x20,
       0,
       false,
       EFI_SUCCESS,
       "a",
       {"open root/a 3 0", "close root"}},
      // ... a missing one is created by a second Open with the full mode and the attributes.
      {__LINE__,
       Cat({FileNode("a"), END}),
       {},
       {},
       CREATE,
       0x20,
       0,
       false,
       EFI_SUCCESS,
       "a",
       {"open root/a 3 0", "open root/a 8000000000000003 20", "close root"}},
      {__LINE__,
       Cat({FileNode("a"), END}),
       {},
       {},
       READ_WRITE,
       0x20,
       0,
       false,
       EFI_NOT_FOUND,
       "",
       {"open root/a 3 0", "close root"}},
      // Each level opens from the one before, which is then closed.
      {__LINE__,
       Cat({FileNode("dir"), FileNode("f"), END}),
       {"dir", "f"},
       {},
       READ,
       0,
       0,
       false,
       EFI_SUCCESS,
       "f",
       {"open root/dir 1 0", "close root", "open dir/f 1 0", "close dir"}},
      // Any other node kind: what is open is closed, EFI_UNSUPPORTED.
      {__LINE__, Cat({VendorNode(1), END}), {}, {}, READ, 0, 0, false, EFI_UNSUPPORTED, "", {"close root"}},
      {__LINE__,
       Cat({FileNode("dir"), VendorNode(1), FileNode("f"), END}),
       {"dir", "f"},
       {},
       READ,
       0,
       0,
       false,
       EFI_UNSUPPORTED,
       "",
       {"open root/dir 1 0", "close root", "close dir"}},
      // A level that fails: its status, unless a node of another kind follows.
      {__LINE__,
       Cat({FileNode("a"), FileNode("b"), END}),
       {},
       {"a"},
       CREATE,
       0,
       0,
       false,
       EFI_ACCESS_DENIED,
       "",
       {"open root/a 3 0", "open root/a 8000000000000003 0", "close root"}},
      {__LINE__,
       Cat({FileNode("a"), VendorNode(1), END}),
       {},
       {"a"},
       READ,
       0,
       0,
       false,
       EFI_UNSUPPORTED,
       "",
       {"open root/a 1 0", "close root"}},
      // Malformed nodes: a name without its NUL is never handed to Open; a node shorter than
      // its header ends the path.
      {__LINE__, Cat({Unterminated, END}), {}, {}, READ, 0, 0, false, EFI_UNSUPPORTED, "", {"close root"}},
      {__LINE__,
       Cat({FileNode("a"), {0x04, 0x04, 0, 0}}),
       {"a"},
       {},
       READ,
       0,
       0,
       false,
       EFI_SUCCESS,
       "a",
       {"open root/a 1 0", "close root"}},
      // No root directory; no pool for the copy of the path.
      {__LINE__, Cat({FileNode("a"), END}), {"a"}, {}, READ, 0, 0, true, EFI_UNSUPPORTED, "", {}},
      {__LINE__, Cat({FileNode("a"), END}), {"a"}, {}, READ, 0, 1, false, EFI_OUT_OF_RESOURCES, "", {"close root"}},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    // The same volume serves all rows, so its script and log are replaced here. OpenNow is not
    // reset; it returns to zero because the returned handle is closed at the end of the row.
    Volume.Existing = Row.Existing;
    Volume.Refused = Row.Refused;
    Volume.RefuseVolume = Row.RefuseVolume;
    Volume.Log.clear();
    const Bytes Full = Cat({VendorNode(0xC4), Row.Rest});
    auto *Path = (EFI_DEVICE_PATH_PROTOCOL *)Fw.PlaceBelow4G(Full.data(), Full.size());
    // The function advances the pointer it is given, so Path keeps the start for the comparison
    // below.
    EFI_DEVICE_PATH_PROTOCOL *Cursor = Path;
    EFI_HANDLE Device = nullptr;
    EFI_FILE_PROTOCOL *Handle = UNTOUCHED;
    if (Row.FailAllocation != 0) {
      Fw.FailAllocationNumber(Row.FailAllocation);
    }

    EXPECT_EQ(OpenFileByDevicePath(&Cursor, &Device, &Handle, Row.Mode, Row.Attributes), Row.Expected);
    // Holds for the failing rows as well: the device is reported once found, even if its root
    // directory cannot be opened.
    EXPECT_EQ(Device, VolumeHandle);
    // 20 is the volume's one vendor node, 4 header bytes plus 16 of GUID. The cursor stops there
    // however many file nodes are opened after it.
    EXPECT_EQ((UINT8 *)Cursor, (UINT8 *)Path + 20) << "moved past the volume's nodes";
    // Failing rows expect a null handle here, not the marker, so the function must have cleared
    // it.
    EXPECT_EQ(ScriptedVolume::NameOf(Handle), Row.Handle);
    EXPECT_EQ(Volume.Log, Row.Log);
    EXPECT_EQ(Volume.OpenNow, Row.Handle.empty() ? 0u : 1u) << "exactly the returned handle stays open";
    // The log was compared above, so the entry this close adds does no harm.
    if (Handle != nullptr) {
      Handle->Close(Handle);
    }
    Fw.StopFailingAllocations();
  }

  // No device on the path carries a file system: the locate's status, the handle untouched.
  const Bytes Elsewhere = Cat({VendorNode(0x11), FileNode("a"), END});
  // The 0x11 tag matches no installed device path. Unlike the failures in the table, this one
  // leaves the output handle as it was.
  EFI_DEVICE_PATH_PROTOCOL *Cursor = (EFI_DEVICE_PATH_PROTOCOL *)Fw.PlaceBelow4G(Elsewhere.data(), Elsewhere.size());
  EFI_HANDLE Device = nullptr;
  EFI_FILE_PROTOCOL *Handle = UNTOUCHED;
  EXPECT_EQ(OpenFileByDevicePath(&Cursor, &Device, &Handle, READ, 0), EFI_NOT_FOUND);
  EXPECT_EQ(Handle, UNTOUCHED);
}

// ---- OpenFileByShellPath and the handle operations, on a host directory served as fs0: ----

class ShellPathTest : public FileIOTest {
protected:
  void SetUp() override {
    FileIOTest::SetUp();
    // The process id keeps test processes running at the same time out of each other's directory;
    // the removal below clears anything left under a reused id.
    Root = std::filesystem::temp_directory_path() / ("boardid-fileio-" + std::to_string(::getpid()));
    std::filesystem::remove_all(Root);
    std::filesystem::create_directories(Root / "dir");
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // volume is added.
    std::ofstream(Root / "dir" / "f.txt") << "old";
    Fw.AddVolume(u"fs0:", Root);
  }
  void TearDown() override {
    FileIOTest::TearDown();
    std::filesystem::remove_all(Root);
  }
  // Tells a missing file (nothing) from an empty one (""), a difference the handle table relies
  // on. Copying an empty file sets the output stream's fail bit, but its text is still the empty
  // string.
  std::optional<std::string> HostFile(const std::string &Name) const {
    std::ifstream In(Root / Name, std::ios::binary);
    if (!In) {
      return std::nullopt;
    }
    std::ostringstream Text;
    Text << In.rdbuf();
    return Text.str();
  }
  std::filesystem::path Root;
};

struct ShellPathRow {
  int Line;
  const CHAR16 *Name;
  UINT64 Mode;
  bool SplitNodes;
  EFI_STATUS Expected;
  bool Opened;
  // For dir/f.txt, which SetUp already made, this shows only that the file is still there.
  const char *Created; // a host file that must exist afterwards, or null
};

TEST_F(ShellPathTest, OpenFileByShellPath) {
  {
    const size_t Mark = Fw.FailedChecks().size();
    EXPECT_EQ(OpenFileByShellPath(nullptr, nullptr, READ, 0), EFI_INVALID_PARAMETER);
    EXPECT_EQ(ChecksSince(Fw, Mark, FileIOFile),
              (Expressions{"FileName != ((void *) 0)", "FileHandle != ((void *) 0)"}));
  }
  const std::vector<ShellPathRow> Rows = {
      {__LINE__, u"fs9:\\a.txt", CREATE, false, EFI_DEVICE_ERROR, false, nullptr},
      {__LINE__, u"fs0:", READ, false, EFI_SUCCESS, true, nullptr},
      {__LINE__, u"fs0:\\new.txt", CREATE, false, EFI_SUCCESS, true, "new.txt"},
      {__LINE__, u"fs0:\\missing.txt", READ_WRITE, false, EFI_NOT_FOUND, false, nullptr},
      {__LINE__, u"fs0:\\dir\\f.txt", READ_WRITE, false, EFI_SUCCESS, true, "dir/f.txt"},
      {__LINE__, u"fs0:\\dir\\g.txt", CREATE, true, EFI_SUCCESS, true, "dir/g.txt"},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    // Set for every row, so one row's choice does not carry over to the next.
    Fw.SetSplitFilePathNodes(Row.SplitNodes);
    EFI_FILE_PROTOCOL *Handle = UNTOUCHED;
    EXPECT_EQ(OpenFileByShellPath(Row.Name, &Handle, Row.Mode, 0), Row.Expected);
    // No volume is mapped as fs9:, and that failure leaves the handle untouched. A file missing on
    // a known volume gives a null handle instead.
    if (Row.Expected == EFI_DEVICE_ERROR) {
      EXPECT_EQ(Handle, UNTOUCHED);
    } else {
      EXPECT_EQ(Handle != nullptr, Row.Opened);
    }
    // Counts every handle open in the simulator, so a root or intermediate directory left open on
    // the way to the file would show up here.
    EXPECT_EQ(Fw.OpenFileHandles(), Row.Opened ? 1u : 0u);
    if (Row.Created != nullptr) {
      EXPECT_TRUE(std::filesystem::exists(Root / Row.Created));
    }
    if (Row.Opened) {
      EXPECT_EQ(CloseFileHandle(Handle), EFI_SUCCESS);
    }
  }
}

enum class Operation { Write, Delete, Close };

struct HandleRow {
  int Line;
  Operation What;
  bool Fail;
  EFI_STATUS Expected;
  // An empty string means the file exists with no content, as it does right after being created.
  std::optional<std::string> After; // the file afterwards, or nothing when it is gone
};

// The three operations hand back the firmware's status; Delete also closes the handle, even
// when it cannot remove the file.
TEST_F(ShellPathTest, FileHandleOperations) {
  {
    // Each of the three calls returns the error, yet together they leave a single recorded check.
    const size_t Mark = Fw.FailedChecks().size();
    UINTN Size = 1;
    EXPECT_EQ(DeleteFileHandle(nullptr), EFI_INVALID_PARAMETER);
    EXPECT_EQ(WriteFileHandle(nullptr, &Size, (VOID *)"x"), EFI_INVALID_PARAMETER);
    EXPECT_EQ(CloseFileHandle(nullptr), EFI_INVALID_PARAMETER);
    EXPECT_EQ(ChecksSince(Fw, Mark, FileIOFile), Expressions{"FileHandle != ((void *) 0)"});
  }
  const std::vector<HandleRow> Rows = {
      {__LINE__, Operation::Write, false, EFI_SUCCESS, "abc"},
      {__LINE__, Operation::Write, true, EFI_VOLUME_FULL, ""},
      {__LINE__, Operation::Delete, false, EFI_SUCCESS, std::nullopt},
      {__LINE__, Operation::Delete, true, EFI_WARN_DELETE_FAILURE, ""},
      {__LINE__, Operation::Close, false, EFI_SUCCESS, ""},
      {__LINE__, Operation::Close, true, EFI_VOLUME_FULL, ""},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    // Starts each row without the file, so the open below creates an empty one even after a row
    // whose delete failed.
    std::filesystem::remove(Root / "t.txt");
    // Clears the previous row's fault before the open, which must succeed for the row to mean
    // anything.
    Fw.Faults(u"fs0:") = sim::FileFaults{};
    EFI_FILE_PROTOCOL *Handle = nullptr;
    ASSERT_EQ(OpenFileByShellPath(u"fs0:\\t.txt", &Handle, CREATE, 0), EFI_SUCCESS);
    Fw.Faults(u"fs0:").Status = EFI_VOLUME_FULL;
    // Picks the counter for the operation under test; 1 makes the first such operation fail and 0
    // none. A failed delete is still expected to return EFI_WARN_DELETE_FAILURE, not the
    // EFI_VOLUME_FULL set above.
    size_t *FailNumber = Row.What == Operation::Write    ? &Fw.Faults(u"fs0:").FailWriteNumber
                         : Row.What == Operation::Delete ? &Fw.Faults(u"fs0:").FailDeleteNumber
                                                         : &Fw.Faults(u"fs0:").FailCloseNumber;
    *FailNumber = Row.Fail ? 1 : 0;

    UINTN Size = 3;
    switch (Row.What) {
      case Operation::Write:
        EXPECT_EQ(WriteFileHandle(Handle, &Size, (VOID *)"abc"), Row.Expected);
        // Write leaves the handle open, so it is closed here to satisfy the count below. The other
        // two operations give up the handle themselves, and a second close would use a dead one.
        CloseFileHandle(Handle);
        break;
      case Operation::Delete:
        EXPECT_EQ(DeleteFileHandle(Handle), Row.Expected);
        break;
      case Operation::Close:
        EXPECT_EQ(CloseFileHandle(Handle), Row.Expected);
        break;
    }
    // Zero even in the rows where delete or close reports a problem: the handle is gone whatever
    // the status.
    EXPECT_EQ(Fw.OpenFileHandles(), 0u);
    EXPECT_EQ(HostFile("t.txt"), Row.After);
  }
}

} // namespace
