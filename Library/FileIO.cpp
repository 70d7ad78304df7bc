// File access by shell path: shell path -> device path -> volume root -> one Open per path level.
#include "Library/FileIO.h"

#include "Library/DPath.h"
#include "Library/Init.h"
#include "Library/Mem.h"

static constexpr CHAR8 LibModuleFile[] = "Library/FileIO.cpp";

// The name of a file path node is handed to the firmware's Open, which reads it up to its
// NUL; a name that has no CHAR16 NUL inside the node would be read past the node, so such a
// node is refused like a node of another kind.
static bool FileNameTerminated(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  const UINT8 *Bytes = (const UINT8 *)Node;
  const UINTN Length = DevicePathNodeLength(Node);
  for (UINTN Offset = sizeof(EFI_DEVICE_PATH_PROTOCOL); Offset + 1 < Length; Offset += 2) {
    if (Bytes[Offset] == 0 && Bytes[Offset + 1] == 0) {
      return true;
    }
  }
  return false;
}

EFI_FILE_PROTOCOL *OpenVolumeRoot(EFI_HANDLE DeviceHandle) {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Volume = nullptr;
  EFI_STATUS Status =
      LibBootServices->HandleProtocol(DeviceHandle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, (VOID **)&Volume);
  if (EFI_ERROR(Status) || Volume == nullptr) {
    return nullptr;
  }
  EFI_FILE_PROTOCOL *Root = nullptr;
  Status = Volume->OpenVolume(Volume, &Root);
  return EFI_ERROR(Status) ? nullptr : Root;
}

// A null argument is reported and the call ends with EFI_INVALID_PARAMETER, touching nothing.
EFI_STATUS OpenFileByDevicePath(EFI_DEVICE_PATH_PROTOCOL **FilePath, EFI_HANDLE *DeviceHandle,
                                EFI_FILE_PROTOCOL **FileHandle, UINT64 OpenMode, UINT64 Attributes) {
  const bool HaveFilePath = LIB_CHECK_NOT_NULL(FilePath);
  const bool HaveDeviceHandle = LIB_CHECK_NOT_NULL(DeviceHandle);
  const bool HaveFileHandle = LIB_CHECK_NOT_NULL(FileHandle);
  if (!HaveFilePath || !HaveDeviceHandle || !HaveFileHandle) {
    return EFI_INVALID_PARAMETER;
  }

  EFI_STATUS Status = LibBootServices->LocateDevicePath(&EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, FilePath, DeviceHandle);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  *FileHandle = OpenVolumeRoot(*DeviceHandle);
  if (*FileHandle == nullptr) {
    return EFI_UNSUPPORTED;
  }

  // The rest of the path is walked in a copy. A rest with no end node in reach is malformed:
  // the root is closed again and nothing is opened.
  if (DevicePathByteSize(*FilePath) == 0) {
    (*FileHandle)->Close(*FileHandle);
    *FileHandle = nullptr;
    return EFI_INVALID_PARAMETER;
  }
  EFI_DEVICE_PATH_PROTOCOL *Copy = CloneDevicePath(*FilePath);
  if (Copy == nullptr) {
    (*FileHandle)->Close(*FileHandle);
    *FileHandle = nullptr;
    return EFI_OUT_OF_RESOURCES;
  }

  // Each file path node is one level, opened from the level before, which is then closed, so
  // exactly one handle stays open. An existing level is opened without the create bit (its
  // attributes stay as they are); only a missing one is created with the full mode.
  // The copy ends in a stop node (IsDevicePathStop), so the walk stays inside it.
  Status = EFI_SUCCESS;
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = Copy; !IsDevicePathStop(Node); Node = NextDevicePathNode(Node)) {
    if (!IsFilePathNode(Node) || !FileNameTerminated(Node)) {
      if (!EFI_ERROR(Status)) {
        (*FileHandle)->Close(*FileHandle);
      }
      Status = EFI_UNSUPPORTED;
      break;
    }
    if (EFI_ERROR(Status)) {
      break;
    }
    EFI_FILE_PROTOCOL *Parent = *FileHandle;
    *FileHandle = nullptr;
    CHAR16 *Name = (CHAR16 *)((UINT8 *)Node + sizeof(EFI_DEVICE_PATH_PROTOCOL));
    Status = Parent->Open(Parent, FileHandle, Name, OpenMode & ~EFI_FILE_MODE_CREATE, 0);
    if (EFI_ERROR(Status) && (OpenMode & EFI_FILE_MODE_CREATE) != 0) {
      *FileHandle = nullptr;
      Status = Parent->Open(Parent, FileHandle, Name, OpenMode, Attributes);
    }
    Parent->Close(Parent);
  }
  if (EFI_ERROR(Status)) {
    *FileHandle = nullptr;
  }
  ReleasePool(Copy);
  return Status;
}

// A null argument is reported and the call ends with EFI_INVALID_PARAMETER, touching nothing.
// Without shell services no name can be mapped, as when the shell returns no path.
EFI_STATUS OpenFileByShellPath(const CHAR16 *FileName, EFI_FILE_PROTOCOL **FileHandle, UINT64 OpenMode,
                               UINT64 Attributes) {
  const bool HaveFileName = LIB_CHECK_NOT_NULL(FileName);
  const bool HaveFileHandle = LIB_CHECK_NOT_NULL(FileHandle);
  if (!HaveFileName || !HaveFileHandle) {
    return EFI_INVALID_PARAMETER;
  }
  if (LibShellServices == nullptr) {
    return EFI_DEVICE_ERROR;
  }
  EFI_DEVICE_PATH_PROTOCOL *DevicePath = LibShellServices->ShellNameToDevicePath(FileName);
  if (DevicePath == nullptr) {
    return EFI_DEVICE_ERROR;
  }
  // The shell keeps the path it returned; the walk moves only this local pointer.
  EFI_HANDLE DeviceHandle = nullptr;
  return OpenFileByDevicePath(&DevicePath, &DeviceHandle, FileHandle, OpenMode, Attributes);
}

// A null handle is reported and gives EFI_INVALID_PARAMETER: there is nothing to delete.
EFI_STATUS DeleteFileHandle(EFI_FILE_PROTOCOL *FileHandle) {
  if (!LIB_CHECK_NOT_NULL(FileHandle)) {
    return EFI_INVALID_PARAMETER;
  }
  return FileHandle->Delete(FileHandle);
}

// Write and Close take no reported checks; a null handle or count still gives
// EFI_INVALID_PARAMETER instead of a call through a null pointer.
EFI_STATUS WriteFileHandle(EFI_FILE_PROTOCOL *FileHandle, UINTN *BufferSize, VOID *Buffer) {
  if (FileHandle == nullptr || BufferSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return FileHandle->Write(FileHandle, BufferSize, Buffer);
}

EFI_STATUS CloseFileHandle(EFI_FILE_PROTOCOL *FileHandle) {
  if (FileHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return FileHandle->Close(FileHandle);
}
