// Readers: record files, mounted sticks and stick images (mtools reads the FAT volume in place).
#include "tools/records/Readers.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tools/records/Text.h"

extern char **environ;

namespace records {

namespace fs = std::filesystem;

namespace {

constexpr size_t SECTOR = 512;
constexpr size_t HEAD_BYTES = 1 << 20;

uint32_t Le32(std::string_view Bytes, size_t At) {
  uint32_t Value = 0;
  for (size_t Index = 0; Index < 4; ++Index) {
    Value |= (uint32_t)(uint8_t)Bytes[At + Index] << (8 * Index);
  }
  return Value;
}
uint64_t Le64(std::string_view Bytes, size_t At) { return Le32(Bytes, At) | (uint64_t)Le32(Bytes, At + 4) << 32; }
uint16_t Le16(std::string_view Bytes, size_t At) {
  return (uint16_t)((uint8_t)Bytes[At] | (uint8_t)Bytes[At + 1] << 8);
}

// A FAT boot sector: a jump, a sane sector size and cluster size, the boot signature.
bool IsFatBootSector(std::string_view Sector) {
  const uint8_t Jump = (uint8_t)Sector[0];
  const uint16_t BytesPerSector = Le16(Sector, 11);
  const uint8_t SectorsPerCluster = (uint8_t)Sector[13];
  return (Jump == 0xEB || Jump == 0xE9) &&
         (BytesPerSector == 512 || BytesPerSector == 1024 || BytesPerSector == 2048 || BytesPerSector == 4096) &&
         SectorsPerCluster != 0 && (SectorsPerCluster & (SectorsPerCluster - 1)) == 0;
}

// MBR partition types that hold a FAT volume: FAT12, FAT16 (small, large, LBA), FAT32 (CHS,
// LBA), and the EFI system partition.
constexpr std::array<uint8_t, 7> FAT_TYPES = {0x01, 0x04, 0x06, 0x0B, 0x0C, 0x0E, 0xEF};
constexpr uint8_t GPT_PROTECTIVE = 0xEE;

// The EFI system partition and the basic data partition, as GPT stores their type GUIDs.
constexpr std::array<std::array<uint8_t, 16>, 2> GPT_FAT_TYPES = {{
    {0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11, 0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B},
    {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44, 0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7},
}};

std::optional<uint64_t> GptFatOffset(std::string_view Head, std::string &Why) {
  if (Head.size() < 2 * SECTOR || Head.substr(SECTOR, 8) != "EFI PART") {
    Why = "a protective MBR without a GPT header behind it";
    return std::nullopt;
  }
  const uint64_t EntriesLba = Le64(Head, SECTOR + 72);
  const uint32_t Count = Le32(Head, SECTOR + 80), EntrySize = Le32(Head, SECTOR + 84);
  if (EntrySize < 128) {
    Why = "a GPT header with entries of " + std::to_string(EntrySize) + " bytes";
    return std::nullopt;
  }
  for (uint64_t Index = 0; Index < Count; ++Index) {
    const uint64_t At = EntriesLba * SECTOR + Index * EntrySize;
    if (At + 128 > Head.size()) {
      break;
    }
    for (const auto &Type : GPT_FAT_TYPES) {
      if (std::memcmp(Head.data() + At, Type.data(), Type.size()) == 0) {
        return Le64(Head, At + 32) * SECTOR;
      }
    }
  }
  Why = "no EFI system or basic data partition in its GPT";
  return std::nullopt;
}

struct ToolRun {
  int Status = -1;
  std::string Out, Err;
};

// Runs an mtools command (argv, no shell: a path is never read as shell text) and collects both
// of its outputs.
ToolRun RunTool(const std::vector<std::string> &Args) {
  ToolRun Run;
  int OutPipe[2], ErrPipe[2];
  if (pipe2(OutPipe, O_CLOEXEC) != 0) {
    return Run;
  }
  if (pipe2(ErrPipe, O_CLOEXEC) != 0) {
    close(OutPipe[0]);
    close(OutPipe[1]);
    return Run;
  }
  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  posix_spawn_file_actions_addopen(&Actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&Actions, OutPipe[1], 1);
  posix_spawn_file_actions_adddup2(&Actions, ErrPipe[1], 2);
  std::vector<char *> Argv;
  for (const std::string &Arg : Args) {
    Argv.push_back(const_cast<char *>(Arg.c_str()));
  }
  Argv.push_back(nullptr);
  // Images made by other tools may have a geometry that mtools would otherwise refuse.
  std::vector<std::string> Env = {"MTOOLS_SKIP_CHECK=1", "MTOOLS_NO_VFAT=0"};
  std::vector<char *> Envp;
  for (char **Var = environ; *Var; ++Var) {
    Envp.push_back(*Var);
  }
  for (std::string &Var : Env) {
    Envp.push_back(Var.data());
  }
  Envp.push_back(nullptr);
  pid_t Child = 0;
  const int Spawned = posix_spawnp(&Child, Argv[0], &Actions, nullptr, Argv.data(), Envp.data());
  posix_spawn_file_actions_destroy(&Actions);
  close(OutPipe[1]);
  close(ErrPipe[1]);
  if (Spawned != 0) {
    close(OutPipe[0]);
    close(ErrPipe[0]);
    Run.Err = Args[0] + ": " + std::strerror(Spawned) + " (mtools)";
    return Run;
  }
  pollfd Fds[2] = {{OutPipe[0], POLLIN, 0}, {ErrPipe[0], POLLIN, 0}};
  std::string *Sinks[2] = {&Run.Out, &Run.Err};
  for (int Open = 2; Open > 0;) {
    if (poll(Fds, 2, -1) < 0) {
      continue;
    }
    for (int Index = 0; Index < 2; ++Index) {
      if (Fds[Index].fd < 0 || !(Fds[Index].revents & (POLLIN | POLLHUP | POLLERR))) {
        continue;
      }
      char Buffer[65536];
      const ssize_t Got = read(Fds[Index].fd, Buffer, sizeof Buffer);
      if (Got > 0) {
        Sinks[Index]->append(Buffer, (size_t)Got);
      } else {
        close(Fds[Index].fd);
        Fds[Index].fd = -1;
        --Open;
      }
    }
  }
  int Status = 0;
  waitpid(Child, &Status, 0);
  Run.Status = WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
  if (WIFSIGNALED(Status)) {
    // mtools dies on some broken boot sectors (0 sectors per cluster: a division by zero) and
    // says nothing; the refusal names that instead.
    Run.Err += Args[0] + " stopped: " + strsignal(WTERMSIG(Status)) + "\n";
  }
  return Run;
}

bool ByNumber(const std::string &Left, const std::string &Right) {
  return RecordFileNumber(Left) < RecordFileNumber(Right);
}

// A file or device open for reading, each read going on where the one before stopped.
class OpenFile {
public:
  OpenFile(const std::string &Path, std::string &Why) : Fd(open(Path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (Fd < 0) {
      Why = std::string("cannot be read (") + std::strerror(errno) + ")";
    }
  }
  ~OpenFile() {
    if (Fd >= 0) {
      close(Fd);
    }
  }
  OpenFile(const OpenFile &) = delete;
  OpenFile &operator=(const OpenFile &) = delete;

  // Reads on until Bytes holds Limit bytes or the file ends; false, with Why, when it cannot be
  // opened or read.
  bool ReadTo(std::string &Bytes, size_t Limit, std::string &Why) {
    if (Fd < 0) {
      return false;
    }
    // A regular file's size is known: room for it at once, not by doubling (a month's record is
    // a hundred MiB).
    struct stat Status;
    if (fstat(Fd, &Status) == 0 && S_ISREG(Status.st_mode)) {
      Bytes.reserve(std::min(Limit, (size_t)Status.st_size));
    }
    char Buffer[1 << 16];
    while (Bytes.size() < Limit) {
      const ssize_t Got = read(Fd, Buffer, std::min(sizeof Buffer, Limit - Bytes.size()));
      if (Got < 0 && errno == EINTR) {
        continue;
      }
      if (Got < 0) {
        Why = std::string("cannot be read (") + std::strerror(errno) + ")";
        return false;
      }
      if (Got == 0) {
        break;
      }
      Bytes.append(Buffer, (size_t)Got);
    }
    return true;
  }

private:
  int Fd;
};

// The line's choices, BOARDID.CFG, in any case.
bool IsChoicesFile(std::string_view Name) {
  constexpr std::string_view CHOICES = "BOARDID.CFG";
  return Name.size() == CHOICES.size() && std::equal(Name.begin(), Name.end(), CHOICES.begin(), [](char A, char B) {
           return std::toupper((unsigned char)A) == B;
         });
}

std::optional<Input> ReadDirectory(const std::string &Path, std::string &Why) {
  Input Stick{Path, true, false, {}};
  std::vector<std::string> Names;
  std::error_code Error;
  for (const fs::directory_entry &Entry : fs::directory_iterator(Path, Error)) {
    const std::string Name = Entry.path().filename().string();
    if (RecordFileNumber(Name) && Entry.is_regular_file()) {
      Names.push_back(Name);
    }
    Stick.Choices |= IsChoicesFile(Name) && Entry.is_regular_file();
  }
  if (Error) {
    Why = "cannot be read (" + Error.message() + ")";
    return std::nullopt;
  }
  std::sort(Names.begin(), Names.end(), ByNumber);
  for (const std::string &Name : Names) {
    std::optional<std::string> Bytes = ReadBytes((fs::path(Path) / Name).string(), SIZE_MAX, Why);
    if (!Bytes) {
      Why = Name + " " + Why;
      return std::nullopt;
    }
    Stick.Files.push_back({Path + ":" + Name, std::move(*Bytes)});
  }
  return Stick;
}

std::optional<Input> ReadImage(const std::string &Path, const std::string &Head, std::string &Why) {
  const std::optional<uint64_t> Offset = FatVolumeOffset(Head, Why);
  if (!Offset) {
    return std::nullopt;
  }
  const std::string Volume = Path + "@@" + std::to_string(*Offset);
  const ToolRun Listing = RunTool({"mdir", "-b", "-i", Volume, "::/"});
  if (Listing.Status != 0) {
    // mdir says "No files" with status 1 on an empty root.
    if (Listing.Err.find("No files") == std::string::npos && Listing.Out.find("No files") == std::string::npos) {
      Why = "its FAT volume cannot be read: " + FirstLine(Listing.Err);
      return std::nullopt;
    }
  }
  std::vector<std::string> Names;
  bool Choices = false;
  std::istringstream Lines(Listing.Out);
  for (std::string Line; std::getline(Lines, Line);) {
    const std::string Name = Line.substr(0, 3) == "::/" ? Line.substr(3) : Line;
    if (RecordFileNumber(Name)) {
      Names.push_back(Name);
    }
    Choices |= IsChoicesFile(Name);
  }
  std::sort(Names.begin(), Names.end(), ByNumber);
  Input Stick{Path, true, Choices, {}};
  for (const std::string &Name : Names) {
    ToolRun File = RunTool({"mtype", "-i", Volume, "::/" + Name});
    if (File.Status != 0) {
      Why = Name + " cannot be read: " + FirstLine(File.Err);
      return std::nullopt;
    }
    Stick.Files.push_back({Path + ":" + Name, std::move(File.Out)});
  }
  return Stick;
}

// A disk image or a device rather than a record file: a partition table or a FAT boot sector.
bool LooksLikeImage(std::string_view Head) {
  return Head.size() >= SECTOR && (uint8_t)Head[510] == 0x55 && (uint8_t)Head[511] == 0xAA;
}

} // namespace

std::optional<std::string> ReadBytes(const std::string &Path, size_t Limit, std::string &Why) {
  std::string Bytes;
  if (!OpenFile(Path, Why).ReadTo(Bytes, Limit, Why)) {
    return std::nullopt;
  }
  return Bytes;
}

std::optional<uint64_t> RecordFileNumber(std::string_view Name) {
  auto Upper = [](char C) { return C >= 'a' && C <= 'z' ? (char)(C - 'a' + 'A') : C; };
  std::string Up(Name.size(), '\0');
  std::transform(Name.begin(), Name.end(), Up.begin(), Upper);
  constexpr std::string_view Stem = "BOARDS", Suffix = ".TSV";
  if (Up.size() < Stem.size() + Suffix.size() || Up.compare(0, Stem.size(), Stem) != 0 ||
      Up.compare(Up.size() - Suffix.size(), Suffix.size(), Suffix) != 0) {
    return std::nullopt;
  }
  const std::string Digits = Up.substr(Stem.size(), Up.size() - Stem.size() - Suffix.size());
  if (Digits.empty()) {
    return 0;
  }
  if (Digits.size() > 9 || Digits[0] == '0' || !std::all_of(Digits.begin(), Digits.end(), ::isdigit)) {
    return std::nullopt;
  }
  return std::stoull(Digits);
}

std::optional<uint64_t> FatVolumeOffset(std::string_view Head, std::string &Why) {
  if (!LooksLikeImage(Head)) {
    Why = "neither a partition table nor a FAT volume";
    return std::nullopt;
  }
  if (IsFatBootSector(Head)) {
    return 0; // a volume without a partition table (a "superfloppy")
  }
  for (size_t Entry = 0; Entry < 4; ++Entry) {
    const size_t At = 446 + 16 * Entry;
    const uint8_t Type = (uint8_t)Head[At + 4];
    if (Type == GPT_PROTECTIVE) {
      return GptFatOffset(Head, Why);
    }
    if (std::find(FAT_TYPES.begin(), FAT_TYPES.end(), Type) != FAT_TYPES.end() && Le32(Head, At + 12) != 0) {
      return (uint64_t)Le32(Head, At + 8) * SECTOR;
    }
  }
  Why = "a partition table without a FAT partition";
  return std::nullopt;
}

std::optional<Input> ReadInput(const std::string &Path, std::string &Why) {
  struct stat Info;
  if (stat(Path.c_str(), &Info) != 0) {
    Why = std::string("cannot be read (") + std::strerror(errno) + ")";
    return std::nullopt;
  }
  if (S_ISDIR(Info.st_mode)) {
    return ReadDirectory(Path, Why);
  }
  OpenFile Opened(Path, Why);
  std::string Bytes;
  if (!Opened.ReadTo(Bytes, HEAD_BYTES, Why)) {
    return std::nullopt;
  }
  if (S_ISBLK(Info.st_mode) || LooksLikeImage(Bytes)) {
    return ReadImage(Path, Bytes, Why);
  }
  if (!S_ISREG(Info.st_mode)) {
    Why = "neither a file, a directory nor a device";
    return std::nullopt;
  }
  // The head is all of a smaller file; a larger one is read on from where the head ended.
  if (Bytes.size() == HEAD_BYTES && !Opened.ReadTo(Bytes, SIZE_MAX, Why)) {
    return std::nullopt;
  }
  Input File{Path, false, false, {}};
  File.Files.push_back({Path, std::move(Bytes)});
  return File;
}

} // namespace records
