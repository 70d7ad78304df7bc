// Simulated volumes: host directories served through the simple file system and file protocols.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>

#include "sim/Internal.h"

namespace sim {

namespace fs = std::filesystem;

namespace {

// Each volume's device path is one hardware vendor node with a GUID of its own (this base with
// the volume's number in the last two bytes), then the end node.
constexpr EFI_GUID VolumeVendorGuid = {0x5A3C0E71, 0x0B1D, 0x4E52, {0x9C, 0x3F, 0x61, 0x8A, 0x27, 0xD4, 0x00, 0x00}};

constexpr UINT64 ValidFileAttributes =
    EFI_FILE_READ_ONLY | EFI_FILE_HIDDEN | EFI_FILE_SYSTEM | EFI_FILE_DIRECTORY | EFI_FILE_ARCHIVE;

EFI_STATUS FromErrno(int Error) {
  switch (Error) {
    case ENOENT:
    case ENOTDIR:
      return EFI_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
      return EFI_ACCESS_DENIED;
    case EROFS:
      return EFI_WRITE_PROTECTED;
    case ENOSPC:
    case EDQUOT:
      return EFI_VOLUME_FULL;
    case ENOMEM:
      return EFI_OUT_OF_RESOURCES;
    default:
      return EFI_DEVICE_ERROR;
  }
}

fs::path HostPath(const VolumeRecord &V, const std::vector<std::string> &Path) {
  fs::path Out = V.Root;
  for (const std::string &Part : Path) {
    Out /= Part;
  }
  return Out;
}

// Characters a FAT name may not hold; '/' above all, which would be a separator on the host.
bool ValidName(const std::u16string &Name) {
  for (char16_t C : Name) {
    if (C < 0x20 || C == u'/' || C == u':' || C == u'*' || C == u'?' || C == u'"' || C == u'<' || C == u'>' ||
        C == u'|') {
      return false;
    }
  }
  return true;
}

// The path of an open descriptor's entry with its links resolved, as the kernel names it; nothing
// where /proc is not mounted.
// The name is read into a string that grows to PATH_MAX: a buffer of that size on the stack
// would reach a fresh stack page on most calls (a page fault each).
std::optional<std::string> DescriptorPath(int Fd) {
  char Link[40];
  std::snprintf(Link, sizeof Link, "/proc/self/fd/%d", Fd);
  std::string Name(256, '\0');
  for (;;) {
    const ssize_t Length = readlink(Link, Name.data(), Name.size());
    if (Length <= 0 || Name[0] != '/') {
      return std::nullopt;
    }
    if ((size_t)Length < Name.size()) {
      Name.resize((size_t)Length);
      return Name;
    }
    if (Name.size() >= PATH_MAX) {
      return std::nullopt;
    }
    Name.resize(PATH_MAX);
  }
}

// What the scan of a directory for a name found.
struct DirectoryScan {
  bool Opened = false;                     // Dir could be opened as a directory (so it is one)
  std::optional<std::string> Found;        // the entry, by its name in its own case
  std::optional<std::string> ResolvedPath; // Dir with its links resolved, when asked for
};

// Looks in Dir for the entry whose name equals Name without regard to ASCII case, as on a FAT
// volume: the first one the directory lists. Read with getdents64 into a buffer on the stack:
// this runs for a file about to be created, on every run of the application. WantPath also
// reads the directory's own path, links resolved, from the descriptor while it is open (as
// ResolvedPath below does).
DirectoryScan ScanDirectory(const fs::path &Dir, const std::string &Name, bool WantPath) {
  DirectoryScan Scan;
  const int Fd = open(Dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (Fd < 0) {
    return Scan;
  }
  Scan.Opened = true;
  const std::string Wanted = LowerAscii8(Name);
  alignas(8) char Buffer[1024]; // a few entries a call: little stack, deep in the application's calls
  for (long Got; !Scan.Found && (Got = syscall(SYS_getdents64, Fd, Buffer, sizeof Buffer)) > 0;) {
    for (long At = 0; At < Got;) {
      const auto *Entry = reinterpret_cast<const struct dirent64 *>(Buffer + At);
      At += Entry->d_reclen;
      const std::string Entered = Entry->d_name;
      if (Entered != "." && Entered != ".." && LowerAscii8(Entered) == Wanted) {
        Scan.Found = Entered;
        break;
      }
    }
  }
  if (WantPath) {
    Scan.ResolvedPath = DescriptorPath(Fd);
  }
  close(Fd);
  return Scan;
}

// The entry of Dir named Name, compared without regard to ASCII case as on a FAT volume; an
// exact match wins.
std::optional<std::string> MatchEntry(const fs::path &Dir, const std::string &Name) {
  struct stat Info;
  if (lstat((Dir / Name).c_str(), &Info) == 0) {
    return Name;
  }
  return ScanDirectory(Dir, Name, false).Found;
}

// Path with every link resolved, as fs::weakly_canonical gives it. An existing path takes three
// system calls at any depth: the kernel's own name of the entry, opened for its path only
// (weakly_canonical reads every component's link); otherwise weakly_canonical answers.
std::optional<std::string> ResolvedPath(const fs::path &Path) {
  const int Fd = open(Path.c_str(), O_PATH | O_CLOEXEC);
  if (Fd >= 0) {
    std::optional<std::string> Real = DescriptorPath(Fd);
    close(Fd);
    if (Real) {
      return Real;
    }
  }
  std::error_code Ec;
  std::string Real = fs::weakly_canonical(Path, Ec).string();
  if (Ec) {
    return std::nullopt;
  }
  return Real;
}

// True when Real, a host path with its links resolved, is the volume's directory or lies below it.
bool InsideVolume(const VolumeRecord &V, const std::optional<std::string> &Real) {
  if (!Real) {
    return false;
  }
  const std::string Root = V.Root.string();
  if (Root == "/") {
    return true;
  }
  return *Real == Root ||
         (Real->size() > Root.size() && Real->compare(0, Root.size(), Root) == 0 && (*Real)[Root.size()] == '/');
}

// Resolves a name given to Open against the handle it is opened from: a leading backslash
// starts at the root, "." and ".." step as usual, and ".." never leaves the volume. Exists
// tells whether the entry is there (links followed), and Info then holds its stat.
// For example, from the handle of \\tools, "..\\SN.txt" resolves to the components {"SN.txt"}.
EFI_STATUS Resolve(const FileRecord &From, const std::u16string &Name, std::vector<std::string> &Path, bool &Exists,
                   struct stat &Info) {
  const VolumeRecord &V = *From.Volume;
  size_t Start = 0;
  if (!Name.empty() && Name.front() == u'\\') {
    Path.clear();
    Start = 1;
  } else {
    if (!From.Directory) {
      return EFI_NOT_FOUND;
    }
    Path = From.Path;
  }
  bool LastKnown = false;                    // Info holds the lstat of the last component, found by its exact name
  bool Missing = false;                      // the last component is known not to exist
  std::optional<std::string> ResolvedParent; // the last component's directory, links resolved
  while (Start <= Name.size()) {
    size_t End = Name.find(u'\\', Start);
    if (End == std::u16string::npos) {
      End = Name.size();
    }
    const std::u16string Part = Name.substr(Start, End - Start);
    Start = End + 1;
    if (Part.empty() || Part == u".") {
      continue;
    }
    if (Part == u"..") {
      if (Path.empty()) {
        return EFI_NOT_FOUND;
      }
      Path.pop_back();
      LastKnown = false;
      continue;
    }
    if (!ValidName(Part)) {
      return EFI_INVALID_PARAMETER;
    }
    const fs::path Dir = HostPath(V, Path);
    const std::string Host = ToUtf8(Part);
    // MatchEntry after a test that Dir is a directory, in fewer system calls: the lstat that
    // finds the exact name also shows Dir a directory (no path through a file resolves), and
    // its answer stands for the entry's stat below when the entry is no link. Otherwise the
    // scan's opening of Dir shows it a directory; only when that fails is Dir tested.
    struct stat Exact;
    if (lstat((Dir / Host).c_str(), &Exact) == 0) {
      Path.push_back(Host);
      Info = Exact;
      LastKnown = true;
      continue;
    }
    const bool NoSuchName = errno == ENOENT;
    const bool Final = Start > Name.size(); // nothing follows this component
    DirectoryScan Scan = ScanDirectory(Dir, Host, Final);
    std::error_code Ec;
    if (!Scan.Opened && !fs::is_directory(Dir, Ec)) {
      return EFI_NOT_FOUND;
    }
    Path.push_back(Scan.Found.value_or(Host));
    LastKnown = false;
    if (Final) {
      // Neither the exact name nor one in another case: the stat below would find nothing.
      Missing = NoSuchName && !Scan.Found;
      ResolvedParent = std::move(Scan.ResolvedPath);
    }
  }
  const fs::path Host = HostPath(V, Path);
  // The lstat of an entry that is not a link is its stat.
  Exists = !Missing && ((LastKnown && !S_ISLNK(Info.st_mode)) || stat(Host.c_str(), &Info) == 0);
  if (Exists || Path.empty()) {
    if (!InsideVolume(V, ResolvedPath(Host))) {
      return EFI_ACCESS_DENIED;
    }
  } else if (!InsideVolume(V, ResolvedParent ? ResolvedParent : ResolvedPath(Host.parent_path()))) {
    return EFI_ACCESS_DENIED;
  }
  return EFI_SUCCESS;
}

// A fault of FileFaults fires on the Nth call counted from when its number was set.
// With Calls above 1, it fires on that many calls in a row.
bool FaultHits(FaultTracker &T, size_t Setting, size_t CallsSoFar, size_t Calls = 1) {
  if (Setting != T.LastSeen) {
    T.LastSeen = Setting;
    T.Base = CallsSoFar - 1;
  }
  const size_t Nth = CallsSoFar - T.Base;
  return Setting != 0 && Nth >= Setting && Nth - Setting < Calls;
}

// The open file behind This; a handle already closed or deleted is refused and counted.
FileRecord *LiveFile(FirmwareState &S, EFI_FILE_PROTOCOL *This) {
  auto It = S.FileByProtocol.find(This);
  if (It == S.FileByProtocol.end()) {
    return nullptr;
  }
  FileRecord *F = It->second;
  if (!F->Open) {
    ++F->Volume->Counters.StaleCalls;
    Note("call through file handle %p after it was closed", static_cast<void *>(This));
    return nullptr;
  }
  return F;
}

// The file's path from the volume's root for the call log: "\\sub\\SN.txt", the root "\\".
std::string LogPath(const FileRecord &F) {
  std::string Text;
  for (const std::string &Part : F.Path) {
    Text += "\\" + Part;
  }
  return Text.empty() ? "\\" : Text;
}

void EndHandle(FileRecord &F) {
  if (F.Fd >= 0) {
    close(F.Fd);
  }
  F.Fd = -1;
  F.Open = false;
  --F.Volume->Counters.OpenHandles;
}

FileRecord *NewHandle(FirmwareState &S, VolumeRecord &V);

EFI_STATUS EFIAPI FileOpen(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandleOut, CHAR16 *FileName, UINT64 OpenMode,
                           UINT64 Attributes) {
  FirmwareState &S = State();
  FileRecord *From = LiveFile(S, This);
  if (!From) {
    return EFI_INVALID_PARAMETER;
  }
  VolumeRecord &V = *From->Volume;
  const size_t Call = ++V.Counters.Opens;
  V.Counters.Log.push_back("Open " + (FileName != nullptr ? ToUtf8(std::u16string(FileName)) : std::string("(null)")));
  EFI_STATUS Answer = EFI_SUCCESS;
  if (FaultHits(V.OpenFault, V.Faults.FailOpenNumber, Call, V.Faults.FailOpenCalls)) {
    if (EFI_ERROR(V.Faults.Status)) {
      return V.Faults.Status;
    }
    Answer = V.Faults.Status;
  }
  if (!NewHandleOut || !FileName) {
    return EFI_INVALID_PARAMETER;
  }
  // Firmware accepts exactly read, read-write, and read-write-create.
  constexpr UINT64 Read = EFI_FILE_MODE_READ, ReadWrite = Read | EFI_FILE_MODE_WRITE,
                   Create = ReadWrite | EFI_FILE_MODE_CREATE;
  if (OpenMode != Read && OpenMode != ReadWrite && OpenMode != Create) {
    return EFI_INVALID_PARAMETER;
  }
  if ((OpenMode & EFI_FILE_MODE_CREATE) && (Attributes & ~ValidFileAttributes)) {
    return EFI_INVALID_PARAMETER;
  }
  if (V.Faults.ReadOnly && (OpenMode & EFI_FILE_MODE_WRITE)) {
    return EFI_WRITE_PROTECTED;
  }

  std::vector<std::string> Path;
  bool Exists = false;
  struct stat Info;
  EFI_STATUS Status = Resolve(*From, FileName, Path, Exists, Info);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  const fs::path Host = HostPath(V, Path);
  const bool Write = OpenMode & EFI_FILE_MODE_WRITE;
  bool Directory = false;
  int Fd = -1;
  if (Exists) {
    if (S_ISDIR(Info.st_mode)) {
      Directory = true;
    } else if (S_ISREG(Info.st_mode)) {
      // A file without write permission stands for one with the read-only attribute.
      if (Write && !(Info.st_mode & S_IWUSR)) {
        return EFI_ACCESS_DENIED;
      }
      Fd = open(Host.c_str(), (Write ? O_RDWR : O_RDONLY) | O_CLOEXEC);
      if (Fd < 0) {
        return FromErrno(errno);
      }
    } else {
      return EFI_ACCESS_DENIED;
    }
  } else {
    if (!(OpenMode & EFI_FILE_MODE_CREATE)) {
      return EFI_NOT_FOUND;
    }
    if (Attributes & EFI_FILE_DIRECTORY) {
      if (mkdir(Host.c_str(), 0755) != 0) {
        return FromErrno(errno);
      }
      Directory = true;
    } else {
      Fd = open(Host.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, (Attributes & EFI_FILE_READ_ONLY) ? 0444 : 0644);
      if (Fd < 0) {
        return FromErrno(errno);
      }
    }
  }
  FileRecord *F = NewHandle(S, V);
  F->Path = std::move(Path);
  F->Directory = Directory;
  F->Mode = OpenMode & ~EFI_FILE_MODE_CREATE;
  F->Fd = Fd;
  *NewHandleOut = &F->Proto;
  return Answer;
}

// Close always closes; an injected failure only changes the answer.
EFI_STATUS EFIAPI FileClose(EFI_FILE_PROTOCOL *This) {
  FirmwareState &S = State();
  FileRecord *F = LiveFile(S, This);
  if (!F) {
    return EFI_INVALID_PARAMETER;
  }
  VolumeRecord &V = *F->Volume;
  const size_t Call = ++V.Counters.Closes;
  V.Counters.Log.push_back("Close " + LogPath(*F));
  EndHandle(*F);
  if (!FaultHits(V.CloseFault, V.Faults.FailCloseNumber, Call)) {
    return EFI_SUCCESS;
  }
  return V.Faults.CloseStatus.value_or(V.Faults.Status);
}

// Delete closes the handle whatever happens; what cannot be deleted (a read-only handle or
// volume, the root, a directory that is not empty, an injected fault) answers
// EFI_WARN_DELETE_FAILURE.
EFI_STATUS EFIAPI FileDelete(EFI_FILE_PROTOCOL *This) {
  FirmwareState &S = State();
  FileRecord *F = LiveFile(S, This);
  if (!F) {
    return EFI_INVALID_PARAMETER;
  }
  VolumeRecord &V = *F->Volume;
  const size_t Call = ++V.Counters.Deletes;
  V.Counters.Log.push_back("Delete " + LogPath(*F));
  bool Deleted = false;
  if (!FaultHits(V.DeleteFault, V.Faults.FailDeleteNumber, Call) && !V.Faults.ReadOnly &&
      (F->Mode & EFI_FILE_MODE_WRITE) && !F->Path.empty()) {
    const fs::path Host = HostPath(V, F->Path);
    Deleted = (F->Directory ? rmdir(Host.c_str()) : unlink(Host.c_str())) == 0;
  }
  EndHandle(*F);
  return Deleted ? EFI_SUCCESS : EFI_WARN_DELETE_FAILURE;
}

// Directory reads hand out file information records, which are not simulated.
EFI_STATUS EFIAPI FileRead(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer) {
  FirmwareState &S = State();
  FileRecord *F = LiveFile(S, This);
  if (!F || !BufferSize || (!Buffer && *BufferSize)) {
    return EFI_INVALID_PARAMETER;
  }
  if (F->Directory) {
    return EFI_UNSUPPORTED;
  }
  struct stat Info;
  if (fstat(F->Fd, &Info) != 0) {
    return FromErrno(errno);
  }
  if (F->Position > (UINT64)Info.st_size) {
    return EFI_DEVICE_ERROR;
  }
  UINTN Done = 0;
  while (Done < *BufferSize) {
    const ssize_t N =
        pread(F->Fd, static_cast<UINT8 *>(Buffer) + Done, *BufferSize - Done, (off_t)(F->Position + Done));
    if (N < 0) {
      return FromErrno(errno);
    }
    if (N == 0) {
      break;
    }
    Done += (UINTN)N;
  }
  *BufferSize = Done;
  F->Position += Done;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileWrite(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer) {
  FirmwareState &S = State();
  FileRecord *F = LiveFile(S, This);
  if (!F || !BufferSize) {
    return EFI_INVALID_PARAMETER;
  }
  VolumeRecord &V = *F->Volume;
  const size_t Call = ++V.Counters.Writes;
  V.Counters.Log.push_back("Write " + LogPath(*F));
  EFI_STATUS Answer = EFI_SUCCESS;
  if (FaultHits(V.WriteFault, V.Faults.FailWriteNumber, Call)) {
    if (EFI_ERROR(V.Faults.Status)) {
      *BufferSize = 0;
      return V.Faults.Status;
    }
    Answer = V.Faults.Status;
    *BufferSize = std::min<UINTN>(*BufferSize, V.Faults.WriteKeeps);
  }
  if (F->Directory) {
    return EFI_UNSUPPORTED;
  }
  if (!(F->Mode & EFI_FILE_MODE_WRITE)) {
    return EFI_ACCESS_DENIED;
  }
  if (!Buffer && *BufferSize) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN Done = 0;
  while (Done < *BufferSize) {
    const ssize_t N =
        pwrite(F->Fd, static_cast<const UINT8 *>(Buffer) + Done, *BufferSize - Done, (off_t)(F->Position + Done));
    if (N <= 0) {
      const EFI_STATUS Status = FromErrno(N < 0 ? errno : ENOSPC);
      *BufferSize = Done;
      F->Position += Done;
      return Status;
    }
    Done += (UINTN)N;
  }
  F->Position += Done;
  return Answer;
}

EFI_STATUS EFIAPI FileGetPosition(EFI_FILE_PROTOCOL *This, UINT64 *Position) {
  FirmwareState &S = State();
  FileRecord *F = LiveFile(S, This);
  if (!F || !Position) {
    return EFI_INVALID_PARAMETER;
  }
  if (F->Directory) {
    return EFI_UNSUPPORTED;
  }
  *Position = F->Position;
  return EFI_SUCCESS;
}

// All ones moves to the end of the file; a directory only rewinds to 0.
EFI_STATUS EFIAPI FileSetPosition(EFI_FILE_PROTOCOL *This, UINT64 Position) {
  FirmwareState &S = State();
  FileRecord *F = LiveFile(S, This);
  if (!F) {
    return EFI_INVALID_PARAMETER;
  }
  if (F->Directory) {
    if (Position != 0) {
      return EFI_UNSUPPORTED;
    }
    F->Position = 0;
    return EFI_SUCCESS;
  }
  if (Position == ~(UINT64)0) {
    struct stat Info;
    if (fstat(F->Fd, &Info) != 0) {
      return FromErrno(errno);
    }
    Position = (UINT64)Info.st_size;
  }
  F->Position = Position;
  return EFI_SUCCESS;
}

// Counts and logs a SetInfo or Flush call on F; TRUE when its fault is due.
bool CallFails(const FileRecord &F, const char *What, size_t &Calls, FaultTracker &Tracker, size_t Setting) {
  F.Volume->Counters.Log.push_back(What + LogPath(F));
  return FaultHits(Tracker, Setting, ++Calls);
}

// A failing SetInfo or Flush always fails: with the faults' Status when it is an error.
EFI_STATUS FailingStatus(const FileFaults &Faults) {
  return EFI_ERROR(Faults.Status) ? Faults.Status : EFI_DEVICE_ERROR;
}

// EFI_FILE_INFO of an open file: its size, its attributes and its name (the root's is empty).
EFI_STATUS EFIAPI FileGetInfo(EFI_FILE_PROTOCOL *This, const EFI_GUID *Type, UINTN *BufferSize, VOID *Buffer) {
  FileRecord *F = LiveFile(State(), This);
  if (!F || !Type || !BufferSize) {
    return EFI_INVALID_PARAMETER;
  }
  if (std::memcmp(Type, &EFI_FILE_INFO_GUID, sizeof(EFI_GUID)) != 0) {
    return EFI_UNSUPPORTED;
  }
  struct stat Host;
  if (fstat(F->Fd, &Host) != 0) {
    return FromErrno(errno);
  }
  const std::u16string Name = F->Path.empty() ? std::u16string() : FromUtf8(F->Path.back());
  const UINTN Needed = EFI_FILE_INFO_FIXED_BYTES + (Name.size() + 1) * sizeof(CHAR16);
  if (*BufferSize < Needed || !Buffer) {
    *BufferSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  *BufferSize = Needed;
  auto *Info = static_cast<EFI_FILE_INFO *>(Buffer);
  std::memset(Info, 0, EFI_FILE_INFO_FIXED_BYTES);
  Info->Size = Needed;
  Info->FileSize = F->Directory ? 0 : (UINT64)Host.st_size;
  Info->PhysicalSize = Info->FileSize;
  Info->Attribute =
      (F->Directory ? EFI_FILE_DIRECTORY : EFI_FILE_ARCHIVE) | ((Host.st_mode & S_IWUSR) ? 0 : EFI_FILE_READ_ONLY);
  std::memcpy(Info->FileName, Name.c_str(), (Name.size() + 1) * sizeof(CHAR16));
  return EFI_SUCCESS;
}

// Only the size of a file opened for writing changes: a larger one grows with zeros, a smaller
// one is cut back. Any other field is taken as it stands.
EFI_STATUS EFIAPI FileSetInfo(EFI_FILE_PROTOCOL *This, const EFI_GUID *Type, UINTN BufferSize, VOID *Buffer) {
  FileRecord *F = LiveFile(State(), This);
  if (!F || !Type || !Buffer) {
    return EFI_INVALID_PARAMETER;
  }
  VolumeRecord &V = *F->Volume;
  if (CallFails(*F, "SetInfo ", V.Counters.SetInfos, V.SetInfoFault, V.Faults.FailSetInfoNumber)) {
    return FailingStatus(V.Faults);
  }
  if (std::memcmp(Type, &EFI_FILE_INFO_GUID, sizeof(EFI_GUID)) != 0) {
    return EFI_UNSUPPORTED;
  }
  const auto *Info = static_cast<const EFI_FILE_INFO *>(Buffer);
  if (BufferSize < EFI_FILE_INFO_FIXED_BYTES + sizeof(CHAR16) || Info->Size > BufferSize) {
    return EFI_BAD_BUFFER_SIZE;
  }
  if (F->Directory) {
    return Info->FileSize == 0 ? EFI_SUCCESS : EFI_ACCESS_DENIED;
  }
  if (!(F->Mode & EFI_FILE_MODE_WRITE)) {
    return EFI_ACCESS_DENIED;
  }
  if (ftruncate(F->Fd, (off_t)Info->FileSize) != 0) {
    return FromErrno(errno);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileFlush(EFI_FILE_PROTOCOL *This) {
  FileRecord *F = LiveFile(State(), This);
  if (!F) {
    return EFI_INVALID_PARAMETER;
  }
  VolumeRecord &V = *F->Volume;
  if (CallFails(*F, "Flush ", V.Counters.Flushes, V.FlushFault, V.Faults.FailFlushNumber)) {
    return FailingStatus(V.Faults);
  }
  if (!F->Directory && !(F->Mode & EFI_FILE_MODE_WRITE)) {
    return EFI_ACCESS_DENIED;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileOpenEx(EFI_FILE_PROTOCOL *, EFI_FILE_PROTOCOL **, CHAR16 *, UINT64, UINT64, EFI_FILE_IO_TOKEN *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI FileTokenUnsupported(EFI_FILE_PROTOCOL *, EFI_FILE_IO_TOKEN *) { return EFI_UNSUPPORTED; }

FileRecord *NewHandle(FirmwareState &S, VolumeRecord &V) {
  V.Files.push_back(std::make_unique<FileRecord>());
  FileRecord *F = V.Files.back().get();
  F->Volume = &V;
  EFI_FILE_PROTOCOL &P = F->Proto;
  P.Revision = EFI_FILE_PROTOCOL_REVISION;
  P.Open = FileOpen;
  P.Close = FileClose;
  P.Delete = FileDelete;
  P.Read = FileRead;
  P.Write = FileWrite;
  P.GetPosition = FileGetPosition;
  P.SetPosition = FileSetPosition;
  P.GetInfo = FileGetInfo;
  P.SetInfo = FileSetInfo;
  P.Flush = FileFlush;
  P.OpenEx = FileOpenEx;
  P.ReadEx = FileTokenUnsupported;
  P.WriteEx = FileTokenUnsupported;
  P.FlushEx = FileTokenUnsupported;
  S.FileByProtocol[&F->Proto] = F;
  ++V.Counters.OpenHandles;
  return F;
}

EFI_STATUS EFIAPI OpenVolumeService(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root) {
  FirmwareState &S = State();
  VolumeRecord *V = nullptr;
  for (auto &Candidate : S.Volumes) {
    if (&Candidate->Fs == This) {
      V = Candidate.get();
    }
  }
  if (!V || !Root) {
    return EFI_INVALID_PARAMETER;
  }
  std::error_code Ec;
  if (!fs::is_directory(V->Root, Ec)) {
    return EFI_NO_MEDIA;
  }
  FileRecord *F = NewHandle(S, *V);
  F->Directory = true;
  F->Mode = EFI_FILE_MODE_READ | (V->Faults.ReadOnly ? 0 : EFI_FILE_MODE_WRITE);
  *Root = &F->Proto;
  return EFI_SUCCESS;
}

VolumeRecord &KnownVolume(FirmwareState &S, const std::u16string &MapName) {
  VolumeRecord *V = FindVolume(S, MapName);
  if (!V) {
    Fatal("no volume is mapped as \"%s\"", ToUtf8(MapName).c_str());
  }
  return *V;
}

} // namespace

VolumeRecord *FindVolume(FirmwareState &S, const std::u16string &MapName) {
  std::u16string Key = MapName;
  if (!Key.empty() && Key.back() == u':') {
    Key.pop_back();
  }
  const std::string Wanted = ToUtf8(LowerAscii(Key));
  for (auto &V : S.Volumes) {
    if (V->Key == Wanted) {
      return V.get();
    }
  }
  return nullptr;
}

std::optional<fs::path> FindHostEntry(const VolumeRecord &V, const std::vector<std::u16string> &Parts) {
  fs::path Host = V.Root;
  for (const std::u16string &Part : Parts) {
    if (!ValidName(Part)) {
      return std::nullopt;
    }
    std::error_code Ec;
    if (!fs::is_directory(Host, Ec)) {
      return std::nullopt;
    }
    const std::optional<std::string> Found = MatchEntry(Host, ToUtf8(Part));
    if (!Found) {
      return std::nullopt;
    }
    Host /= *Found;
  }
  if (!InsideVolume(V, ResolvedPath(Host))) {
    return std::nullopt;
  }
  return Host;
}

void ReleaseVolumes(FirmwareState &S) {
  for (auto &V : S.Volumes) {
    for (auto &F : V->Files) {
      if (F->Fd >= 0) {
        close(F->Fd);
      }
      F->Fd = -1;
    }
  }
}

// ---- Firmware members --------------------------------------------------------------------

void Firmware::AddVolume(const std::u16string &MapName, const std::filesystem::path &HostDir) {
  FirmwareState &S = *P;
  std::u16string Name = MapName;
  if (!Name.empty() && Name.back() == u':') {
    Name.pop_back();
  }
  if (Name.empty() || FindVolume(S, Name)) {
    Fatal("AddVolume: map name \"%s\" is empty or taken", ToUtf8(MapName).c_str());
  }
  // The directory's canonical path: from the kernel's name of an open descriptor (which also
  // shows it a directory), else as fs::canonical finds it.
  std::optional<std::string> Canonical;
  if (const int Fd = open(HostDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); Fd >= 0) {
    Canonical = DescriptorPath(Fd);
    close(Fd);
  }
  std::error_code Ec;
  const fs::path Root = Canonical ? fs::path(*Canonical) : fs::canonical(HostDir, Ec);
  if (!Canonical && (Ec || !fs::is_directory(Root))) {
    Fatal("AddVolume: %s is not a directory", HostDir.c_str());
  }

  auto V = std::make_unique<VolumeRecord>();
  V->MapName = Name;
  V->Key = ToUtf8(LowerAscii(Name));
  V->Root = Root;
  V->Fs.Revision = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION;
  V->Fs.OpenVolume = OpenVolumeService;
  EFI_GUID Guid = VolumeVendorGuid;
  Guid.Data4[6] = (UINT8)(S.Volumes.size() >> 8);
  Guid.Data4[7] = (UINT8)S.Volumes.size();
  AppendNode(V->DevicePath, HARDWARE_DEVICE_PATH, HW_VENDOR_DP, &Guid, sizeof Guid);
  AppendEndNode(V->DevicePath);
  V->Handle = CreateHandle(S);
  InstallProtocol(V->Handle, EFI_DEVICE_PATH_PROTOCOL_GUID, V->DevicePath.data());
  InstallProtocol(V->Handle, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &V->Fs);
  // The image was loaded from the first volume.
  if (!S.LoadedImage.DeviceHandle) {
    S.LoadedImage.DeviceHandle = V->Handle;
  }
  S.Volumes.push_back(std::move(V));
}

// Faults count from now: a number set through the returned reference counts the calls made
// after this call (or, when set later, after it was set).
FileFaults &Firmware::Faults(const std::u16string &MapName) {
  VolumeRecord &V = KnownVolume(*P, MapName);
  V.OpenFault = FaultTracker{V.Faults.FailOpenNumber, V.Counters.Opens};
  V.DeleteFault = FaultTracker{V.Faults.FailDeleteNumber, V.Counters.Deletes};
  V.WriteFault = FaultTracker{V.Faults.FailWriteNumber, V.Counters.Writes};
  V.CloseFault = FaultTracker{V.Faults.FailCloseNumber, V.Counters.Closes};
  V.SetInfoFault = FaultTracker{V.Faults.FailSetInfoNumber, V.Counters.SetInfos};
  V.FlushFault = FaultTracker{V.Faults.FailFlushNumber, V.Counters.Flushes};
  return V.Faults;
}

FileCounters Firmware::Counters(const std::u16string &MapName) const { return KnownVolume(*P, MapName).Counters; }

size_t Firmware::OpenFileHandles() const {
  size_t Count = 0;
  for (const auto &V : P->Volumes) {
    Count += V->Counters.OpenHandles;
  }
  return Count;
}

EFI_HANDLE Firmware::VolumeHandle(const std::u16string &MapName) const {
  VolumeRecord *V = FindVolume(*P, MapName);
  return V ? V->Handle : nullptr;
}

} // namespace sim
