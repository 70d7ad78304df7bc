// A volume in memory for a board booted from the network: FS0: with a few flat files in static memory, no pool.
//
// The application and the record step use it as they use the stick: SN.txt and PN.txt are
// created, written, closed and read back, BOARDS.TSV is appended to and read back. It keeps a
// handful of files in the root, without directories, each up to MEMORY_FILE_BYTES.
#include "station/Station.h"

#include "Library/Handle.h"
#include "Library/Mem.h"
#include "Library/Str.h"
#include "efi/DevicePathNodes.h"

namespace {

// Serves a small writable file system out of two fixed arrays, one of file slots and one of handle
// slots, through the firmware's own file protocol. Installing the volume clears both arrays and
// publishes the protocol; a caller then opens the root, opens or creates files from it, and each
// call maps its interface pointer back to a slot before touching any bytes. File contents belong
// to the file slot, while position and write permission belong to the handle, so several handles
// can share one file. Files can also be put in place directly, without a handle, once the volume
// has been installed.
constexpr UINTN FILE_COUNT = 6;
constexpr UINTN NAME_CHARS = 16;
constexpr UINTN HANDLE_COUNT = 8;

// Size never exceeds MEMORY_FILE_BYTES. Bytes past Size may be left over from earlier contents, so
// whatever raises Size over a gap has to zero that gap first.
struct MEMORY_FILE {
  bool Used;
  CHAR16 Name[NAME_CHARS];
  UINTN Size;
  UINT8 Bytes[MEMORY_FILE_BYTES];
};

// A handle is the interface itself followed by what it is open on: the root (File null) or a file.
struct MEMORY_HANDLE {
  EFI_FILE_PROTOCOL Interface;
  bool Open;
  MEMORY_FILE *File;
  // May lie beyond the file's Size, after a seek or after the file is cut back; MemoryRead and
  // MemoryWrite each deal with that case themselves.
  UINT64 Position;
  bool Writable;
};

// A device path is walked by adding each node's length to its address, so the end node has to
// follow the vendor node directly.
struct MEMORY_VOLUME_PATH {
  VENDOR_DEVICE_PATH Vendor;
  EFI_DEVICE_PATH_PROTOCOL End;
};

// File pointers held in handles point into this array, and slots never move, so a pointer stays
// good for as long as its slot is in use.
MEMORY_FILE Files[FILE_COUNT];
MEMORY_HANDLE Handles[HANDLE_COUNT];
// Set once both protocols are installed, and null otherwise; StationRemoveMemoryVolume relies on
// it to know whether there is anything to take down.
EFI_HANDLE VolumeHandle = nullptr;

// The volume's device path: one media vendor node of its own, then the end.
constexpr EFI_GUID MEMORY_VOLUME_GUID = {0x5F0A1C3E, 0x7B2D, 0x4E91, {0x8C, 0x6A, 0x1D, 0x33, 0x9E, 0x04, 0xB7, 0x52}};
// Node lengths are stored low byte first: the vendor node is a 4-byte header plus a 16-byte GUID,
// so 20 and 0.
const MEMORY_VOLUME_PATH VolumePath = {
    {{MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, {sizeof(VENDOR_DEVICE_PATH), 0}}, MEMORY_VOLUME_GUID},
    {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {sizeof(EFI_DEVICE_PATH_PROTOCOL), 0}}};

// Finds the slot by comparing addresses and does not read through This, so a null, foreign or
// already closed interface gives null. The file calls below that act on a handle start here and
// turn null into EFI_INVALID_PARAMETER.
MEMORY_HANDLE *HandleOf(EFI_FILE_PROTOCOL *This) {
  for (MEMORY_HANDLE &Handle : Handles) {
    if (&Handle.Interface == This && Handle.Open) {
      return &Handle;
    }
  }
  return nullptr;
}

// StriColl ignores case, so "sn.TXT" finds a file created as "SN.txt"; the file keeps the spelling
// it was created with.
bool SameName(const CHAR16 *Left, const CHAR16 *Right) {
  return BuiltinCollation.StriColl(&BuiltinCollation, (CHAR16 *)Left, (CHAR16 *)Right) == 0;
}

MEMORY_FILE *FindFile(const CHAR16 *Name) {
  for (MEMORY_FILE &File : Files) {
    // Used has to be tested first: a freed slot keeps its old name and would otherwise still be
    // found.
    if (File.Used && SameName(File.Name, Name)) {
      return &File;
    }
  }
  return nullptr;
}

// Claims the first free slot, or gives null when the name is empty, has more than 15 characters
// (the 16th place is for the NUL), or no slot is free. It does not look for duplicates, so callers
// try FindFile first.
MEMORY_FILE *NewFile(const CHAR16 *Name) {
  const UINTN Length = WideStrLength(Name);
  if (Length == 0 || Length >= NAME_CHARS) {
    return nullptr;
  }
  for (MEMORY_FILE &File : Files) {
    if (!File.Used) {
      File.Used = true;
      // Setting Size to 0 is enough to empty the slot; the old bytes stay but lie past the end.
      File.Size = 0;
      MoveBytes(File.Name, Name, (Length + 1) * sizeof(CHAR16));
      return &File;
    }
  }
  return nullptr;
}

// Declared ahead because of a circle: MemoryOpen needs NewHandleOn, which copies FILE_INTERFACE,
// which holds the address of MemoryOpen.
EFI_STATUS EFIAPI MemoryOpen(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle, CHAR16 *FileName, UINT64 OpenMode,
                             UINT64 Attributes);
EFI_STATUS EFIAPI MemoryClose(EFI_FILE_PROTOCOL *This);
EFI_STATUS EFIAPI MemoryDelete(EFI_FILE_PROTOCOL *This);
EFI_STATUS EFIAPI MemoryRead(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer);
EFI_STATUS EFIAPI MemoryWrite(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer);
EFI_STATUS EFIAPI MemoryGetPosition(EFI_FILE_PROTOCOL *This, UINT64 *Position);
EFI_STATUS EFIAPI MemorySetPosition(EFI_FILE_PROTOCOL *This, UINT64 Position);
EFI_STATUS EFIAPI MemoryGetInfo(EFI_FILE_PROTOCOL *This, const EFI_GUID *Type, UINTN *BufferSize, VOID *Buffer);
EFI_STATUS EFIAPI MemorySetInfo(EFI_FILE_PROTOCOL *This, const EFI_GUID *Type, UINTN BufferSize, VOID *Buffer);
// Writes go straight into the file's slot, so nothing is ever waiting to be flushed.
EFI_STATUS EFIAPI MemoryFlush(EFI_FILE_PROTOCOL *) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI MemoryOpenEx(EFI_FILE_PROTOCOL *, EFI_FILE_PROTOCOL **, CHAR16 *, UINT64, UINT64,
                               EFI_FILE_IO_TOKEN *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI MemoryTokenCall(EFI_FILE_PROTOCOL *, EFI_FILE_IO_TOKEN *) { return EFI_UNSUPPORTED; }

// Filled by position, so the order must follow the members of EFI_FILE_PROTOCOL. The last three
// entries are the token-based read, write and flush, which share one signature and one refusal.
constexpr EFI_FILE_PROTOCOL FILE_INTERFACE = {EFI_FILE_PROTOCOL_REVISION,
                                              MemoryOpen,
                                              MemoryClose,
                                              MemoryDelete,
                                              MemoryRead,
                                              MemoryWrite,
                                              MemoryGetPosition,
                                              MemorySetPosition,
                                              MemoryGetInfo,
                                              MemorySetInfo,
                                              MemoryFlush,
                                              MemoryOpenEx,
                                              MemoryTokenCall,
                                              MemoryTokenCall,
                                              MemoryTokenCall};

// A null File makes a handle on the root. Assigning the whole slot also puts Position back to 0,
// so nothing carries over from the slot's previous use. Null means every handle slot is open.
MEMORY_HANDLE *NewHandleOn(MEMORY_FILE *File, bool Writable) {
  for (MEMORY_HANDLE &Handle : Handles) {
    if (!Handle.Open) {
      Handle = {FILE_INTERFACE, true, File, 0, Writable};
      return &Handle;
    }
  }
  return nullptr;
}

// Names are taken from the root: "SN.txt", "\SN.txt"; "" and "\" are the root itself. There are
// no directories, so a name with a backslash inside names nothing.
EFI_STATUS EFIAPI MemoryOpen(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle, CHAR16 *FileName, UINT64 OpenMode,
                             UINT64) {
  // From is checked for being open and then not used again: names resolve from the root even when
  // This is a handle on a file.
  MEMORY_HANDLE *From = HandleOf(This);
  if (From == nullptr || NewHandle == nullptr || FileName == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  while (*FileName == u'\\') {
    ++FileName;
  }
  // Runs before any lookup or creation, so a name such as "A\B" gives EFI_NOT_FOUND even when the
  // mode asks to create it.
  for (const CHAR16 *Char = FileName; *Char != 0; ++Char) {
    if (*Char == u'\\') {
      return EFI_NOT_FOUND;
    }
  }
  const bool Writable = (OpenMode & EFI_FILE_MODE_WRITE) != 0;
  MEMORY_FILE *File = nullptr;
  if (*FileName != 0) {
    // An existing file is opened as it stands even with the create flag; its contents are kept,
    // which is what lets a caller append to it.
    File = FindFile(FileName);
    if (File == nullptr && (OpenMode & EFI_FILE_MODE_CREATE) == 0) {
      return EFI_NOT_FOUND;
    }
    if (File == nullptr && (File = NewFile(FileName)) == nullptr) {
      return EFI_VOLUME_FULL;
    }
  }
  MEMORY_HANDLE *Handle = NewHandleOn(File, Writable);
  if (Handle == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  *NewHandle = &Handle->Interface;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MemoryClose(EFI_FILE_PROTOCOL *This) {
  MEMORY_HANDLE *Handle = HandleOf(This);
  if (Handle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Frees the handle slot alone; the file and its bytes remain for the next open.
  Handle->Open = false;
  return EFI_SUCCESS;
}

// Other handles on a deleted file see it gone: they read nothing and cannot write.
EFI_STATUS EFIAPI MemoryDelete(EFI_FILE_PROTOCOL *This) {
  MEMORY_HANDLE *Handle = HandleOf(This);
  if (Handle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  MEMORY_FILE *File = Handle->File;
  Handle->Open = false;
  // The root cannot be deleted, yet its handle has been closed above all the same. The status is a
  // warning, which EFI_ERROR does not count as a failure.
  if (File == nullptr) {
    return EFI_WARN_DELETE_FAILURE;
  }
  File->Used = false;
  // The freed slot may be claimed by the next NewFile, so handles still pointing at it are closed
  // here; otherwise they would reach into another file.
  for (MEMORY_HANDLE &Other : Handles) {
    if (Other.Open && Other.File == File) {
      Other.Open = false;
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MemoryRead(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer) {
  MEMORY_HANDLE *Handle = HandleOf(This);
  if (Handle == nullptr || BufferSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (Handle->File == nullptr) {
    *BufferSize = 0; // the root lists no entries
    return EFI_SUCCESS;
  }
  const UINTN Size = Handle->File->Size;
  // Tested before the subtraction below, which would wrap to a huge count. A position exactly at
  // the end passes and reads 0 bytes with success, the usual sign of end of file.
  if (Handle->Position > Size) {
    return EFI_DEVICE_ERROR;
  }
  const UINTN Left = Size - (UINTN)Handle->Position;
  // With Size 100, Position 80 and a request for 64, Left is 20: 20 bytes are copied, Position
  // becomes 100 and the caller is told 20.
  const UINTN Count = *BufferSize < Left ? *BufferSize : Left;
  MoveBytes(Buffer, Handle->File->Bytes + Handle->Position, Count);
  Handle->Position += Count;
  *BufferSize = Count;
  return EFI_SUCCESS;
}

// What does not fit is not written: the count says how much was, and the status says why.
EFI_STATUS EFIAPI MemoryWrite(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer) {
  MEMORY_HANDLE *Handle = HandleOf(This);
  if (Handle == nullptr || BufferSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (Handle->File == nullptr) {
    return EFI_UNSUPPORTED;
  }
  if (!Handle->Writable) {
    return EFI_ACCESS_DENIED;
  }
  MEMORY_FILE *File = Handle->File;
  // Keeps both the zero fill and the Room subtraction within the slot. A position exactly at
  // MEMORY_FILE_BYTES goes on, with Room 0.
  if (Handle->Position > MEMORY_FILE_BYTES) {
    *BufferSize = 0;
    return EFI_VOLUME_FULL;
  }
  // Writing after a seek past the end leaves a gap that may hold old bytes. With Size 40 and
  // Position 100, bytes 40 to 99 are zeroed before the new data lands at 100.
  if (Handle->Position > File->Size) {
    ZeroBytes(File->Bytes + File->Size, (UINTN)Handle->Position - File->Size);
  }
  const UINTN Room = MEMORY_FILE_BYTES - (UINTN)Handle->Position;
  const UINTN Count = *BufferSize < Room ? *BufferSize : Room;
  MoveBytes(File->Bytes + Handle->Position, Buffer, Count);
  Handle->Position += Count;
  // Overwriting inside the file leaves its size alone; it grows when the write ends beyond the old
  // end.
  if (Handle->Position > File->Size) {
    File->Size = (UINTN)Handle->Position;
  }
  // Taken before the requested size is overwritten with the count. With Room 10 and a request for
  // 25, 10 bytes are stored, the caller is told 10 and gets EFI_VOLUME_FULL.
  const bool Whole = Count == *BufferSize;
  *BufferSize = Count;
  return Whole ? EFI_SUCCESS : EFI_VOLUME_FULL;
}

EFI_STATUS EFIAPI MemoryGetPosition(EFI_FILE_PROTOCOL *This, UINT64 *Position) {
  MEMORY_HANDLE *Handle = HandleOf(This);
  if (Handle == nullptr || Position == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (Handle->File == nullptr) {
    return EFI_UNSUPPORTED;
  }
  *Position = Handle->Position;
  return EFI_SUCCESS;
}

// All ones is the end of the file.
EFI_STATUS EFIAPI MemorySetPosition(EFI_FILE_PROTOCOL *This, UINT64 Position) {
  MEMORY_HANDLE *Handle = HandleOf(This);
  if (Handle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (Handle->File == nullptr) {
    return Position == 0 ? EFI_SUCCESS : EFI_UNSUPPORTED;
  }
  // A position past the end is accepted as it is: a read there fails, while a write fills the gap
  // with zeros.
  Handle->Position = Position == ~(UINT64)0 ? Handle->File->Size : Position;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MemoryGetInfo(EFI_FILE_PROTOCOL *This, const EFI_GUID *Type, UINTN *BufferSize, VOID *Buffer) {
  MEMORY_HANDLE *Handle = HandleOf(This);
  if (Handle == nullptr || Type == nullptr || BufferSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (GuidsDiffer(Type, &EFI_FILE_INFO_GUID)) {
    return EFI_UNSUPPORTED;
  }
  const CHAR16 *Name = Handle->File != nullptr ? Handle->File->Name : u"";
  // The name's NUL is counted, so "SN.txt" adds 14 bytes to the fixed part and the root's empty
  // name adds 2.
  const UINTN NameBytes = (WideStrLength(Name) + 1) * sizeof(CHAR16);
  const UINTN Needed = EFI_FILE_INFO_FIXED_BYTES + NameBytes;
  // A caller can ask with a size of 0 to learn how much to allocate, then call again.
  if (*BufferSize < Needed || Buffer == nullptr) {
    *BufferSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  auto *Info = (EFI_FILE_INFO *)Buffer;
  // Members not set below, the file's times among them, are reported as zero.
  ZeroBytes(Info, EFI_FILE_INFO_FIXED_BYTES);
  Info->Size = Needed;
  Info->FileSize = Handle->File != nullptr ? Handle->File->Size : 0;
  Info->PhysicalSize = Handle->File != nullptr ? MEMORY_FILE_BYTES : 0;
  Info->Attribute = Handle->File != nullptr ? EFI_FILE_ARCHIVE : EFI_FILE_DIRECTORY;
  MoveBytes(Info->FileName, Name, NameBytes);
  *BufferSize = Needed;
  return EFI_SUCCESS;
}

// Only the file's size may change: cut back, or grown with zeros up to what a file holds.
EFI_STATUS EFIAPI MemorySetInfo(EFI_FILE_PROTOCOL *This, const EFI_GUID *Type, UINTN BufferSize, VOID *Buffer) {
  MEMORY_HANDLE *Handle = HandleOf(This);
  // The fixed part is all that is required, because the name after it is not read.
  if (Handle == nullptr || Type == nullptr || Buffer == nullptr || BufferSize < EFI_FILE_INFO_FIXED_BYTES) {
    return EFI_INVALID_PARAMETER;
  }
  if (GuidsDiffer(Type, &EFI_FILE_INFO_GUID) || Handle->File == nullptr) {
    return EFI_UNSUPPORTED;
  }
  if (!Handle->Writable) {
    return EFI_ACCESS_DENIED;
  }
  const auto *Info = (const EFI_FILE_INFO *)Buffer;
  // Compared at its full 64 bits, before the casts to UINTN below.
  if (Info->FileSize > MEMORY_FILE_BYTES) {
    return EFI_VOLUME_FULL;
  }
  MEMORY_FILE *File = Handle->File;
  // Cutting a file back leaves its old bytes in the slot, so growing it again has to clear them or
  // they would reappear.
  if (Info->FileSize > File->Size) {
    ZeroBytes(File->Bytes + File->Size, (UINTN)Info->FileSize - File->Size);
  }
  File->Size = (UINTN)Info->FileSize;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MemoryOpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *, EFI_FILE_PROTOCOL **Root) {
  if (Root == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Each opening of the volume takes one of the shared handle slots until it is closed. The root
  // handle is not writable itself, but files opened through it get their own mode from MemoryOpen.
  MEMORY_HANDLE *Handle = NewHandleOn(nullptr, false);
  if (Handle == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  *Root = &Handle->Interface;
  return EFI_SUCCESS;
}

EFI_SIMPLE_FILE_SYSTEM_PROTOCOL FileSystem = {EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION, MemoryOpenVolume};

} // namespace

EFI_STATUS StationInstallMemoryVolume(EFI_HANDLE *Volume) {
  // Clearing marks every file slot free and every handle closed, so files have to be put in after
  // this call, not before.
  ZeroBytes(Files, sizeof Files);
  ZeroBytes(Handles, sizeof Handles);
  EFI_HANDLE Handle = nullptr;
  EFI_STATUS Status = LibBootServices->InstallProtocolInterface(&Handle, &EFI_DEVICE_PATH_PROTOCOL_GUID,
                                                                EFI_NATIVE_INTERFACE, (VOID *)&VolumePath);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // The first install, given a null handle, made a new one; this adds the file system to that same
  // handle, so whoever finds the file system finds its device path too.
  Status = LibBootServices->InstallProtocolInterface(&Handle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
                                                     EFI_NATIVE_INTERFACE, &FileSystem);
  if (EFI_ERROR(Status)) {
    // Taking the device path off again leaves the handle without protocols, and the firmware then
    // drops it.
    LibBootServices->UninstallProtocolInterface(Handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, (VOID *)&VolumePath);
    return Status;
  }
  VolumeHandle = Handle;
  *Volume = Handle;
  return EFI_SUCCESS;
}

// Takes the protocols off in the reverse order of installing them, and does nothing when no volume
// is installed. Files and handle slots are left as they are until the next install clears them.
VOID StationRemoveMemoryVolume() {
  if (VolumeHandle == nullptr) {
    return;
  }
  LibBootServices->UninstallProtocolInterface(VolumeHandle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &FileSystem);
  LibBootServices->UninstallProtocolInterface(VolumeHandle, &EFI_DEVICE_PATH_PROTOCOL_GUID, (VOID *)&VolumePath);
  VolumeHandle = nullptr;
}

// Stores a whole file without using a handle, replacing the contents of one with the same name.
// EFI_VOLUME_FULL also covers a name that NewFile refuses.
EFI_STATUS StationPutMemoryFile(const CHAR16 *Name, const VOID *Bytes, UINTN Size) {
  MEMORY_FILE *File = FindFile(Name);
  if (File == nullptr && (File = NewFile(Name)) == nullptr) {
    return EFI_VOLUME_FULL;
  }
  if (Size > MEMORY_FILE_BYTES) {
    // Contents that do not fit leave no file under this name, not even one that was there before.
    File->Used = false;
    return EFI_VOLUME_FULL;
  }
  MoveBytes(File->Bytes, Bytes, Size);
  File->Size = Size;
  return EFI_SUCCESS;
}

// Counts root and file handles alike, so a caller that has closed everything it opened sees 0.
UINTN StationOpenMemoryHandles() {
  UINTN Count = 0;
  for (const MEMORY_HANDLE &Handle : Handles) {
    Count += Handle.Open ? 1 : 0;
  }
  return Count;
}
