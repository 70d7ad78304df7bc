// The simulated handle database: lookups, handle searches and their sizes, device path matching.
#include <gtest/gtest.h>

#include "sim/Sim.h"
#include "tests/support/Fixture.h"
#include "tests/sim/Helpers.h"

namespace {

// Builds a small handle database and checks what lookups and searches answer, including the sizes
// and pointers they leave behind on failure. In the fixture, three handles carry the first
// protocol and none carries the second, which serves for searches that must miss. The device path
// test stands apart: it has its own firmware, assembles paths node by node and checks both which
// handle wins and how far the caller's pointer moves.
constexpr EFI_GUID ProtocolA = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
// Differs from ProtocolA in the first field only, so a comparison that skipped that field would
// confuse the two.
constexpr EFI_GUID ProtocolB = {0x66666666, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};

// Googletest calls SetUp once the members exist and TearDown before they are destroyed, so Fw is
// alive in both.
class HandleTest : public testing::Test {
protected:
  // The tests of the simulator end like every other: nothing left behind, no fault unaccounted for.
  void TearDown() override { ExpectNoProblems(Fw); }
  sim::Firmware Fw;
  EFI_BOOT_SERVICES *Bs = Fw.SystemTable()->BootServices;
  // Only the addresses matter: a lookup of ProtocolA on H[1] must give back the address of
  // Interfaces[1].
  int Interfaces[3] = {};
  EFI_HANDLE H[3] = {};

  // Three handles; ProtocolA goes on the third one first, so installation order differs
  // from creation order.
  void SetUp() override {
    for (EFI_HANDLE &Handle : H) {
      Handle = Fw.NewHandle();
    }
    Fw.InstallProtocol(H[2], ProtocolA, &Interfaces[2]);
    Fw.InstallProtocol(H[0], ProtocolA, &Interfaces[0]);
    Fw.InstallProtocol(H[1], ProtocolA, &Interfaces[1]);
  }
};

TEST_F(HandleTest, LocateHandleAnswersWithTheSizeItNeeds) {
  struct Row {
    int Line;
    EFI_LOCATE_SEARCH_TYPE Type;
    const EFI_GUID *Protocol;
    // In bytes, not handles: three handles of 8 bytes need 24, so 23 is too small and 24 fits
    // exactly.
    UINTN SizeIn;
    bool WithBuffer;
    EFI_STATUS Expected;
    // An ample 400 is lowered to the bytes in use, while a search that finds nothing or is invalid
    // leaves 400 as it was.
    UINTN SizeOut;
  } Rows[] = {
      {__LINE__, ByProtocol, &ProtocolA, 0, false, EFI_BUFFER_TOO_SMALL, 24},
      {__LINE__, ByProtocol, &ProtocolA, 23, true, EFI_BUFFER_TOO_SMALL, 24},
      {__LINE__, ByProtocol, &ProtocolA, 24, true, EFI_SUCCESS, 24},
      {__LINE__, ByProtocol, &ProtocolA, 400, true, EFI_SUCCESS, 24},
      {__LINE__, ByProtocol, &ProtocolA, 400, false, EFI_INVALID_PARAMETER, 400},
      {__LINE__, ByProtocol, &ProtocolB, 400, true, EFI_NOT_FOUND, 400},
      {__LINE__, ByProtocol, nullptr, 400, true, EFI_INVALID_PARAMETER, 400},
      // The image handle (loaded image, shell) and the three handles; bare handles are not listed.
      {__LINE__, AllHandles, nullptr, 400, true, EFI_SUCCESS, 32},
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << R.Line);
    // 50 handles of 8 bytes make 400, the largest size a row claims to have.
    EFI_HANDLE Buffer[50] = {};
    UINTN Size = R.SizeIn;
    EXPECT_EQ(Bs->LocateHandle(R.Type, R.Protocol, nullptr, &Size, R.WithBuffer ? Buffer : nullptr), R.Expected);
    EXPECT_EQ(Size, R.SizeOut);
    if (R.Expected == EFI_SUCCESS && R.Type == ByProtocol) {
      EXPECT_EQ(Buffer[0], H[2]) << "installation order";
      EXPECT_EQ(Buffer[1], H[0]);
      EXPECT_EQ(Buffer[2], H[1]);
    }
  }
  // The rows above have already called LocateHandle, so the 1 means the next call. With size 0 it
  // would otherwise answer EFI_BUFFER_TOO_SMALL.
  Fw.FailServiceCall(sim::Service::LocateHandle, 1, EFI_DEVICE_ERROR);
  UINTN Size = 0;
  EXPECT_EQ(Bs->LocateHandle(ByProtocol, &ProtocolA, nullptr, &Size, nullptr), EFI_DEVICE_ERROR);
}

