// The legacy shell services answered by the volume the image was loaded from, for an image that the boot manager
// started.
#include "bridge/Bridge.h"

#include "Library/DPath.h"
#include "Library/Mem.h"
#include "Library/Str.h"

namespace {

// The boot volume's device path (a pool copy), the image's own name and its argument vector.
EFI_DEVICE_PATH_PROTOCOL *Volume = nullptr;
CHAR16 *ImageName = nullptr;
CHAR16 *Arguments[1] = {};

// The one volume there is goes by the name the shell would most likely give it.
constexpr CHAR16 MAP_NAME[] = u"FS0";
constexpr CHAR16 ROOT_DIR[] = u"FS0:\\";
constexpr UINTN END_NODE_BYTES = sizeof(EFI_DEVICE_PATH_PROTOCOL);

// "FS0" in any case, with or without its colon: the first Length characters of Name.
bool NamesTheVolume(const CHAR16 *Name, UINTN Length) {
  constexpr UINTN MapLength = sizeof MAP_NAME / sizeof MAP_NAME[0] - 1;
  if (Length == MapLength + 1 && Name[MapLength] == u':') {
    Length = MapLength;
  }
  if (Length != MapLength) {
    return false;
  }
  for (UINTN Index = 0; Index < Length; ++Index) {
    if (CharToUpper(Name[Index]) != MAP_NAME[Index]) {
      return false;
    }
  }
  return true;
}

const CHAR16 *VolumeCurrentDir(const CHAR16 *DeviceName) {
  if (Volume == nullptr || (DeviceName != nullptr && !NamesTheVolume(DeviceName, WideStrLength(DeviceName)))) {
    return nullptr;
  }
  return ROOT_DIR;
}

// Node fields and text go in byte by byte: a node may start at any byte of a device path.
VOID PutNode(UINT8 *At, UINT8 Type, UINT8 SubType, UINTN Length) {
  const EFI_DEVICE_PATH_PROTOCOL Node = {Type, SubType, {(UINT8)Length, (UINT8)(Length >> 8)}};
  MoveBytes(At, &Node, sizeof Node);
}

// The volume's nodes, then one file path node with the path from the root, e.g. "FS0:\SN.txt",
// "fs0:SN.txt" and "SN.txt" all give "\SN.txt" (the current directory is the root). A path on
// another map name names nothing here.
EFI_DEVICE_PATH_PROTOCOL *VolumeNameToPath(const CHAR16 *Name) {
  if (Volume == nullptr) {
    return nullptr;
  }
  const CHAR16 *Path = Name;
  for (const CHAR16 *Char = Name; *Char != 0; ++Char) {
    if (*Char == u':') {
      if (!NamesTheVolume(Name, (UINTN)(Char - Name))) {
        return nullptr;
      }
      Path = Char + 1;
      break;
    }
  }
  const bool FromRoot = Path[0] == u'\\';
  const UINTN TextChars = (FromRoot ? 0 : 1) + WideStrLength(Path) + 1;
  const UINTN NodeBytes = sizeof(EFI_DEVICE_PATH_PROTOCOL) + TextChars * sizeof(CHAR16);
  if (NodeBytes > 0xFFFF) {
    return nullptr; // more than a node's 16-bit length can hold
  }
  const UINTN VolumeBytes = DevicePathByteSize(Volume) - END_NODE_BYTES;
  auto *Bytes = (UINT8 *)AllocatePool(VolumeBytes + NodeBytes + END_NODE_BYTES);
  if (Bytes == nullptr) {
    return nullptr;
  }
  MoveBytes(Bytes, Volume, VolumeBytes);
  UINT8 *At = Bytes + VolumeBytes;
  PutNode(At, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, NodeBytes);
  At += sizeof(EFI_DEVICE_PATH_PROTOCOL);
  if (!FromRoot) {
    constexpr CHAR16 Backslash = u'\\';
    MoveBytes(At, &Backslash, sizeof Backslash);
    At += sizeof Backslash;
  }
  MoveBytes(At, Path, (WideStrLength(Path) + 1) * sizeof(CHAR16));
  PutNode(Bytes + VolumeBytes + NodeBytes, END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, END_NODE_BYTES);
  return (EFI_DEVICE_PATH_PROTOCOL *)Bytes;
}

const CHAR16 *NoProtocolName(const EFI_GUID *) { return nullptr; }

VOID ForgetVolume() {
  if (Volume != nullptr) {
    ReleasePool(Volume);
  }
  if (ImageName != nullptr) {
    ReleasePool(ImageName);
  }
  Volume = nullptr;
  ImageName = nullptr;
  Arguments[0] = nullptr;
}

// Walks the text of the file path nodes at the start of FilePath, joined with a backslash
// where neither side has one ("\EFI\BOOT" and "BOOTX64.EFI" give "\EFI\BOOT\BOOTX64.EFI"), and
// returns its length; Text, when given, receives it (no terminator).
UINTN WalkFilePathText(const EFI_DEVICE_PATH_PROTOCOL *FilePath, CHAR16 *Text) {
  UINTN Length = 0;
  CHAR16 Last = 0;
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = FilePath;
       Node != nullptr && !IsDevicePathStop(Node) && IsFilePathNode(Node); Node = NextDevicePathNode(Node)) {
    const UINT8 *Chars = (const UINT8 *)Node + sizeof(EFI_DEVICE_PATH_PROTOCOL);
    const UINTN Count = (DevicePathNodeLength(Node) - sizeof(EFI_DEVICE_PATH_PROTOCOL)) / sizeof(CHAR16);
    for (UINTN Index = 0; Index < Count; ++Index) {
      CHAR16 Char = 0;
      MoveBytes(&Char, Chars + Index * sizeof Char, sizeof Char);
      if (Char == 0) {
        break;
      }
      if (Index == 0 && Length != 0 && Last != u'\\' && Char != u'\\') {
        if (Text != nullptr) {
          Text[Length] = u'\\';
        }
        ++Length;
      }
      if (Text != nullptr) {
        Text[Length] = Char;
      }
      ++Length;
      Last = Char;
    }
  }
  return Length;
}

