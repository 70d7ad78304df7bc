// The simulated shell: the application and services interfaces, current directories, path mapping.
#include <utility>

#include "sim/Internal.h"

namespace sim {

namespace {

// Members of the services interface that the system never calls hold a trap each, so that a
// call through a wrong offset stops at once and names the offset.
template <size_t Slot> UINTN EFIAPI OpaqueTrap() {
  Fatal("shell services member at byte offset %zu was called; it is not part of the simulated shell",
        Slot * sizeof(VOID *));
}

using Trap = UINTN(EFIAPI *)();

template <size_t... Slots> constexpr std::array<Trap, sizeof...(Slots)> MakeTraps(std::index_sequence<Slots...>) {
  return {&OpaqueTrap<Slots>...};
}

constexpr auto Traps = MakeTraps(std::make_index_sequence<sizeof(SHELL_SERVICES_PROTOCOL) / sizeof(VOID *)>());

VOID *TrapAt(size_t Offset) { return reinterpret_cast<VOID *>(Traps[Offset / sizeof(VOID *)]); }

CHAR16 *EFIAPI ShellProtocolNameService(const EFI_GUID *Protocol, VOID *) {
  FirmwareState &S = State();
  if (!Protocol) {
    return nullptr;
  }
  const std::u16string Text = GuidText(*Protocol);
  for (auto &[Key, Name] : S.Owner->ProtocolNames) {
    if (LowerAscii(Key) == LowerAscii(Text)) {
      return Name.data();
    }
  }
  return nullptr;
}

// A new pool block each time: the caller releases it, and the pool checks that it does.
CHAR16 *EFIAPI ShellCurrentDirService(const CHAR16 *DeviceName) {
  FirmwareState &S = State();
  if (S.CurrentDirNull) {
    return nullptr;
  }
  const std::u16string Key = DeviceName ? MapKey(DeviceName) : S.CurrentDevice;
  std::u16string Dir;
  if (auto It = S.CurrentDirs.find(Key); It != S.CurrentDirs.end()) {
    Dir = It->second;
  } else if (VolumeRecord *V = FindVolume(S, Key)) {
    Dir = V->MapName + u":\\";
  } else {
    return nullptr;
  }
  auto *Copy = static_cast<CHAR16 *>(FirmwareAllocate(S, (Dir.size() + 1) * sizeof(CHAR16)));
  std::memcpy(Copy, Dir.c_str(), (Dir.size() + 1) * sizeof(CHAR16));
  return Copy;
}

EFI_STATUS EFIAPI ShellBindHookService() {
  ++State().BindHookCalls;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ShellSetFlagWordService(UINT32 FlagWord) {
  State().FlagWord = FlagWord;
  return EFI_SUCCESS;
}

UINT32 EFIAPI ShellGetFlagWordService() { return State().FlagWord; }

// "fs0:\\dir\\file.txt" -> the volume's nodes, a file path node "\\dir\\file.txt", the end
// node. A name without a map name is taken on the current device, and a relative one from
// that device's current directory: with "fs0:\\tools" current, "SN.txt" gives the node
// "\\tools\\SN.txt". "fs0:" alone gives the volume's own path. The file need not exist.
EFI_DEVICE_PATH_PROTOCOL *EFIAPI ShellNameToDevicePathService(const CHAR16 *Name) {
  FirmwareState &S = State();
  if (!Name) {
    return nullptr;
  }
  const ShellPath Resolved = ResolveShellPath(S, Name);
  VolumeRecord *V = Resolved.Volume;
  if (!V) {
    return nullptr;
  }
  const auto *Volume = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(V->DevicePath.data());
  std::vector<UINT8> Path(V->DevicePath.begin(), V->DevicePath.begin() + (ptrdiff_t)DevicePathBytes(Volume));
  if (!Resolved.VolumeItself) {
    const std::vector<std::u16string> &Parts = Resolved.Parts;
    if (S.SplitFilePathNodes && !Parts.empty()) {
      for (size_t I = 0; I < Parts.size(); ++I) {
        AppendFilePathNode(Path, I == 0 ? u"\\" + Parts[I] : Parts[I]);
      }
    } else {
      std::u16string Joined;
      for (const std::u16string &Part : Parts) {
        Joined += u"\\" + Part;
      }
      AppendFilePathNode(Path, Joined.empty() ? u"\\" : Joined);
    }
  }
  AppendEndNode(Path);
  S.ShellPaths.push_back(std::move(Path));
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(S.ShellPaths.back().data());
}

} // namespace

// ---- Shell paths, shared with the UEFI Shell 2.x ---------------------------------------------

std::u16string MapKey(std::u16string Name) {
  if (!Name.empty() && Name.back() == u':') {
    Name.pop_back();
  }
  return LowerAscii(Name);
}

std::vector<std::u16string> PathComponents(const std::u16string &Path) {
  std::vector<std::u16string> Out;
  size_t Start = 0;
  while (Start <= Path.size()) {
    size_t End = Path.find(u'\\', Start);
    if (End == std::u16string::npos) {
      End = Path.size();
    }
    const std::u16string Part = Path.substr(Start, End - Start);
    if (Part == u"..") {
      if (!Out.empty()) {
        Out.pop_back();
      }
    } else if (!Part.empty() && Part != u".") {
      Out.push_back(Part);
    }
    Start = End + 1;
  }
  return Out;
}

// The directory part (after the colon) of the device's current directory text, e.g. "\\tools".
std::vector<std::u16string> CurrentDirParts(FirmwareState &S, const std::u16string &Key) {
  auto It = S.CurrentDirs.find(Key);
  if (It == S.CurrentDirs.end()) {
    return {};
  }
  const size_t Colon = It->second.find(u':');
  return PathComponents(Colon == std::u16string::npos ? It->second : It->second.substr(Colon + 1));
}

// A colon before the first backslash ends a map name; one after it is part of a file name
// (which the volume then refuses).
ShellPath ResolveShellPath(FirmwareState &S, const std::u16string &Text) {
  ShellPath Out;
  Out.Key = S.CurrentDevice;
  std::u16string Rest = Text;
  const size_t Colon = Text.find(u':');
  const bool HasMap = Colon != std::u16string::npos && Text.find(u'\\') > Colon;
  if (HasMap) {
    Out.Key = MapKey(Text.substr(0, Colon));
    Rest = Text.substr(Colon + 1);
  }
  Out.Volume = FindVolume(S, Out.Key);
  Out.VolumeItself = HasMap && Rest.empty();
  if (!Rest.empty() && Rest.front() == u'\\') {
    Out.Parts = PathComponents(Rest);
  } else {
    std::u16string Full;
    for (const std::u16string &Part : CurrentDirParts(S, Out.Key)) {
      Full += u"\\" + Part;
    }
    Out.Parts = PathComponents(Full + u"\\" + Rest);
  }
  return Out;
}

void InstallShell(FirmwareState &S) {
  S.Argv = {S.ArgZero.data(), nullptr};
  SHELL_APP_PROTOCOL &A = S.ShellApp;
  A.ImageHandle = S.Image;
  A.Info = &S.LoadedImage;
  A.Argv = S.Argv.data();
  A.Argc = 1;

  SHELL_SERVICES_PROTOCOL &V = S.ShellServices;
  for (size_t I = 0; I < 5; ++I) {
    V.Opaque0[I] = TrapAt(offsetof(SHELL_SERVICES_PROTOCOL, Opaque0) + I * sizeof(VOID *));
  }
  for (size_t I = 0; I < 5; ++I) {
    V.Opaque1[I] = TrapAt(offsetof(SHELL_SERVICES_PROTOCOL, Opaque1) + I * sizeof(VOID *));
  }
  V.Opaque2 = TrapAt(offsetof(SHELL_SERVICES_PROTOCOL, Opaque2));
  V.Opaque3 = TrapAt(offsetof(SHELL_SERVICES_PROTOCOL, Opaque3));
  for (size_t I = 0; I < 18; ++I) {
    V.Opaque4[I] = TrapAt(offsetof(SHELL_SERVICES_PROTOCOL, Opaque4) + I * sizeof(VOID *));
  }
  V.ShellProtocolName = ShellProtocolNameService;
  V.ShellCurrentDir = ShellCurrentDirService;
  V.V2Signature = SHELL_SERVICES_V2_SIGNATURE;
  V.MajorVersion = 2;
  V.MinorVersion = 0;
  V.ShellBindHook = ShellBindHookService;
  V.ShellSetFlagWord = ShellSetFlagWordService;
  V.ShellGetFlagWord = ShellGetFlagWordService;
  V.ShellNameToDevicePath = ShellNameToDevicePathService;

  S.CurrentDevice = u"fs0";
  S.CurrentDirs[u"fs0"] = u"fs0:\\";
  S.Owner->InstallProtocol(S.Image, SHELL_APP_PROTOCOL_GUID, &S.ShellApp);
  S.Owner->InstallProtocol(S.Image, SHELL_SERVICES_PROTOCOL_GUID, &S.ShellServices);
}

// ---- Firmware members --------------------------------------------------------------------

SHELL_SERVICES_PROTOCOL *Firmware::ShellServices() { return &P->ShellServices; }

SHELL_APP_PROTOCOL *Firmware::ShellApp() { return &P->ShellApp; }

// "fs1:\\tools" makes fs1 the current device with \\tools its current directory; a text
// without a map name sets the directory of the current device.
void Firmware::SetCurrentDir(const std::u16string &Dir) {
  const size_t Colon = Dir.find(u':');
  if (Colon != std::u16string::npos) {
    P->CurrentDevice = MapKey(Dir.substr(0, Colon));
  }
  P->CurrentDirs[P->CurrentDevice] = Dir;
}

void Firmware::SetCurrentDirNull(bool Null) { P->CurrentDirNull = Null; }

UINT32 Firmware::FlagWord() const { return P->FlagWord; }

void Firmware::SetFlagWord(UINT32 Word) { P->FlagWord = Word; }

size_t Firmware::BindHookCalls() const { return P->BindHookCalls; }

void Firmware::SetSplitFilePathNodes(bool On) { P->SplitFilePathNodes = On; }

} // namespace sim
