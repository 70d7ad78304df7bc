// The end-of-run check: each kind of fault left by code under test gives its own line.
#include <gtest/gtest.h>

#include <functional>

#include "sim/Sim.h"
#include "tests/sim/Helpers.h"

namespace {

// Provokes one kind of misuse at a time on a new simulated firmware and compares the lines that
// Problems() then gives. A table row pairs a small function that misbehaves with the beginnings of
// the lines it must cause, in order. The loop builds the firmware with a volume fs0 and a check
// reporter, runs the function and demands exactly as many lines as expected, so an unrelated extra
// line fails the row too. Some faults are things still present at the end, such as a leaked block;
// others are counts of refused calls, and only these can be forgiven.
EFI_FILE_PROTOCOL *OpenRoot(sim::Firmware &Fw) { return OpenVolumeRoot(Fw, u"fs0"); }

EFI_STATUS EFIAPI EndsAtOnce(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; }

// Works only after InstallCheckReporter, which the loop calls before Provoke. The file name and
// the number 42 are fixed, so the rows can spell out the whole expected line.
void Report(sim::Firmware &Fw, const char *Expression) {
  VOID *Interface = nullptr;
  ASSERT_EQ(Fw.SystemTable()->BootServices->LocateProtocol(&CHECK_REPORT_PROTOCOL_GUID, nullptr, &Interface),
            EFI_SUCCESS);
  auto *Reporter = static_cast<CHECK_REPORT_PROTOCOL *>(Interface);
  Reporter->ReportFailedCheck(Reporter, "Library/Sample.cpp", 42, Expression);
}

TEST(Problems, EveryFaultLeftBehindIsNamedAndNothingElse) {
  struct Row {
    int Line;
    std::function<void(sim::Firmware &, EFI_BOOT_SERVICES *)> Provoke;
    std::vector<std::string> Expected; // the start of each line, in order
  };
  const Row Rows[] = {
      {__LINE__, [](sim::Firmware &, EFI_BOOT_SERVICES *) {}, {}},
      {__LINE__,
       [](sim::Firmware &, EFI_BOOT_SERVICES *Bs) {
         VOID *Block = nullptr;
         // EfiLoaderData has the value 2, which is the memory type in the expected text. The
         // block's address follows there and varies, so the expectation stops before it.
         ASSERT_EQ(Bs->AllocatePool(EfiLoaderData, 24, &Block), EFI_SUCCESS);
       },
       {"pool block leaked: 24 bytes of memory type 2 at "}},
      {__LINE__,
       [](sim::Firmware &, EFI_BOOT_SERVICES *Bs) {
         VOID *Block = nullptr;
         ASSERT_EQ(Bs->AllocatePool(EfiBootServicesData, 8, &Block), EFI_SUCCESS);
         ASSERT_EQ(Bs->FreePool(Block), EFI_SUCCESS);
         // The refused call is what gets counted; the first free was in order.
         EXPECT_EQ(Bs->FreePool(Block), EFI_INVALID_PARAMETER);
       },
       {"pool block freed twice (or a pointer that never was one): 1 FreePool call(s)"}},
      // One byte past the end, found while the block lives (and leaks) and when it is freed.
      {__LINE__,
       [](sim::Firmware &, EFI_BOOT_SERVICES *Bs) {
         VOID *Block = nullptr;
         ASSERT_EQ(Bs->AllocatePool(EfiBootServicesData, 5, &Block), EFI_SUCCESS);
         // The block owns offsets 0 to 4, so offset 5 is the first foreign byte. As the block is
         // still live, it is reported both as a leak and as an overrun.
         Poke(Block, 5, 0);
       },
       {"pool block leaked: 5 bytes", "pool block written past its end: 5 bytes at "}},
      {__LINE__,
       [](sim::Firmware &, EFI_BOOT_SERVICES *Bs) {
         VOID *Block = nullptr;
         ASSERT_EQ(Bs->AllocatePool(EfiBootServicesData, 5, &Block), EFI_SUCCESS);
         Poke(Block, 5, 0);
         // Once the block is freed, only a count of damaged blocks is expected, without size or
         // address.
         ASSERT_EQ(Bs->FreePool(Block), EFI_SUCCESS);
       },
       {"pool block written past its end: 1 block(s), noticed when freed"}},
      // One byte written into a block after FreePool.
      {__LINE__,
       [](sim::Firmware &, EFI_BOOT_SERVICES *Bs) {
         VOID *Block = nullptr;
         ASSERT_EQ(Bs->AllocatePool(EfiBootServicesData, 12, &Block), EFI_SUCCESS);
         ASSERT_EQ(Bs->FreePool(Block), EFI_SUCCESS);
         // Offset 11 is the last of the 12 bytes. The free itself was correct, so the late write
         // is the only line.
         Poke(Block, 11, 0);
       },
       {"pool block written after it was freed: 12 bytes at "}},
      // An application loaded and neither started nor unloaded; one started and so unloaded is
      // no fault.
      {__LINE__,
       [](sim::Firmware &Fw, EFI_BOOT_SERVICES *Bs) {
         Fw.RegisterImage(u"fs0", u"\\app.efi", EndsAtOnce);
         // The node's name has no leading backslash, while the file was registered with one; both
         // mean the file in the volume's root.
         std::vector<UINT8> Path = Join({VolumePathOf(Fw, u"fs0"), FileNode(u"app.efi"), EndNode()});
         auto *DevicePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path.data());
         EFI_HANDLE Started = nullptr, Left = nullptr;
         ASSERT_EQ(Bs->LoadImage(FALSE, Fw.ImageHandle(), DevicePath, nullptr, 0, &Started), EFI_SUCCESS);
         ASSERT_EQ(Bs->StartImage(Started, nullptr, nullptr), EFI_SUCCESS);
         ASSERT_EQ(Bs->LoadImage(FALSE, Fw.ImageHandle(), DevicePath, nullptr, 0, &Left), EFI_SUCCESS);
       },
       {"image left loaded: "}},
      {__LINE__, [](sim::Firmware &Fw, EFI_BOOT_SERVICES *) { OpenRoot(Fw); }, {"file handle left open: 1 on fs0"}},
      {__LINE__,
       [](sim::Firmware &Fw, EFI_BOOT_SERVICES *) {
         EFI_FILE_PROTOCOL *Root = OpenRoot(Fw);
         // Closing properly keeps the "left open" line away, so only the later use of the closed
         // handle is reported.
         ASSERT_EQ(Root->Close(Root), EFI_SUCCESS);
         EXPECT_EQ(Root->SetPosition(Root, 0), EFI_INVALID_PARAMETER);
       },
       {"file handle used after close: 1 call(s) on fs0"}},
      {__LINE__,
       [](sim::Firmware &, EFI_BOOT_SERVICES *Bs) {
         EFI_EVENT Timer = nullptr;
         ASSERT_EQ(Bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &Timer), EFI_SUCCESS);
       },
       {"event left open: "}},
      {__LINE__,
       [](sim::Firmware &, EFI_BOOT_SERVICES *Bs) {
         EFI_EVENT Timer = nullptr;
         ASSERT_EQ(Bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &Timer), EFI_SUCCESS);
         UINTN Index = 0;
         EXPECT_EQ(Bs->WaitForEvent(1, &Timer, &Index), EFI_DEVICE_ERROR) << "a timer that was never set";
         // Closed so that the hopeless wait remains the only fault of this row.
         ASSERT_EQ(Bs->CloseEvent(Timer), EFI_SUCCESS);
       },
       {"wait that could never end: 1 WaitForEvent call(s)"}},
      {__LINE__,
       [](sim::Firmware &Fw, EFI_BOOT_SERVICES *) { Report(Fw, "Sample != ((void *) 0)"); },
       {"unexpected failed check: Library/Sample.cpp:42 Sample != ((void *) 0)"}},
      // Marked expected: only the check recorded after the mark is a fault.
      {__LINE__,
       [](sim::Firmware &Fw, EFI_BOOT_SERVICES *) {
         Report(Fw, "First");
         // Has to come between the two reports: "First" is already recorded and gets covered,
         // "Second" is not.
         Fw.MarkChecksExpected(0);
         Report(Fw, "Second");
       },
       {"unexpected failed check: Library/Sample.cpp:42 Second"}},
      // Forgiven counts are gone, what is still there is not.
      {__LINE__,
       [](sim::Firmware &Fw, EFI_BOOT_SERVICES *Bs) {
         VOID *Block = nullptr;
         ASSERT_EQ(Bs->AllocatePool(EfiBootServicesData, 8, &Block), EFI_SUCCESS);
         ASSERT_EQ(Bs->FreePool(Block), EFI_SUCCESS);
         EXPECT_EQ(Bs->FreePool(Block), EFI_INVALID_PARAMETER);
         EFI_FILE_PROTOCOL *Root = OpenRoot(Fw);
         // Wipes the count of the double free above. The open root is a present state and not a
         // count, so it can still be closed, and the second Close after that is counted anew.
         Fw.ForgiveCountedFaults();
         ASSERT_EQ(Root->Close(Root), EFI_SUCCESS);
         EXPECT_EQ(Root->Close(Root), EFI_INVALID_PARAMETER);
       },
       {"file handle used after close: 1 call(s) on fs0"}},
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << R.Line);
    // Declared before the firmware, so the directory is removed only after the firmware that
    // mounts it is gone.
    TempDir Dir;
    sim::Firmware Fw;
    Fw.AddVolume(u"fs0", Dir.Path());
    Fw.InstallCheckReporter();
    R.Provoke(Fw, Fw.SystemTable()->BootServices);
    const std::vector<std::string> Got = Fw.Problems();
    // Stops at a different count, which also keeps Expected[Index] in range in the loop below.
    ASSERT_EQ(Got.size(), R.Expected.size()) << testing::PrintToString(Got);
    for (size_t Index = 0; Index < Got.size(); ++Index) {
      // rfind with position 0 can match only at the very start, which makes this a prefix test.
      EXPECT_EQ(Got[Index].rfind(R.Expected[Index], 0), 0u) << Got[Index];
    }
  }
}

} // namespace
