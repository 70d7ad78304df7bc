// Device path byte size and pool copy.
#include "Library/DPath.h"

#include "Library/Init.h"
#include "Library/Mem.h"

static constexpr CHAR8 LibModuleFile[] = "Library/DPath.cpp";

// Walks node by node to the end node. Two kinds of malformed path are stopped safely:
// a node with Length below 4 ends the walk as if it were the end node (so 01 04 00 00 ends the
// path after 0 bytes plus 4), and a path with no end within DEVICE_PATH_MAX_BYTES gives 0, a
// size no valid path has. A null DevPath is reported and gives 0: nothing to measure.
UINTN DevicePathByteSize(const EFI_DEVICE_PATH_PROTOCOL *DevPath) {
  if (!LIB_CHECK_NOT_NULL(DevPath)) {
    return 0;
  }
  UINTN Offset = 0;
  for (;;) {
    const EFI_DEVICE_PATH_PROTOCOL *Node = (const EFI_DEVICE_PATH_PROTOCOL *)((const UINT8 *)DevPath + Offset);
    if (IsDevicePathStop(Node)) {
      return Offset + sizeof(EFI_DEVICE_PATH_PROTOCOL);
    }
    Offset += DevicePathNodeLength(Node);
    if (Offset + sizeof(EFI_DEVICE_PATH_PROTOCOL) > DEVICE_PATH_MAX_BYTES) {
      return 0;
    }
  }
}

// A null DevPath is reported and gives null, as does a malformed path (size 0): a caller
// cannot tell a failed copy from a missing one, and must not use either.
EFI_DEVICE_PATH_PROTOCOL *CloneDevicePath(const EFI_DEVICE_PATH_PROTOCOL *DevPath) {
  if (!LIB_CHECK(DevPath != nullptr, "DevPath")) {
    return nullptr;
  }
  const UINTN Size = DevicePathByteSize(DevPath);
  if (Size == 0) {
    return nullptr;
  }
  EFI_DEVICE_PATH_PROTOCOL *Copy = (EFI_DEVICE_PATH_PROTOCOL *)AllocatePool(Size);
  if (Copy != nullptr) {
    MoveBytes(Copy, DevPath, Size);
  }
  return Copy;
}
