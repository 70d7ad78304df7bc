// Simulated image loading: image files on volumes, LoadImage, StartImage, Exit and UnloadImage.
#include <fstream>

#include "sim/Internal.h"

namespace sim {

namespace fs = std::filesystem;

namespace {

EFI_MEMORY_TYPE DataTypeFor(EFI_MEMORY_TYPE CodeType) {
  switch (CodeType) {
    case EfiLoaderCode:
      return EfiLoaderData;
    case EfiBootServicesCode:
      return EfiBootServicesData;
    case EfiRuntimeServicesCode:
      return EfiRuntimeServicesData;
    default:
      return CodeType;
  }
}

// The image LoadImage made for Handle, while it is loaded.
ImageRecord *FindImage(FirmwareState &S, EFI_HANDLE Handle) {
  if (!Handle) {
    return nullptr;
  }
  for (auto &R : S.Images) {
    if (R->Handle == Handle && R->State != ImageRecord::Unloaded) {
      return R.get();
    }
  }
  return nullptr;
}

// Takes the loaded image protocol away; the handle goes with it unless someone installed
// another protocol on it (the bridge's interfaces, say, until it uninstalls them).
void Unload(FirmwareState &S, ImageRecord &R) {
  RemoveProtocol(FindHandle(S, R.Handle), EFI_LOADED_IMAGE_PROTOCOL_GUID);
  R.State = ImageRecord::Unloaded;
}

// A file's device path: one volume's nodes, then file path nodes up to the end node. The
// texts of several file path nodes join with a backslash where neither has one:
// "\\tools" + "BoardId.efi" reads "\\tools\\BoardId.efi". Anything else names no file.
bool SplitFilePath(FirmwareState &S, const EFI_DEVICE_PATH_PROTOCOL *Path, VolumeRecord *&Volume, std::u16string &Text,
                   size_t &FileOffset) {
  const size_t Given = DevicePathBytes(Path);
  const auto *Bytes = reinterpret_cast<const UINT8 *>(Path);
  Volume = nullptr;
  for (auto &V : S.Volumes) {
    const size_t Own = DevicePathBytes(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(V->DevicePath.data()));
    if (Own <= Given && std::memcmp(V->DevicePath.data(), Bytes, Own) == 0) {
      Volume = V.get();
      FileOffset = Own;
    }
  }
  if (!Volume || FileOffset == Given) {
    return false;
  }
  Text.clear();
  for (size_t Offset = FileOffset; Offset < Given;) {
    const auto *Node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Bytes + Offset);
    const size_t Length = DevicePathNodeLength(Node);
    if (Node->Type != MEDIA_DEVICE_PATH || Node->SubType != MEDIA_FILEPATH_DP) {
      return false;
    }
    std::u16string Part;
    for (size_t At = sizeof(EFI_DEVICE_PATH_PROTOCOL); At + 1 < Length; At += sizeof(CHAR16)) {
      const auto C = (char16_t)(Bytes[Offset + At] | (Bytes[Offset + At + 1] << 8));
      if (C == 0) {
        break;
      }
      Part += C;
    }
    if (!Text.empty() && !Part.empty() && Text.back() != u'\\' && Part.front() != u'\\') {
      Text += u'\\';
    }
    Text += Part;
    Offset += Length;
  }
  return true;
}

// ---- Boot services -------------------------------------------------------------------------

// Loads image files only: a source buffer in memory is not simulated.
EFI_STATUS EFIAPI LoadImageService(BOOLEAN, EFI_HANDLE ParentImageHandle, EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                   VOID *SourceBuffer, UINTN, EFI_HANDLE *ImageHandle) {
  FirmwareState &S = State();
  if (!ImageHandle) {
    return EFI_INVALID_PARAMETER;
  }
  HandleRecord *Parent = FindHandle(S, ParentImageHandle);
  if (!Parent || !FindProtocol(Parent, EFI_LOADED_IMAGE_PROTOCOL_GUID)) {
    return EFI_INVALID_PARAMETER;
  }
  if (SourceBuffer) {
    return EFI_UNSUPPORTED;
  }
  if (!DevicePath) {
    return EFI_NOT_FOUND;
  }

  VolumeRecord *V = nullptr;
  std::u16string Text;
  size_t FileOffset = 0;
  if (!SplitFilePath(S, DevicePath, V, Text, FileOffset)) {
    return EFI_NOT_FOUND;
  }
  const std::optional<fs::path> Host = FindHostEntry(*V, PathComponents(Text));
  if (!Host) {
    return EFI_NOT_FOUND;
  }
  std::error_code Ec;
  const auto It = S.ImageFiles.find(fs::weakly_canonical(*Host, Ec).string());
  if (Ec || It == S.ImageFiles.end()) {
    return EFI_LOAD_ERROR;
  }

  auto R = std::make_unique<ImageRecord>();
  const auto *Bytes = reinterpret_cast<const UINT8 *>(DevicePath);
  R->FilePath.assign(Bytes + FileOffset, Bytes + DevicePathBytes(DevicePath));
  AppendEndNode(R->FilePath);
  R->Entry = It->second.Entry;
  EFI_LOADED_IMAGE_PROTOCOL &Info = R->Info;
  Info.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  Info.ParentHandle = ParentImageHandle;
  Info.SystemTable = &S.St;
  Info.DeviceHandle = V->Handle;
  Info.FilePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(R->FilePath.data());
  Info.ImageCodeType = It->second.CodeType;
  Info.ImageDataType = DataTypeFor(It->second.CodeType);
  HandleRecord *H = static_cast<HandleRecord *>(CreateHandle(S));
  H->Transient = true;
  H->Protocols.push_back(ProtocolEntry{EFI_LOADED_IMAGE_PROTOCOL_GUID, &Info, ++S.ProtocolSeq});
  R->Handle = H;
  *ImageHandle = H;
  S.Images.push_back(std::move(R));
  return EFI_SUCCESS;
}

// An application is unloaded when its entry point returns or it exits; a driver stays
// resident unless it ended with an error. The exit data goes to the caller that asked for it
// (it frees it), and is freed here otherwise.
EFI_STATUS EFIAPI StartImageService(EFI_HANDLE ImageHandle, UINTN *ExitDataSize, CHAR16 **ExitData) {
  FirmwareState &S = State();
  ImageRecord *R = FindImage(S, ImageHandle);
  if (!R || R->State != ImageRecord::Loaded) {
    return EFI_INVALID_PARAMETER;
  }
  R->State = ImageRecord::Running;
  RunningImage &E = S.Running.emplace_back();
  E.Handle = ImageHandle;
  E.Record = R;
  E.WantsExitData = ExitData != nullptr;
  const EFI_STATUS Status = EnterImage(S, E, R->Entry);
  // E is the innermost running image again: an Exit further in removed the ones above it.
  if (ExitData) {
    *ExitData = E.ExitData;
    if (ExitDataSize) {
      *ExitDataSize = E.ExitDataSize;
    }
  }
  S.Running.pop_back();
  if (R->Info.ImageCodeType == EfiLoaderCode || EFI_ERROR(Status)) {
    Unload(S, *R);
  } else {
    R->State = ImageRecord::Resident;
  }
  return Status;
}

// The images started from Target and still running end with it, and are unloaded.
void EndImagesAbove(FirmwareState &S, RunningImage &Target) {
  while (&S.Running.back() != &Target) {
    if (ImageRecord *Inner = S.Running.back().Record) {
      Unload(S, *Inner);
    }
    S.Running.pop_back();
  }
}

// Exit returns control to where the image was started (its StartImage, or RunImage): nothing
// after the call runs. An Exit of an outer image also ends the images it started, which are
// unloaded. This frame holds no object with a destructor, so the jump skips nothing that needs
// unwinding.
EFI_STATUS EFIAPI ExitService(EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus, UINTN ExitDataSize, CHAR16 *ExitData) {
  FirmwareState &S = State();
  if (S.Running.empty()) {
    Note("Exit called while no image runs (status 0x%llx): answered EFI_INVALID_PARAMETER",
         (unsigned long long)ExitStatus);
    return EFI_INVALID_PARAMETER;
  }
  auto Target = S.Running.end();
  for (auto It = S.Running.begin(); It != S.Running.end(); ++It) {
    if (It->Handle == ImageHandle) {
      Target = It;
    }
  }
  if (Target == S.Running.end()) {
    Note("Exit called with %p, which is not the handle of a running image", ImageHandle);
    return EFI_INVALID_PARAMETER;
  }
  EndImagesAbove(S, *Target);
  // Exit data is a pool block that the firmware takes over from the image.
  if (ExitData && Target->WantsExitData) {
    Target->ExitData = ExitData;
    Target->ExitDataSize = ExitDataSize;
  } else if (ExitData) {
    S.Bs.FreePool(ExitData);
  }
  Target->Exited = true;
  Target->ExitStatus = ExitStatus;
  std::longjmp(Target->Jump, 1);
}

// A reset ends every running image: control returns from RunImage with the reset's status.
// A refused type returns to the caller, as firmware does that cannot reset that way.
VOID EFIAPI ResetSystemService(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN, VOID *) {
  FirmwareState &S = State();
  S.Resets.push_back({ResetType, ResetStatus});
  if (S.RefusedResets.count(ResetType) != 0) {
    return;
  }
  if (S.Running.empty()) {
    Fatal("ResetSystem(type %u, status 0x%llx) while no image runs", (unsigned)ResetType,
          (unsigned long long)ResetStatus);
  }
  RunningImage &Outermost = S.Running.front();
  EndImagesAbove(S, Outermost);
  Outermost.ExitStatus = ResetStatus;
  std::longjmp(Outermost.Jump, 1);
}

// A loaded image that was never started is freed; a resident driver only through its own
// Unload routine. A running image cannot be unloaded.
EFI_STATUS EFIAPI UnloadImageService(EFI_HANDLE ImageHandle) {
  FirmwareState &S = State();
  ImageRecord *R = FindImage(S, ImageHandle);
  if (!R) {
    return EFI_INVALID_PARAMETER;
  }
  switch (R->State) {
    case ImageRecord::Loaded:
      Unload(S, *R);
      return EFI_SUCCESS;
    case ImageRecord::Resident: {
      if (!R->Info.Unload) {
        return EFI_UNSUPPORTED;
      }
      const EFI_STATUS Status = R->Info.Unload(ImageHandle);
      if (!EFI_ERROR(Status)) {
        Unload(S, *R);
      }
      return Status;
    }
    default:
      return EFI_UNSUPPORTED;
  }
}

} // namespace

