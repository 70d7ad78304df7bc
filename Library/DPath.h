// Device path node walking, byte size and pool copy of a device path, and node text forms.
#pragma once

#include "Library/IO.h"
#include "efi/DevicePathNodes.h"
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

// ---- Node text forms -----------------------------------------------------------------------
//
// Each function appends the text form of one node to a pool string grown by AppendFormat,
// with no separator before or after it; DevicePathTextTable says which function serves which
// node Type and SubType. No function reads outside the node's Length bytes: a node too short
// for the fields its text shows appends its name and "(?)", e.g. 'Pci(?)' for a 5-byte PCI
// node, and strings inside a node end at the node's end at the latest.

using DEVICE_PATH_TEXT_FUNCTION = VOID (*)(STRING_BUFFER *Str, const EFI_DEVICE_PATH_PROTOCOL *DevPath);

struct DEVICE_PATH_TEXT_ENTRY {
  UINT8 Type;
  UINT8 SubType;
  DEVICE_PATH_TEXT_FUNCTION Function;
};

// Rows of DevicePathTextTable before the row {0, 0, null} that ends it.
constexpr UINTN DEVICE_PATH_TEXT_ROWS = 35;
extern const DEVICE_PATH_TEXT_ENTRY DevicePathTextTable[DEVICE_PATH_TEXT_ROWS + 1];

VOID PciNodeText(STRING_BUFFER *Str, const EFI_DEVICE_PATH_PROTOCOL *DevPath);
VOID PcCardNodeText(STRING_BUFFER *Str, const EFI_DEVICE_PATH_PROTOCOL *DevPath);
VOID MemMapNodeText(STRING_BUFFER *Str, const EFI_DEVICE_PATH_PROTOCOL *DevPath);
VOID VendorNodeText(STRING_BUFFER *Str, const EFI_DEVICE_PATH_PROTOCOL *DevPath);
VOID ControllerNodeText(STRING_BUFFER *Str, const EFI_DEVICE_PATH_PROTOCOL *DevPath);
VOID AcpiNodeText(STRING_BUFFER *Str, const EFI_DEVICE_PATH_PROTOCOL *DevPath);
VOID AcpiExNodeText(STRING_BUFFER *Str, const EFI_DEVICE_PATH_PROTOCOL *DevPath);
VOID AcpiAdrNodeText(STRING_BUFFER *Str, const EFI_DEVICE_PATH_PROTOCOL *DevPath);
VOID AtaNodeText(STRING_BUFFER *Str, const EFI_DEVICE_PATH_PROTOCOL *DevPath);
VOID ScsiNodeText(STRING_BUFFER *Str, const EFI_DEVICE_PATH_PROTOCOL *DevPath);
VOID FibreNodeText(STRING_BUFFER *Str, const EFI_DEVICE_PATH_PROTOCOL *DevPath);
VOID Ieee1394NodeText(STRING_BUFFER *Str, const EFI_DEVICE_PATH_PROTOCOL *DevPath);
VOID UsbNodeText(STRING_BUFFER *Str, const EFI_DEVICE_PATH_PROTOCOL *DevPath);
VOID UsbWwidNodeText(STRING_BUFFER *Str, const EFI_DEVICE_PATH_PROTOCOL *DevPath);
VOID LogicalUnitNodeText(STRING_BUFFER *Str, const EFI_DEVICE_PATH_PROTOCOL *DevPath);
VOID UsbClassNodeText(STRING_BUFFER *Str, const EFI_DEVICE_PATH_PROTOCOL *DevPath);
VOID SataNodeText(STRING_BUFFER *Str, const EFI_DEVICE_PATH_PROTOCOL *DevPath);
VOID I2oNodeText(STRING_BUFFER *Str, const EFI_DEVICE_PATH_PROTOCOL *DevPath);
VOID MacNodeText(STRING_BUFFER *Str, const EFI_DEVICE_PATH_PROTOCOL *DevPath);
VOID Ipv4NodeText(STRING_BUFFER *Str, const EFI_DEVICE_PATH_PROTOCOL *DevPath);
VOID Ipv6NodeText(STRING_BUFFER *Str, const EFI_DEVICE_PATH_PROTOCOL *DevPath);
VOID InfinibandNodeText(STRING_BUFFER *Str, const EFI_DEVICE_PATH_PROTOCOL *DevPath);
VOID UartNodeText(STRING_BUFFER *Str, const EFI_DEVICE_PATH_PROTOCOL *DevPath);
VOID IscsiNodeText(STRING_BUFFER *Str, const EFI_DEVICE_PATH_PROTOCOL *DevPath);
VOID HardDriveNodeText(STRING_BUFFER *Str, const EFI_DEVICE_PATH_PROTOCOL *DevPath);
VOID CdromNodeText(STRING_BUFFER *Str, const EFI_DEVICE_PATH_PROTOCOL *DevPath);
VOID FilePathNodeText(STRING_BUFFER *Str, const EFI_DEVICE_PATH_PROTOCOL *DevPath);
VOID MediaProtocolNodeText(STRING_BUFFER *Str, const EFI_DEVICE_PATH_PROTOCOL *DevPath);
VOID FvNodeText(STRING_BUFFER *Str, const EFI_DEVICE_PATH_PROTOCOL *DevPath);
VOID FvFileNodeText(STRING_BUFFER *Str, const EFI_DEVICE_PATH_PROTOCOL *DevPath);
VOID OffsetNodeText(STRING_BUFFER *Str, const EFI_DEVICE_PATH_PROTOCOL *DevPath);
VOID BbsNodeText(STRING_BUFFER *Str, const EFI_DEVICE_PATH_PROTOCOL *DevPath);
VOID EndInstanceNodeText(STRING_BUFFER *Str, const EFI_DEVICE_PATH_PROTOCOL *DevPath);
