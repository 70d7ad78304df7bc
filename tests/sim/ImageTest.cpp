// Simulated image loading: LoadImage of image files, StartImage and Exit nested, UnloadImage.
#include <gtest/gtest.h>

#include <cstring>

#include "sim/Sim.h"
#include "tests/support/Fixture.h"
#include "tests/sim/Helpers.h"

namespace {

// Exercises the simulated firmware's image services on a temporary directory mounted as fs0. Entry
// points defined here are registered under file names, device paths are put together from the
// volume's own nodes and file path nodes, and the boot services then load, start, exit and unload
// the results. An entry point receives only its handle and the system table, so plans and
// observations travel through globals that are set before a run and read after it. In the nested
// case control goes from RunImage to ParentEntry, through StartImage to ChildEntry, and back by
// return or by Exit. Teardown ends a test with the shared problem check.
bool ChildRan;

// Leaves a mark when it runs, so the load test can tell that loading alone does not call the entry
// point.
EFI_STATUS EFIAPI Quiet(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  ChildRan = true;
  return EFI_SUCCESS;
}

class ImageTest : public testing::Test {
protected:
  // The tests of the simulator end like every other: nothing left behind, no fault unaccounted for.
  void TearDown() override { ExpectNoProblems(Fw); }
  sim::Firmware Fw;
  TempDir Dir0;
  // Initialised from Fw, so it must stay declared after it: members are built in declaration
  // order.
  EFI_BOOT_SERVICES *Bs = Fw.SystemTable()->BootServices;

  void SetUp() override {
    Fw.AddVolume(u"fs0", Dir0.Path());
    // The flag is a global and outlives the fixture, so a mark from an earlier test has to be
    // wiped here.
    ChildRan = false;
  }

  std::vector<UINT8> VolumePath() { return VolumePathOf(Fw, u"fs0"); }

  // The volume's nodes, one file path node for each text, the end node.
  std::vector<UINT8> FilePath(const std::vector<std::u16string> &Texts) {
    // Each text becomes a node of its own: {"\\sub", "Tool.efi"} gives two file path nodes, and an
    // empty list leaves just the volume's nodes and the end node.
    std::vector<std::vector<UINT8>> Parts = {VolumePath()};
    for (const auto &Text : Texts) {
      Parts.push_back(FileNode(Text));
    }
    Parts.push_back(EndNode());
    return Join(Parts);
  }

  // Path is taken by value to get bytes that can be passed as a non-const device path. That copy
  // is gone on return, so whatever a test reads from the image later must not lie in it. A null
  // Parent stands for the firmware's own image handle.
  EFI_STATUS Load(std::vector<UINT8> Path, EFI_HANDLE &Child, EFI_HANDLE Parent = nullptr) {
    return Bs->LoadImage(FALSE, Parent ? Parent : Fw.ImageHandle(),
                         reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path.data()), nullptr, 0, &Child);
  }

  // Only EFI_INVALID_PARAMETER counts as a vanished handle. A live handle that lacks the protocol
  // answers with another status and so still exists.
  bool HandleExists(EFI_HANDLE Handle) {
    VOID *Interface = nullptr;
    return Bs->HandleProtocol(Handle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &Interface) != EFI_INVALID_PARAMETER;
  }
};