TEST_F(HandleTest, LocateHandleBufferHandsOutAPoolBlock) {
  UINTN Count = 0;
  EFI_HANDLE *Buffer = nullptr;
  ASSERT_EQ(Bs->LocateHandleBuffer(ByProtocol, &ProtocolA, nullptr, &Count, &Buffer), EFI_SUCCESS);
  ASSERT_EQ(Count, 3u);
  EXPECT_EQ(Buffer[0], H[2]);
  ASSERT_EQ(Fw.LiveBlocks().size(), 1u);
  EXPECT_EQ(Fw.LiveBlocks()[0].Address, Buffer);
  EXPECT_EQ(Fw.LiveBlocks()[0].Size, 3 * sizeof(EFI_HANDLE));
  // The caller owns the buffer; without this call it would be left behind for TearDown to find.
  EXPECT_EQ(Bs->FreePool(Buffer), EFI_SUCCESS);

  // Count and Buffer still hold 3 and a freed address from the first search. The failed one resets
  // both, so a caller does not keep a stale pointer.
  EXPECT_EQ(Bs->LocateHandleBuffer(ByProtocol, &ProtocolB, nullptr, &Count, &Buffer), EFI_NOT_FOUND);
  EXPECT_EQ(Count, 0u);
  EXPECT_EQ(Buffer, nullptr);
  EXPECT_EQ(Fw.Allocations(), 0u) << "the firmware's own blocks are not AllocatePool calls";
}

TEST_F(HandleTest, ProtocolLookupsFindTheInstalledInterface) {
  // Its address is neither a handle nor an installed interface, so it serves as the unknown handle
  // and as the mark of an output left untouched.
  int Stranger = 0;
  struct Row {
    int Line;
    EFI_HANDLE Handle;
    const EFI_GUID *Protocol;
    EFI_STATUS HandleProtocol, GetProtocol;
    // A known handle without the protocol gets null, while an unknown or null handle leaves the
    // output as it was.
    VOID *Interface;
  } Rows[] = {
      {__LINE__, H[1], &ProtocolA, EFI_SUCCESS, EFI_SUCCESS, &Interfaces[1]},
      {__LINE__, H[1], &ProtocolB, EFI_UNSUPPORTED, EFI_UNSUPPORTED, nullptr},
      {__LINE__, &Stranger, &ProtocolA, EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER, &Stranger},
      {__LINE__, nullptr, &ProtocolA, EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER, &Stranger},
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << R.Line);
    VOID *Interface = &Stranger;
    EXPECT_EQ(Bs->HandleProtocol(R.Handle, R.Protocol, &Interface), R.HandleProtocol);
    EXPECT_EQ(Interface, R.Interface);
    // HandleProtocol has already written here, so the mark is put back to show what OpenProtocol
    // does by itself.
    Interface = &Stranger;
    EXPECT_EQ(
        Bs->OpenProtocol(R.Handle, R.Protocol, &Interface, Fw.ImageHandle(), nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL),
        R.GetProtocol);
    EXPECT_EQ(Interface, R.Interface);
  }
  VOID *Interface = nullptr;
  // The first row found this protocol on H[1], so the refusal is about opening it as a driver.
  EXPECT_EQ(Bs->OpenProtocol(H[1], &ProtocolA, &Interface, Fw.ImageHandle(), H[1], EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_UNSUPPORTED);
  // The handle stays known after losing its only protocol: the answer is EFI_UNSUPPORTED, not the
  // EFI_INVALID_PARAMETER of a stranger.
  Fw.UninstallProtocol(H[1], ProtocolA);
  EXPECT_EQ(Bs->HandleProtocol(H[1], &ProtocolA, &Interface), EFI_UNSUPPORTED);
}