// That text as a pool string: an empty one when the path holds no file path node.
CHAR16 *FilePathText(const EFI_DEVICE_PATH_PROTOCOL *FilePath) {
  const UINTN Length = WalkFilePathText(FilePath, nullptr);
  auto *Text = (CHAR16 *)AllocatePool((Length + 1) * sizeof(CHAR16));
  if (Text != nullptr) {
    WalkFilePathText(FilePath, Text);
    Text[Length] = 0;
  }
  return Text;
}

} // namespace

const LEGACY_SHELL_BACKING BootVolumeBacking = {VolumeCurrentDir, VolumeNameToPath, NoProtocolName, ForgetVolume};

namespace {

// Serves the volume on Device as FS0:, the image's own name (FilePath's text) its only argument.
EFI_STATUS UseVolume(EFI_HANDLE Device, const EFI_DEVICE_PATH_PROTOCOL *FilePath, CHAR16 ***Argv, UINTN *Argc) {
  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  VOID *FileSystem = nullptr;
  if (Device == nullptr ||
      EFI_ERROR(LibBootServices->HandleProtocol(Device, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &FileSystem)) ||
      EFI_ERROR(LibBootServices->HandleProtocol(Device, &EFI_DEVICE_PATH_PROTOCOL_GUID, (VOID **)&Path)) ||
      Path == nullptr) {
    return EFI_NOT_FOUND;
  }
  Volume = CloneDevicePath(Path);
  ImageName = FilePathText(FilePath);
  if (Volume == nullptr || ImageName == nullptr) {
    ForgetVolume();
    return EFI_OUT_OF_RESOURCES;
  }
  Arguments[0] = ImageName;
  *Argv = Arguments;
  *Argc = 1;
  return EFI_SUCCESS;
}

EFI_LOADED_IMAGE_PROTOCOL *LoadedImageOf(EFI_HANDLE Image) {
  EFI_LOADED_IMAGE_PROTOCOL *Info = nullptr;
  if (EFI_ERROR(LibBootServices->HandleProtocol(Image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, (VOID **)&Info))) {
    return nullptr;
  }
  return Info;
}

} // namespace

EFI_STATUS BridgeFindBootVolume(EFI_HANDLE Image, CHAR16 ***Argv, UINTN *Argc) {
  ForgetVolume();
  EFI_LOADED_IMAGE_PROTOCOL *Info = LoadedImageOf(Image);
  return Info == nullptr ? EFI_NOT_FOUND : UseVolume(Info->DeviceHandle, Info->FilePath, Argv, Argc);
}

EFI_STATUS StationFindMemoryVolume(EFI_HANDLE Image, EFI_HANDLE Volume, CHAR16 ***Argv, UINTN *Argc) {
  ForgetVolume();
  EFI_LOADED_IMAGE_PROTOCOL *Info = LoadedImageOf(Image);
  return UseVolume(Volume, Info != nullptr ? Info->FilePath : nullptr, Argv, Argc);
}