TEST_F(ImageTest, LoadImageMakesAnImageOfARegisteredFileOnly) {
  Fw.RegisterImage(u"fs0:", u"\\App.efi", Quiet);
  Fw.RegisterImage(u"fs0:", u"\\sub\\Tool.efi", Quiet);
  Fw.RegisterImage(u"fs0:", u"\\Driver.efi", Quiet, EfiBootServicesCode);
  Dir0.Write("Notes.txt", "MZ but not registered");
  // A well-formed node of 4 + 16 bytes that belongs to no volume: the file name behind it is
  // registered, yet the load must end in EFI_NOT_FOUND.
  const std::vector<UINT8> Vendor = Node(HARDWARE_DEVICE_PATH, HW_VENDOR_DP, std::vector<UINT8>(16, 0x77));
  struct Row {
    int Line;
    std::vector<UINT8> Path;
    EFI_STATUS Expected;
    EFI_MEMORY_TYPE Code = EfiMaxMemoryType, Data = EfiMaxMemoryType;
  } Rows[] = {
      {__LINE__, FilePath({u"\\App.efi"}), EFI_SUCCESS, EfiLoaderCode, EfiLoaderData},
      {__LINE__, FilePath({u"\\APP.EFI"}), EFI_SUCCESS, EfiLoaderCode, EfiLoaderData}, // FAT names ignore case
      {__LINE__, FilePath({u"\\sub", u"Tool.efi"}), EFI_SUCCESS, EfiLoaderCode, EfiLoaderData},
      {__LINE__, FilePath({u"\\sub\\..\\App.efi"}), EFI_SUCCESS, EfiLoaderCode, EfiLoaderData},
      {__LINE__, FilePath({u"\\Driver.efi"}), EFI_SUCCESS, EfiBootServicesCode, EfiBootServicesData},
      {__LINE__, FilePath({u"\\Missing.efi"}), EFI_NOT_FOUND},
      {__LINE__, FilePath({u"\\Notes.txt"}), EFI_LOAD_ERROR},
      {__LINE__, FilePath({u"\\sub"}), EFI_LOAD_ERROR},
      {__LINE__, FilePath({}), EFI_NOT_FOUND},
      {__LINE__, Join({Vendor, FileNode(u"\\App.efi"), EndNode()}), EFI_NOT_FOUND},
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << R.Line);
    EFI_HANDLE Child = nullptr;
    ASSERT_EQ(Load(R.Path, Child), R.Expected);
    // A refused load must not leave a half-made image behind, and there is no child handle to look
    // at.
    if (R.Expected != EFI_SUCCESS) {
      EXPECT_EQ(Fw.LoadedImages(), 0u);
      continue;
    }
    EFI_LOADED_IMAGE_PROTOCOL *Info = nullptr;
    ASSERT_EQ(Bs->HandleProtocol(Child, &EFI_LOADED_IMAGE_PROTOCOL_GUID, (VOID **)&Info), EFI_SUCCESS);
    EXPECT_EQ(Info->ParentHandle, Fw.ImageHandle());
    EXPECT_EQ(Info->SystemTable, Fw.SystemTable());
    EXPECT_EQ(Info->DeviceHandle, Fw.VolumeHandle(u"fs0"));
    // The image's own path is the requested one with the volume's nodes cut off the front. The
    // comparison is byte for byte, so "\\APP.EFI" has to come back in the case it was asked for.
    EXPECT_EQ(Join(Nodes(Info->FilePath)),
              std::vector<UINT8>(R.Path.begin() + (ptrdiff_t)VolumePath().size(), R.Path.end()));
    EXPECT_EQ(Info->ImageCodeType, R.Code);
    EXPECT_EQ(Info->ImageDataType, R.Data);
    EXPECT_EQ(Fw.LoadedImages(), 1u);

    // Never started: UnloadImage frees it, and the handle goes with its last protocol.
    EXPECT_EQ(Bs->UnloadImage(Child), EFI_SUCCESS);
    EXPECT_FALSE(HandleExists(Child));
    EXPECT_EQ(Bs->UnloadImage(Child), EFI_INVALID_PARAMETER);
    EXPECT_EQ(Fw.LoadedImages(), 0u);
  }
  EXPECT_FALSE(ChildRan);

  EFI_HANDLE Child = nullptr;
  // Neither a path nor a source buffer: there is nothing to load from.
  EXPECT_EQ(Bs->LoadImage(FALSE, Fw.ImageHandle(), nullptr, nullptr, 0, &Child), EFI_NOT_FOUND);
  EXPECT_EQ(Load(FilePath({u"\\App.efi"}), Child, Fw.VolumeHandle(u"fs0")), EFI_INVALID_PARAMETER)
      << "parent is no image";
  EXPECT_EQ(Bs->UnloadImage(Fw.ImageHandle()), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(Fw.LiveBlocks().empty());
}

// ---- StartImage and Exit -----------------------------------------------------------------

enum class Plan { Return, ReturnError, Exit, ExitWithData, ExitParent };

// What the next child shall do, and its trace. ReachedEnd is set just before the final return, so
// it stays false when Exit works or the error plan returns early.
struct {
  Plan What;
  bool ReachedEnd;
} Child;

// The first two fields come from the row, the others are filled in by ParentEntry. While Continued
// is false, the notes taken after StartImage hold their reset values.
struct {
  EFI_MEMORY_TYPE CodeType;
  bool WantsData;
  EFI_HANDLE Image;
  EFI_STATUS StartStatus;
  std::u16string ExitData;
  UINTN ExitDataSize;
  bool Continued, ImageRemains;
} Parent;

