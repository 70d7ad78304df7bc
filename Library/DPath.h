// Device path node walking, byte size and pool copy of a device path.
#pragma once

#include "efi/Uefi.h"

// A path longer than this without an end node is taken as malformed rather than walked on:
// a real path (a few device nodes and one file path node) is far below it.
constexpr UINTN DEVICE_PATH_MAX_BYTES = 0x10000;

// The end-of-entire-path node: Type 0x7F (bit 7 ignored) and SubType 0xFF. A 0x7F/0x01 node
// only ends one instance of a multi-instance path.
constexpr bool IsDevicePathEnd(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return (Node->Type & 0x7F) == END_DEVICE_PATH_TYPE && Node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE;
}

// A node whose Length is below its own 4-byte header cannot be stepped over (Length 0 would
// never advance), so the walks here treat it as the end of the path.
constexpr bool IsDevicePathStop(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return IsDevicePathEnd(Node) || DevicePathNodeLength(Node) < sizeof(EFI_DEVICE_PATH_PROTOCOL);
}

constexpr bool IsFilePathNode(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return (Node->Type & 0x7F) == MEDIA_DEVICE_PATH && Node->SubType == MEDIA_FILEPATH_DP;
}

inline const EFI_DEVICE_PATH_PROTOCOL *NextDevicePathNode(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return (const EFI_DEVICE_PATH_PROTOCOL *)((const UINT8 *)Node + DevicePathNodeLength(Node));
}

// Bytes of the whole path, its end node counted as 4 bytes; 0 for a malformed path that
// has no end within DEVICE_PATH_MAX_BYTES.
UINTN DevicePathByteSize(const EFI_DEVICE_PATH_PROTOCOL *DevPath);

// A pool copy of the whole path, or null (no pool, or a malformed path).
EFI_DEVICE_PATH_PROTOCOL *CloneDevicePath(const EFI_DEVICE_PATH_PROTOCOL *DevPath);
