// The shell interfaces an application binds to: the legacy shell application and shell
// services interfaces (by byte offset), the failed-check reporter, and the UEFI Shell 2.x
// protocols that the bridge translates from.
#pragma once

#include "efi/Protocols.h"

// Gives the memory layouts and GUIDs of two generations of shell interface, so that an application
// bound to the legacy one can be served from a UEFI Shell 2.x. The bridge reads arguments and
// standard streams from EFI_SHELL_PARAMETERS_PROTOCOL and reaches the shell's functions through
// EFI_SHELL_PROTOCOL, and presents them as SHELL_APP_PROTOCOL and SHELL_SERVICES_PROTOCOL. Callers
// find members by byte offset alone, so the opaque and VOID pointer slots are as binding as the
// typed ones.
constexpr EFI_GUID SHELL_APP_PROTOCOL_GUID = {
    0x47C7B223, 0xC42A, 0x11D2, {0x8E, 0x57, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
constexpr EFI_GUID SHELL_SERVICES_PROTOCOL_GUID = {
    0x47C7B221, 0xC42A, 0x11D2, {0x8E, 0x57, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
// Has the type of the V2Signature member, which is stored inside the services interface at offset
// 96.
constexpr EFI_GUID SHELL_SERVICES_V2_SIGNATURE = {
    0xD2C18636, 0x40E5, 0x4EB5, {0xA3, 0x1B, 0x36, 0x69, 0x5F, 0xD4, 0x2C, 0x87}};
constexpr EFI_GUID CHECK_REPORT_PROTOCOL_GUID = {
    0xBE499C92, 0x7D4B, 0x11D4, {0xBC, 0xEE, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81}};
constexpr EFI_GUID DEBUG_MASK_VARIABLE_GUID = {
    0x59D1C24F, 0x50F1, 0x401A, {0xB1, 0x01, 0xF3, 0x3E, 0x0D, 0xAE, 0xD4, 0x43}};

// The shell application interface, installed on the image handle of an application that the
// shell started. The library only requires that it is there; the bridge fills it.
struct SHELL_APP_PROTOCOL {
  EFI_HANDLE ImageHandle;
  EFI_LOADED_IMAGE_PROTOCOL *Info;
  CHAR16 **Argv;
  UINTN Argc;
  CHAR16 **RedirArgv;
  UINTN RedirArgc;
  // Typed as files here, while EFI_SHELL_PARAMETERS_PROTOCOL has VOID pointers; C++ needs an
  // explicit cast to go from those to these.
  EFI_FILE_PROTOCOL *StdIn;
  EFI_FILE_PROTOCOL *StdOut;
  EFI_FILE_PROTOCOL *StdErr;
};
static_assert(sizeof(SHELL_APP_PROTOCOL) == 72);

// The shell services interface. Its operations take no pointer to the interface; only the
// members at the offsets asserted below are part of the contract, the rest is opaque.
struct SHELL_SERVICES_PROTOCOL {
  // Five pointers take 40 bytes and put ShellProtocolName at 40. To give an opaque slot a type,
  // split the array and keep the total: the 18 slots of Opaque4 span 160 to 304.
  VOID *Opaque0[5];
  CHAR16 *(EFIAPI *ShellProtocolName)(const EFI_GUID *Protocol, VOID *Reserved);
  // Returns a writable CHAR16 pointer, while GetCurDir of the 2.x shell returns a const one, so
  // the result can't be passed through without a cast or a copy.
  CHAR16 *(EFIAPI *ShellCurrentDir)(const CHAR16 *DeviceName);
  VOID *Opaque1[5];
  // Sixteen bytes inline, not a pointer to a GUID; the version numbers follow at 112 and 116.
  EFI_GUID V2Signature;
  UINT32 MajorVersion;
  UINT32 MinorVersion;
  VOID *Opaque2;
  EFI_STATUS(EFIAPI *ShellBindHook)();
  VOID *Opaque3;
  EFI_STATUS(EFIAPI *ShellSetFlagWord)(UINT32 FlagWord);
  UINT32(EFIAPI *ShellGetFlagWord)();
  VOID *Opaque4[18];
  EFI_DEVICE_PATH_PROTOCOL *(EFIAPI *ShellNameToDevicePath)(const CHAR16 *Name);
};
static_assert(offsetof(SHELL_SERVICES_PROTOCOL, ShellProtocolName) == 40);
static_assert(offsetof(SHELL_SERVICES_PROTOCOL, ShellCurrentDir) == 48);
static_assert(offsetof(SHELL_SERVICES_PROTOCOL, V2Signature) == 96);
static_assert(offsetof(SHELL_SERVICES_PROTOCOL, MajorVersion) == 112);
static_assert(offsetof(SHELL_SERVICES_PROTOCOL, MinorVersion) == 116);
static_assert(offsetof(SHELL_SERVICES_PROTOCOL, ShellBindHook) == 128);
static_assert(offsetof(SHELL_SERVICES_PROTOCOL, ShellSetFlagWord) == 144);
static_assert(offsetof(SHELL_SERVICES_PROTOCOL, ShellGetFlagWord) == 152);
static_assert(offsetof(SHELL_SERVICES_PROTOCOL, ShellNameToDevicePath) == 304);
static_assert(sizeof(SHELL_SERVICES_PROTOCOL) == 312);

// The environment's failed-check reporter. Only its first member is used.
struct CHECK_REPORT_PROTOCOL {
  // Unlike the shell services, this takes the interface as its first argument. Both strings are
  // CHAR8.
  VOID(EFIAPI *ReportFailedCheck)
  (CHECK_REPORT_PROTOCOL *This, const CHAR8 *FileName, UINTN LineNumber, const CHAR8 *Description);
};
static_assert(offsetof(CHECK_REPORT_PROTOCOL, ReportFailedCheck) == 0);

// ---- UEFI Shell 2.x ------------------------------------------------------------------------

constexpr EFI_GUID EFI_SHELL_PROTOCOL_GUID = {
    0x6302D008, 0x7F9B, 0x4F30, {0x87, 0xAC, 0x60, 0xC9, 0xFE, 0xF5, 0xDA, 0x4E}};
constexpr EFI_GUID EFI_SHELL_PARAMETERS_PROTOCOL_GUID = {
    0x752F3136, 0x4E16, 0x4FDC, {0xA2, 0x2A, 0xE5, 0xF4, 0x68, 0x12, 0xF4, 0xCA}};

using SHELL_FILE_HANDLE = VOID *;

// The functions take no This pointer. Members left as VOID pointers only hold their places; giving
// one its real signature keeps the offsets, as both kinds of pointer take 8 bytes.
struct EFI_SHELL_PROTOCOL {
  EFI_STATUS(EFIAPI *Execute)
  (EFI_HANDLE *ParentImageHandle, CHAR16 *CommandLine, CHAR16 **Environment, EFI_STATUS *StatusCode);
  // The string belongs to the shell: don't free or change it. A null Name returns the names of all
  // variables, each ended by a NUL.
  const CHAR16 *(EFIAPI *GetEnv)(const CHAR16 *Name);
  EFI_STATUS(EFIAPI *SetEnv)(const CHAR16 *Name, const CHAR16 *Value, BOOLEAN Volatile);
  const CHAR16 *(EFIAPI *GetAlias)(const CHAR16 *Alias, BOOLEAN *Volatile);
  EFI_STATUS(EFIAPI *SetAlias)(const CHAR16 *Command, const CHAR16 *Alias, BOOLEAN Replace, BOOLEAN Volatile);
  VOID *GetHelpText;
  const EFI_DEVICE_PATH_PROTOCOL *(EFIAPI *GetDevicePathFromMap)(const CHAR16 *Mapping);
  // Moves the caller's pointer on to the part of the path that the mapping doesn't cover, so pass
  // a copy if the start is still needed.
  const CHAR16 *(EFIAPI *GetMapFromDevicePath)(EFI_DEVICE_PATH_PROTOCOL **DevicePath);
  // Unlike the const result of GetDevicePathFromMap, this path is allocated for the caller, who
  // frees it. The same goes for the string from GetFilePathFromDevicePath.
  EFI_DEVICE_PATH_PROTOCOL *(EFIAPI *GetDevicePathFromFilePath)(const CHAR16 *Path);
  CHAR16 *(EFIAPI *GetFilePathFromDevicePath)(const EFI_DEVICE_PATH_PROTOCOL *Path);
  VOID *SetMap;
  const CHAR16 *(EFIAPI *GetCurDir)(const CHAR16 *FileSystemMapping);
  EFI_STATUS(EFIAPI *SetCurDir)(const CHAR16 *FileSystem, const CHAR16 *Dir);
  VOID *OpenFileList;
  VOID *FreeFileList;
  VOID *RemoveDupInFileList;
  BOOLEAN(EFIAPI *BatchIsActive)();
  BOOLEAN(EFIAPI *IsRootShell)();
  VOID(EFIAPI *EnablePageBreak)();
  VOID(EFIAPI *DisablePageBreak)();
  BOOLEAN(EFIAPI *GetPageBreak)();
  VOID *GetDeviceName;
  VOID *GetFileInfo;
  VOID *SetFileInfo;
  // A handle opened here is released with CloseFile.
  EFI_STATUS(EFIAPI *OpenFileByName)(const CHAR16 *FileName, SHELL_FILE_HANDLE *FileHandle, UINT64 OpenMode);
  EFI_STATUS(EFIAPI *CloseFile)(SHELL_FILE_HANDLE FileHandle);
  VOID *CreateFile;
  VOID *ReadFile;
  VOID *WriteFile;
  VOID *DeleteFile;
  VOID *DeleteFileByName;
  VOID *GetFilePosition;
  VOID *SetFilePosition;
  VOID *FlushFile;
  VOID *FindFiles;
  VOID *FindFilesInDir;
  VOID *GetFileSize;
  VOID *OpenRoot;
  VOID *OpenRootByHandle;
  // An event, not a function: the shell signals it when the user asks to break off. It belongs to
  // the shell, so a program may check it but must not close it.
  EFI_EVENT ExecutionBreak;
  UINT32 MajorVersion;
  UINT32 MinorVersion;
  VOID *RegisterGuidName;
  // The name comes back through GuidName and stays the shell's, so it must not be freed.
  EFI_STATUS(EFIAPI *GetGuidName)(const EFI_GUID *Guid, const CHAR16 **GuidName);
  VOID *GetGuidFromName;
  VOID *GetEnvEx;
};
static_assert(offsetof(EFI_SHELL_PROTOCOL, GetDevicePathFromFilePath) == 64);
static_assert(offsetof(EFI_SHELL_PROTOCOL, GetCurDir) == 88);
static_assert(offsetof(EFI_SHELL_PROTOCOL, OpenFileByName) == 192);
static_assert(offsetof(EFI_SHELL_PROTOCOL, ExecutionBreak) == 312);
static_assert(offsetof(EFI_SHELL_PROTOCOL, MajorVersion) == 320);
static_assert(offsetof(EFI_SHELL_PROTOCOL, GetGuidName) == 336);
static_assert(sizeof(EFI_SHELL_PROTOCOL) == 360);

// Carries what SHELL_APP_PROTOCOL holds from Argv on, but with Argv at offset 0 instead of 16 and
// no redirection arguments between Argc and StdIn. StdIn is at 16 here and at 48 there, so the
// members must be copied one by one.
struct EFI_SHELL_PARAMETERS_PROTOCOL {
  CHAR16 **Argv;
  UINTN Argc;
  SHELL_FILE_HANDLE StdIn;
  SHELL_FILE_HANDLE StdOut;
  SHELL_FILE_HANDLE StdErr;
};
static_assert(sizeof(EFI_SHELL_PARAMETERS_PROTOCOL) == 40);