// A working Exit does not come back to this function. If it did, the break behind it would lead to
// ReachedEnd and EFI_WARN_STALE_DATA, and the row would fail on both.
EFI_STATUS EFIAPI ChildEntry(EFI_HANDLE Image, EFI_SYSTEM_TABLE *St) {
  EFI_BOOT_SERVICES *Bs = St->BootServices;
  EFI_LOADED_IMAGE_PROTOCOL *Info = nullptr;
  Bs->HandleProtocol(Image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, (VOID **)&Info);
  switch (Child.What) {
    case Plan::Return:
      break;
    case Plan::ReturnError:
      return EFI_DEVICE_ERROR;
    case Plan::Exit:
      Bs->Exit(Image, EFI_ABORTED, 0, nullptr);
      break;
    case Plan::ExitWithData: {
      VOID *Data = nullptr;
      // Exit data must be a pool block, because whoever receives it releases it with FreePool.
      // "bye" takes four CHAR16 with its terminator, hence 8 bytes.
      Bs->AllocatePool(EfiLoaderData, 8, &Data);
      std::memcpy(Data, u"bye", 8);
      Bs->Exit(Image, EFI_ABORTED, 8, static_cast<CHAR16 *>(Data));
      break;
    }
    case Plan::ExitParent:
      // Names the parent's handle instead of its own, so the StartImage call in ParentEntry never
      // returns.
      Bs->Exit(Info->ParentHandle, EFI_NO_MEDIA, 0, nullptr);
      break;
  }
  Child.ReachedEnd = true;
  // A warning, not an error: a driver that returns it stays resident, while one that returns
  // EFI_DEVICE_ERROR is unloaded.
  return EFI_WARN_STALE_DATA;
}

// Filled by the test before RunImage, since ParentEntry cannot reach the fixture that builds
// paths.
std::vector<UINT8> AppPath, DriverPath;

// The parent runs from RunImage, loads and starts the child, and notes what came back.
EFI_STATUS EFIAPI ParentEntry(EFI_HANDLE Image, EFI_SYSTEM_TABLE *St) {
  EFI_BOOT_SERVICES *Bs = St->BootServices;
  std::vector<UINT8> &Path = Parent.CodeType == EfiLoaderCode ? AppPath : DriverPath;
  if (Bs->LoadImage(FALSE, Image, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path.data()), nullptr, 0,
                    &Parent.Image) != EFI_SUCCESS) {
    return EFI_LOAD_ERROR;
  }
  CHAR16 *Data = nullptr;
  // A marker that tells "set to 0" from "not touched": with no place given for the data, the rows
  // expect 99 to survive.
  Parent.ExitDataSize = 99;
  Parent.StartStatus = Bs->StartImage(Parent.Image, &Parent.ExitDataSize, Parent.WantsData ? &Data : nullptr);
  // The data now belongs to the starter. Without this free the block would still be in LiveBlocks
  // after the run.
  if (Data) {
    Parent.ExitData = Data;
    Bs->FreePool(Data);
  }
  VOID *Interface = nullptr;
  Parent.ImageRemains = Bs->HandleProtocol(Parent.Image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &Interface) == EFI_SUCCESS;
  Parent.Continued = true;
  return EFI_SUCCESS;
}

