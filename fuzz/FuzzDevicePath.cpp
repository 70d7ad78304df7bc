// Fuzz target: fuzzer-made device path nodes through every text function of DevicePathTextTable.
//
// Input: the node's Length (UINT16, taken modulo 128), then its bytes from offset 4 on (after
// the header). The node given to the functions is exactly Length bytes long (at least its
// 4-byte header): the input's bytes cut to it, or followed by zeros up to it, written so that
// it ends right at a page that is not mapped. A function that reads past the node's Length
// faults. Each row's function gets the node with the row's Type and SubType.
//
// Checks: every string the functions build is a pool block that holds its characters and
// terminator within MaxChars, and nothing of the pool is left, overrun or freed twice.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "Library/DPath.h"
#include "Library/IO.h"
#include "Library/Init.h"
#include "Library/Mem.h"
#include "fuzz/FuzzSupport.h"
#include "sim/Sim.h"

namespace {

sim::Firmware *Board = nullptr;
uint8_t *NodeArea = nullptr; // room for the largest node, followed by a page without access
constexpr size_t AREA_BYTES = 0x10000;
size_t ChecksSeen = 0; // failed checks already accounted for

size_t WideLength(const CHAR16 *Text) {
  size_t Length = 0;
  while (Text[Length] != 0) {
    ++Length;
  }
  return Length;
}

void CheckString(const STRING_BUFFER &Str, size_t Row) {
  if (Str.Text == nullptr) {
    if (Str.CharCount != 0) {
      FuzzFail("row %zu: no string, but %zu characters", Row, (size_t)Str.CharCount);
    }
    return;
  }
  if (WideLength(Str.Text) != Str.CharCount || Str.CharCount >= Str.MaxChars) {
    FuzzFail("row %zu: the string holds %zu characters, counts %zu, room %zu", Row, WideLength(Str.Text),
             (size_t)Str.CharCount, (size_t)Str.MaxChars);
  }
  if (PoolBlockSize(*Board, Str.Text) < Str.MaxChars * sizeof(CHAR16)) {
    FuzzFail("row %zu: the string's block is smaller than its room", Row);
  }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  Board = StartFuzzBoard();
  const size_t Page = (size_t)sysconf(_SC_PAGESIZE);
  void *Base = mmap(nullptr, AREA_BYTES + Page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (Base == MAP_FAILED || mprotect(static_cast<uint8_t *>(Base) + AREA_BYTES, Page, PROT_NONE) != 0) {
    FuzzFail("no memory for the node area");
  }
  NodeArea = static_cast<uint8_t *>(Base);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  InputReader In(Data, Size);
  // Vendor and similar nodes show each data byte through a format call of its own, so a node
  // of 60 KB costs seconds: lengths are folded below 128, which every field of every node kind
  // fits in with room to spare.
  const uint16_t Length = In.Word() % 128;
  std::vector<uint8_t> Bytes = {0, 0, (uint8_t)Length, (uint8_t)(Length >> 8)};
  const std::vector<uint8_t> Rest = In.Rest();
  Bytes.insert(Bytes.end(), Rest.begin(), Rest.end());
  Bytes.resize(Length < 4 ? 4 : Length, 0);
  Bytes[2] = (uint8_t)Length;
  Bytes[3] = (uint8_t)(Length >> 8);

  auto *Node = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(NodeArea + AREA_BYTES - Bytes.size());
  for (size_t Row = 0; DevicePathTextTable[Row].Function != nullptr; ++Row) {
    std::memcpy(Node, Bytes.data(), Bytes.size());
    Node->Type = DevicePathTextTable[Row].Type;
    Node->SubType = DevicePathTextTable[Row].SubType;
    STRING_BUFFER Str = {nullptr, 0, 0};
    DevicePathTextTable[Row].Function(&Str, Node);
    CheckString(Str, Row);
    if (std::memcmp(NodeArea + AREA_BYTES - Bytes.size() + 4, Bytes.data() + 4, Bytes.size() - 4) != 0) {
      FuzzFail("row %zu: the function changed the node", Row);
    }
    if (Str.Text != nullptr) {
      ReleasePool(Str.Text);
    }
  }
  Board->ConOut().Clear();
  Board->StdErr().Clear();
  // The one check on data rather than a pointer: an extended ACPI node below 20 bytes is
  // reported as short (and still shown). Every other failed check is a violation.
  const std::vector<sim::FailedCheck> &Checks = Board->FailedChecks();
  while (ChecksSeen < Checks.size() &&
         Checks[ChecksSeen].Expression.find("ACPI_EXTENDED_HID_DEVICE_PATH_WITH_STR") != std::string::npos) {
    ++ChecksSeen;
  }
  Board->MarkChecksExpected(0, ChecksSeen);
  CheckFirmwareClean(*Board, "the node texts");
  return 0;
}
