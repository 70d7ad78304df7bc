// The simulated UEFI Shell 2.x: its protocol and an image's parameters, answering as firmware's shell does.
#include "sim/Internal.h"

namespace sim {

namespace {

// "fs0" -> "FS0": the shell shows map names in upper case.
std::u16string UpperAscii(std::u16string Text) {
  for (char16_t &C : Text) {
    if (C >= u'a' && C <= u'z') {
      C = (char16_t)(C - u'a' + u'A');
    }
  }
  return Text;
}

// The shell's own form of a current directory: "FS0:" at the root (no backslash), "FS0:\\tools"
// below it (no closing backslash either). The text stays the shell's: the caller does not free
// it, and it holds until the same device is asked again.
const CHAR16 *EFIAPI GetCurDirService(const CHAR16 *FileSystemMapping) {
  FirmwareState &S = State();
  if (S.CurrentDirNull) {
    return nullptr;
  }
  const std::u16string Key = FileSystemMapping ? MapKey(FileSystemMapping) : S.CurrentDevice;
  VolumeRecord *V = FindVolume(S, Key);
  if (!V) {
    return nullptr;
  }
  std::u16string Text = UpperAscii(V->MapName) + u":";
  for (const std::u16string &Part : CurrentDirParts(S, Key)) {
    Text += u"\\" + Part;
  }
  std::u16string &Kept = S.CurDirTexts[Key];
  Kept = Text;
  return Kept.c_str();
}

// "fs0:\\sub\\NEW.txt", or "NEW.txt" with "fs0:\\sub" current -> the volume's nodes, ONE file
// path node "\\sub\\NEW.txt", the end node; "fs0:" alone names fs0's current directory (its
// root "\\" unless a cd went elsewhere). The file need not exist. The path is a new pool block:
// the caller frees it.
EFI_DEVICE_PATH_PROTOCOL *EFIAPI GetDevicePathFromFilePathService(const CHAR16 *Path) {
  FirmwareState &S = State();
  if (!Path) {
    return nullptr;
  }
  const ShellPath Resolved = ResolveShellPath(S, Path);
  VolumeRecord *V = Resolved.Volume;
  if (!V) {
    return nullptr;
  }
  const auto *Volume = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(V->DevicePath.data());
  std::vector<UINT8> Bytes(V->DevicePath.begin(), V->DevicePath.begin() + (ptrdiff_t)DevicePathBytes(Volume));
  std::u16string Joined;
  for (const std::u16string &Part : Resolved.Parts) {
    Joined += u"\\" + Part;
  }
  AppendFilePathNode(Bytes, Joined.empty() ? u"\\" : Joined);
  AppendEndNode(Bytes);
  VOID *Block = FirmwareAllocate(S, Bytes.size());
  std::memcpy(Block, Bytes.data(), Bytes.size());
  return static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Block);
}

// Names from the same table as the legacy shell's ShellProtocolName; the text stays the shell's.
EFI_STATUS EFIAPI GetGuidNameService(const EFI_GUID *Guid, const CHAR16 **GuidName) {
  FirmwareState &S = State();
  if (!Guid || !GuidName) {
    return EFI_INVALID_PARAMETER;
  }
  const std::u16string Text = LowerAscii(GuidText(*Guid));
  for (auto &[Key, Name] : S.Owner->ProtocolNames) {
    if (LowerAscii(Key) == Text) {
      *GuidName = Name.c_str();
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

// ---- Members that are not simulated --------------------------------------------------------

EFI_STATUS EFIAPI ExecuteService(EFI_HANDLE *, CHAR16 *, CHAR16 **, EFI_STATUS *) { return EFI_UNSUPPORTED; }
const CHAR16 *EFIAPI GetEnvService(const CHAR16 *) { return nullptr; }
EFI_STATUS EFIAPI SetEnvService(const CHAR16 *, const CHAR16 *, BOOLEAN) { return EFI_UNSUPPORTED; }
const CHAR16 *EFIAPI GetAliasService(const CHAR16 *, BOOLEAN *) { return nullptr; }
EFI_STATUS EFIAPI SetAliasService(const CHAR16 *, const CHAR16 *, BOOLEAN, BOOLEAN) { return EFI_UNSUPPORTED; }
const EFI_DEVICE_PATH_PROTOCOL *EFIAPI GetDevicePathFromMapService(const CHAR16 *) { return nullptr; }
const CHAR16 *EFIAPI GetMapFromDevicePathService(EFI_DEVICE_PATH_PROTOCOL **) { return nullptr; }
CHAR16 *EFIAPI GetFilePathFromDevicePathService(const EFI_DEVICE_PATH_PROTOCOL *) { return nullptr; }
EFI_STATUS EFIAPI SetCurDirService(const CHAR16 *, const CHAR16 *) { return EFI_UNSUPPORTED; }
BOOLEAN EFIAPI FalseService() { return FALSE; }
VOID EFIAPI NothingService() {}
EFI_STATUS EFIAPI OpenFileByNameService(const CHAR16 *, SHELL_FILE_HANDLE *, UINT64) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI CloseFileService(SHELL_FILE_HANDLE) { return EFI_UNSUPPORTED; }

// Members declared without a signature: every one of them answers a status except the two
// that answer a pointer (GetFileInfo and GetEnvEx), which get the null one. Extra arguments
// are harmless: the caller cleans up after the call.
UINTN EFIAPI UnsupportedService() { return EFI_UNSUPPORTED; }
UINTN EFIAPI NullService() { return 0; }

VOID *Untyped(UINTN(EFIAPI *Service)()) { return reinterpret_cast<VOID *>(Service); }

} // namespace

void InstallUefiShell(FirmwareState &S) {
  EFI_SHELL_PROTOCOL &U = S.UefiShell;
  U.Execute = ExecuteService;
  U.GetEnv = GetEnvService;
  U.SetEnv = SetEnvService;
  U.GetAlias = GetAliasService;
  U.SetAlias = SetAliasService;
  U.GetHelpText = Untyped(UnsupportedService);
  U.GetDevicePathFromMap = GetDevicePathFromMapService;
  U.GetMapFromDevicePath = GetMapFromDevicePathService;
  U.GetDevicePathFromFilePath = GetDevicePathFromFilePathService;
  U.GetFilePathFromDevicePath = GetFilePathFromDevicePathService;
  U.SetMap = Untyped(UnsupportedService);
  U.GetCurDir = GetCurDirService;
  U.SetCurDir = SetCurDirService;
  U.OpenFileList = Untyped(UnsupportedService);
  U.FreeFileList = Untyped(UnsupportedService);
  U.RemoveDupInFileList = Untyped(UnsupportedService);
  U.BatchIsActive = FalseService;
  U.IsRootShell = FalseService;
  U.EnablePageBreak = NothingService;
  U.DisablePageBreak = NothingService;
  U.GetPageBreak = FalseService;
  U.GetDeviceName = Untyped(UnsupportedService);
  U.GetFileInfo = Untyped(NullService);
  U.SetFileInfo = Untyped(UnsupportedService);
  U.OpenFileByName = OpenFileByNameService;
  U.CloseFile = CloseFileService;
  for (VOID **Member : {&U.CreateFile, &U.ReadFile, &U.WriteFile, &U.DeleteFile, &U.DeleteFileByName,
                        &U.GetFilePosition, &U.SetFilePosition, &U.FlushFile, &U.FindFiles, &U.FindFilesInDir,
                        &U.GetFileSize, &U.OpenRoot, &U.OpenRootByHandle, &U.RegisterGuidName, &U.GetGuidFromName}) {
    *Member = Untyped(UnsupportedService);
  }
  U.ExecutionBreak = nullptr;
  U.MajorVersion = 2;
  U.MinorVersion = 2;
  U.GetGuidName = GetGuidNameService;
  U.GetEnvEx = Untyped(NullService);
}

void SetArguments(FirmwareState &S, const std::vector<std::u16string> &Argv) {
  S.ParameterTexts.assign(1, S.ArgZero);
  S.ParameterTexts.insert(S.ParameterTexts.end(), Argv.begin(), Argv.end());
  S.ParameterArgv.clear();
  for (std::u16string &Text : S.ParameterTexts) {
    S.ParameterArgv.push_back(Text.data());
  }
  S.ParameterArgv.push_back(nullptr);
}

// Puts the shell protocol and the image's parameters in place for a run from the UEFI Shell
// 2.x, or takes them away for any other run.
void OfferUefiShell(FirmwareState &S, bool On, const std::vector<std::u16string> &Argv) {
  if (!On) {
    if (S.UefiShellHandle) {
      S.Owner->UninstallProtocol(S.UefiShellHandle, EFI_SHELL_PROTOCOL_GUID);
    }
    S.Owner->UninstallProtocol(S.Image, EFI_SHELL_PARAMETERS_PROTOCOL_GUID);
    return;
  }
  if (!S.UefiShellHandle) {
    S.UefiShellHandle = CreateHandle(S);
  }
  S.Owner->InstallProtocol(S.UefiShellHandle, EFI_SHELL_PROTOCOL_GUID, &S.UefiShell);
  SetArguments(S, Argv);
  S.ShellParameters =
      EFI_SHELL_PARAMETERS_PROTOCOL{S.ParameterArgv.data(), S.ParameterTexts.size(), nullptr, nullptr, nullptr};
  S.Owner->InstallProtocol(S.Image, EFI_SHELL_PARAMETERS_PROTOCOL_GUID, &S.ShellParameters);
}

// ---- Firmware members --------------------------------------------------------------------

EFI_SHELL_PROTOCOL *Firmware::UefiShell() { return &P->UefiShell; }

EFI_HANDLE Firmware::UefiShellHandle() const { return P->UefiShellHandle; }

} // namespace sim