// The jump target lives in E, in a list that keeps its address; the status goes through a
// volatile so that nothing of this frame is kept in a register across the jump.
EFI_STATUS EnterImage(FirmwareState &S, RunningImage &E, EFI_IMAGE_ENTRY_POINT Entry) {
  if (setjmp(E.Jump) == 0) {
    volatile EFI_STATUS Status = Entry(E.Handle, &S.St);
    return Status;
  }
  return E.ExitStatus;
}

void InstallImageServices(FirmwareState &S) {
  S.Bs.LoadImage = LoadImageService;
  S.Bs.StartImage = StartImageService;
  S.Bs.Exit = ExitService;
  S.Bs.UnloadImage = UnloadImageService;
  S.Rs.ResetSystem = ResetSystemService;
}

// ---- Firmware members --------------------------------------------------------------------

void Firmware::RegisterImage(const std::u16string &MapName, const std::u16string &PathOnVolume,
                             EFI_IMAGE_ENTRY_POINT Entry, EFI_MEMORY_TYPE CodeType) {
  FirmwareState &S = *P;
  VolumeRecord *V = FindVolume(S, MapName);
  if (!V) {
    Fatal("RegisterImage: no volume is mapped as \"%s\"", ToUtf8(MapName).c_str());
  }
  const std::vector<std::u16string> Parts = PathComponents(PathOnVolume);
  if (!Entry || Parts.empty()) {
    Fatal("RegisterImage: \"%s\" needs a file name and an entry point", ToUtf8(PathOnVolume).c_str());
  }
  fs::path Host = V->Root;
  for (const std::u16string &Part : Parts) {
    Host /= ToUtf8(Part);
  }
  std::error_code Ec;
  fs::create_directories(Host.parent_path(), Ec);
  // The bytes only make the file visible to the shell and the volume; what runs is Entry.
  std::ofstream(Host, std::ios::binary) << "MZ simulated image " << ToUtf8(PathOnVolume) << '\n';
  const fs::path Canonical = fs::canonical(Host, Ec);
  if (Ec) {
    Fatal("RegisterImage: cannot create %s", Host.c_str());
  }
  S.ImageFiles[Canonical.string()] = RegisteredImage{Entry, CodeType};
}

size_t Firmware::LoadedImages() const {
  size_t Count = 0;
  for (const auto &R : P->Images) {
    Count += R->State != ImageRecord::Unloaded ? 1 : 0;
  }
  return Count;
}

} // namespace sim