TEST(LocateDevicePath, TakesTheLongestWholeNodePrefixAndMovesPastIt) {
  sim::Firmware Fw;
  // A device path node starts with a 4-byte header, so a vendor node takes 4 + 16 = 20 bytes and a
  // PCI node 4 + 2 = 6.
  const auto Vendor = [](UINT8 Id) { return Node(HARDWARE_DEVICE_PATH, HW_VENDOR_DP, std::vector<UINT8>(16, Id)); };
  const auto Pci = [](UINT8 Function, UINT8 Device) {
    return Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, {Function, Device});
  };
  // Short: vendor 1. Long: vendor 1 then PCI 0/2. Other: the long path, without the protocol.
  const std::vector<UINT8> ShortPath = Join({Vendor(1), EndNode()});
  const std::vector<UINT8> LongPath = Join({Vendor(1), Pci(0, 2), EndNode()});
  const EFI_HANDLE Short = Fw.NewHandle(), Long = Fw.NewHandle(), Other = Fw.NewHandle();
  int Fs = 0;
  // The installed interface is the vector's own storage, so the path vectors must keep their
  // buffers while searches run.
  Fw.InstallProtocol(Short, EFI_DEVICE_PATH_PROTOCOL_GUID, const_cast<UINT8 *>(ShortPath.data()));
  Fw.InstallProtocol(Short, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &Fs);
  Fw.InstallProtocol(Long, EFI_DEVICE_PATH_PROTOCOL_GUID, const_cast<UINT8 *>(LongPath.data()));
  Fw.InstallProtocol(Long, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &Fs);
  // Ties with Long on the path alone, so the row that expects Long also shows that the requested
  // protocol decides.
  Fw.InstallProtocol(Other, EFI_DEVICE_PATH_PROTOCOL_GUID, const_cast<UINT8 *>(LongPath.data()));

  const std::vector<UINT8> File = FileNode(u"\\a.txt");
  struct Row {
    int Line;
    std::vector<UINT8> Given;
    EFI_STATUS Expected;
    EFI_HANDLE Device;
    // Vendor 1 with PCI 0/2 matches both nodes and moves 20 + 6 = 26. With PCI 0/3 the second node
    // differs, so the search falls back to Short and moves 20. The end node is not counted: a path
    // that matches whole leaves the pointer on it.
    size_t Consumed; // bytes the pointer moves
  } Rows[] = {
      {__LINE__, Join({Vendor(1), File, EndNode()}), EFI_SUCCESS, Short, 20},
      {__LINE__, Join({Vendor(1), Pci(0, 2), File, EndNode()}), EFI_SUCCESS, Long, 26},
      {__LINE__, Join({Vendor(1), Pci(0, 3), File, EndNode()}), EFI_SUCCESS, Short, 20},
      {__LINE__, Join({Vendor(1), EndNode()}), EFI_SUCCESS, Short, 20},
      {__LINE__, Join({Vendor(2), File, EndNode()}), EFI_NOT_FOUND, nullptr, 0},
      {__LINE__, Join({File, EndNode()}), EFI_NOT_FOUND, nullptr, 0},
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << R.Line);
    auto *Start = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<UINT8 *>(R.Given.data()));
    // LocateDevicePath changes the pointer it is given, so Start is kept to measure the move; a
    // failed search must leave the two equal.
    EFI_DEVICE_PATH_PROTOCOL *Path = Start;
    EFI_HANDLE Device = nullptr;
    EXPECT_EQ(Fw.SystemTable()->BootServices->LocateDevicePath(&EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &Path, &Device),
              R.Expected);
    EXPECT_EQ(Device, R.Device);
    EXPECT_EQ(reinterpret_cast<UINT8 *>(Path) - reinterpret_cast<UINT8 *>(Start), (ptrdiff_t)R.Consumed);
  }
}

} // namespace
