// Opening, creating, writing, deleting and closing files named by shell paths or device paths.
#pragma once

#include "efi/Uefi.h"

EFI_STATUS OpenFileByShellPath(const CHAR16 *FileName, EFI_FILE_PROTOCOL **FileHandle, UINT64 OpenMode,
                               UINT64 Attributes);
EFI_STATUS OpenFileByDevicePath(EFI_DEVICE_PATH_PROTOCOL **FilePath, EFI_HANDLE *DeviceHandle,
                                EFI_FILE_PROTOCOL **FileHandle, UINT64 OpenMode, UINT64 Attributes);
EFI_FILE_PROTOCOL *OpenVolumeRoot(EFI_HANDLE DeviceHandle);
EFI_STATUS DeleteFileHandle(EFI_FILE_PROTOCOL *FileHandle);
EFI_STATUS WriteFileHandle(EFI_FILE_PROTOCOL *FileHandle, UINTN *BufferSize, VOID *Buffer);
EFI_STATUS CloseFileHandle(EFI_FILE_PROTOCOL *FileHandle);