TEST_F(ImageTest, StartImageRunsTheImageAndExitReturnsToItsStarter) {
  Fw.RegisterImage(u"fs0", u"\\Child.efi", ChildEntry);
  Fw.RegisterImage(u"fs0", u"\\ChildDriver.efi", ChildEntry, EfiBootServicesCode);
  AppPath = FilePath({u"\\Child.efi"});
  DriverPath = FilePath({u"\\ChildDriver.efi"});

  struct Row {
    int Line;
    EFI_MEMORY_TYPE CodeType;
    Plan What;
    bool WantsData;
    EFI_STATUS Run, Start;
    std::u16string ExitData;
    UINTN ExitDataSize;
    bool Continued, ImageRemains;
  } Rows[] = {
      {__LINE__, EfiLoaderCode, Plan::Return, true, EFI_SUCCESS, EFI_WARN_STALE_DATA, u"", 0, true, false},
      {__LINE__, EfiLoaderCode, Plan::Exit, true, EFI_SUCCESS, EFI_ABORTED, u"", 0, true, false},
      {__LINE__, EfiLoaderCode, Plan::ExitWithData, true, EFI_SUCCESS, EFI_ABORTED, u"bye", 8, true, false},
      // Nobody asked for the data: the firmware frees it.
      {__LINE__, EfiLoaderCode, Plan::ExitWithData, false, EFI_SUCCESS, EFI_ABORTED, u"", 99, true, false},
      // Exit of the parent from inside the child ends both.
      {__LINE__, EfiLoaderCode, Plan::ExitParent, true, EFI_NO_MEDIA, EFI_SUCCESS, u"", 99, false, false},
      {__LINE__, EfiBootServicesCode, Plan::Return, true, EFI_SUCCESS, EFI_WARN_STALE_DATA, u"", 0, true, true},
      {__LINE__, EfiBootServicesCode, Plan::ReturnError, true, EFI_SUCCESS, EFI_DEVICE_ERROR, u"", 0, true, false},
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << R.Line);
    Child = {R.What, false};
    Parent = {R.CodeType, R.WantsData, nullptr, EFI_SUCCESS, u"", 0, false, false};
    // The resident driver of one row is still loaded in the next, so counts are relative: the last
    // row starts with 1 image and must end with 1.
    const size_t Resident = Fw.LoadedImages();
    EXPECT_EQ(Fw.RunImage(ParentEntry), R.Run);
    EXPECT_EQ(Child.ReachedEnd, R.What == Plan::Return);
    EXPECT_EQ(Parent.Continued, R.Continued);
    if (R.Continued) {
      EXPECT_EQ(Parent.StartStatus, R.Start);
      EXPECT_EQ(Parent.ExitData, R.ExitData);
      EXPECT_EQ(Parent.ExitDataSize, R.ExitDataSize);
      EXPECT_EQ(Parent.ImageRemains, R.ImageRemains);
    }
    // LoadImage stored the child's handle before the child ran, so it can be checked even when the
    // parent was ended early.
    EXPECT_EQ(HandleExists(Parent.Image), R.ImageRemains);
    EXPECT_EQ(Fw.LoadedImages(), Resident + (R.ImageRemains ? 1 : 0));
    EXPECT_TRUE(Fw.LiveBlocks().empty());
    if (R.ImageRemains) {
      // A resident driver is started once, and without an Unload routine it stays.
      EXPECT_EQ(Bs->StartImage(Parent.Image, nullptr, nullptr), EFI_INVALID_PARAMETER);
      EXPECT_EQ(Bs->UnloadImage(Parent.Image), EFI_UNSUPPORTED);
    }
  }
}

// The handle the firmware made for InstallProtocolInterface goes away with its last protocol;
// one that a caller made is its own.
TEST_F(ImageTest, HandleMadeForAProtocolGoesWithItsLastOne) {
  // Only the addresses matter: an uninstall has to name the same interface pointer as the install.
  static int A, B;
  EFI_HANDLE Made = nullptr;
  ASSERT_EQ(Bs->InstallProtocolInterface(&Made, &SMBIOS_TABLE_GUID, EFI_NATIVE_INTERFACE, &A), EFI_SUCCESS);
  ASSERT_EQ(Bs->InstallProtocolInterface(&Made, &SMBIOS3_TABLE_GUID, EFI_NATIVE_INTERFACE, &B), EFI_SUCCESS);
  EXPECT_EQ(Bs->UninstallProtocolInterface(Made, &SMBIOS_TABLE_GUID, &A), EFI_SUCCESS);
  VOID *Interface = nullptr;
  EXPECT_EQ(Bs->HandleProtocol(Made, &SMBIOS3_TABLE_GUID, &Interface), EFI_SUCCESS);
  EXPECT_EQ(Bs->UninstallProtocolInterface(Made, &SMBIOS3_TABLE_GUID, &B), EFI_SUCCESS);
  EXPECT_EQ(Bs->HandleProtocol(Made, &SMBIOS3_TABLE_GUID, &Interface), EFI_INVALID_PARAMETER);

  EFI_HANDLE Own = Fw.NewHandle();
  ASSERT_EQ(Bs->InstallProtocolInterface(&Own, &SMBIOS_TABLE_GUID, EFI_NATIVE_INTERFACE, &A), EFI_SUCCESS);
  EXPECT_EQ(Bs->UninstallProtocolInterface(Own, &SMBIOS_TABLE_GUID, &A), EFI_SUCCESS);
  // The handle is still known and merely lacks the protocol, whereas the firmware-made one above
  // was gone altogether.
  EXPECT_EQ(Bs->HandleProtocol(Own, &SMBIOS_TABLE_GUID, &Interface), EFI_UNSUPPORTED);
}

} // namespace
