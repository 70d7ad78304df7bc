// State of the simulated firmware shared by the sources of sim/, and the services each implements.
#pragma once

#include <array>
#include <csetjmp>
#include <cstring>
#include <deque>
#include <list>
#include <optional>
#include <set>
#include <unordered_map>

#include "sim/Sim.h"

namespace sim {

constexpr size_t ServiceCount = 9;

// ---- Pool ----------------------------------------------------------------------------------

struct PoolBlock {
  UINTN Size;
  EFI_MEMORY_TYPE Type;
  uint64_t Seq; // allocation order, for LiveBlocks()
  bool Guarded; // filled, followed by GuardBytes of GuardFill and quarantined when freed; false in the lean mode
};

constexpr UINT8 NewBlockFill = 0xAF;   // new blocks: code that forgets to clear reads this
constexpr UINT8 FreedBlockFill = 0xDF; // freed blocks: a use after free reads this
constexpr UINT8 GuardFill = 0xCB;      // bytes behind every block, checked when it is freed
constexpr size_t GuardBytes = 16;
constexpr size_t QuarantineLimit = 64u << 20; // freed blocks kept poisoned before reuse

// The lean pool (Firmware::SetLeanPool) carves small blocks from arena chunks, as firmware's
// pool does: each block has a header in front (tag, size, type, allocation order) instead of a
// hash map entry, and a freed block goes on its size class's free list for the next request.
// Larger blocks are host allocations tracked in the map like the checking mode's, unguarded.
struct LeanHeader {
  uint32_t Tag;  // LeanLiveTag or LeanFreeTag mixed with the low half of the header's address
  uint32_t Size; // at most LeanLargest
  uint32_t Seq;  // allocation order (a run makes far fewer than 2^32 allocations)
  EFI_MEMORY_TYPE Type;
};
// 16 bytes keep blocks 16-byte aligned, and 10,000 index records of 32 bytes in 480 KiB.
static_assert(sizeof(LeanHeader) == 16, "lean headers keep blocks 16-byte aligned");
constexpr size_t LeanGrain = 16;
constexpr size_t LeanLargest = 4096;              // larger blocks go to the host allocator
constexpr size_t LeanFirstChunkBytes = 64u << 10; // enough for a usual table's index
constexpr size_t LeanChunkBytes = 256u << 10;     // each later chunk, without huge pages
constexpr size_t LeanHugeChunkBytes = 2u << 20;   // each later chunk: one transparent huge page
constexpr uint32_t LeanLiveTag = 0x4C495645u;     // 'LIVE'
constexpr uint32_t LeanFreeTag = 0x46524545u;     // 'FREE'

struct LeanChunk {
  UINT8 *Base;
  size_t Bytes;
  size_t Used;       // bytes carved so far, headers included
  bool Owned = true; // mapped by the pool, and unmapped by it (not memory given to it)
};

// ---- Handles -------------------------------------------------------------------------------

struct ProtocolEntry {
  EFI_GUID Guid;
  VOID *Interface;
  uint64_t Seq; // installation order, for ByProtocol searches
};

struct HandleRecord {
  uint64_t Seq; // creation order, for AllHandles
  std::vector<ProtocolEntry> Protocols;
  // A handle that the firmware made for a caller (InstallProtocolInterface with no handle, or
  // LoadImage) goes away with its last protocol, as on firmware. The record is kept, marked
  // Gone, so that its address is never handed out again and a stale handle is refused.
  bool Transient = false;
  bool Gone = false;
};

// ---- Events --------------------------------------------------------------------------------

struct EventRecord {
  UINT32 Type = 0;
  EFI_TPL NotifyTpl = 0;
  EFI_EVENT_NOTIFY Notify = nullptr;
  VOID *Context = nullptr;
  bool Signalled = false;
  bool NotifyPending = false; // a signal notification waiting for the TPL to drop
  EFI_TIMER_DELAY TimerType = TimerCancel;
  UINT64 TriggerAt = 0;
  UINT64 Period = 0;
  bool WaitForKey = false; // ConIn's event: signalled while a key is due
};

struct QueuedKey {
  EFI_INPUT_KEY Key;
  UINT64 At;
};

// ---- Volumes and files ---------------------------------------------------------------------

struct VolumeRecord;

struct FileRecord {
  EFI_FILE_PROTOCOL Proto{};
  VolumeRecord *Volume = nullptr;
  std::vector<std::string> Path; // host names of the components below the volume's root
  bool Directory = false;
  UINT64 Mode = 0;
  UINT64 Position = 0;
  int Fd = -1;
  bool Open = true;
};

// A fault of FileFaults counts calls from the moment it is set: the tracker notices a changed
// number at the next call (or at Faults()) and counts from there.
struct FaultTracker {
  size_t LastSeen = 0;
  size_t Base = 0;
};

struct VolumeRecord {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL Fs{};
  std::u16string MapName; // as given to AddVolume, without a closing ':'
  std::string Key;        // lower-case map name, for case-insensitive lookups
  std::filesystem::path Root;
  std::vector<UINT8> DevicePath;
  EFI_HANDLE Handle = nullptr;
  FileFaults Faults;
  FileCounters Counters;
  FaultTracker OpenFault, DeleteFault, WriteFault, CloseFault, SetInfoFault, FlushFault;
  std::vector<std::unique_ptr<FileRecord>> Files; // kept until the end, closed or not
};

// ---- Images --------------------------------------------------------------------------------

// A host "image file": LoadImage of the file's device path starts this entry point.
struct RegisteredImage {
  EFI_IMAGE_ENTRY_POINT Entry;
  EFI_MEMORY_TYPE CodeType;
};

// An image that LoadImage made.
struct ImageRecord {
  enum Phase { Loaded, Running, Resident, Unloaded } State = Loaded;
  EFI_HANDLE Handle = nullptr;
  EFI_LOADED_IMAGE_PROTOCOL Info{};
  std::vector<UINT8> FilePath; // the file path nodes below the volume, and the end node
  EFI_IMAGE_ENTRY_POINT Entry = nullptr;
};

// An image whose entry point runs now, innermost last. Exit of an image jumps back to where
// it was started; Record is null for the image that RunImage started.
struct RunningImage {
  EFI_HANDLE Handle = nullptr;
  ImageRecord *Record = nullptr;
  std::jmp_buf Jump;
  bool WantsExitData = false; // the starter passed somewhere to put the exit data
  bool Exited = false;
  EFI_STATUS ExitStatus = EFI_SUCCESS;
  UINTN ExitDataSize = 0;
  CHAR16 *ExitData = nullptr;
};

// ---- Network -------------------------------------------------------------------------------

struct HttpChildRecord {
  EFI_HTTP_PROTOCOL Proto{};
  EFI_HANDLE Handle = nullptr;
  bool Configured = false;
  EFI_HTTPv4_ACCESS_POINT Point{};
  std::optional<HttpAnswer> Pending; // the answer to the request sent
  size_t BodyGiven = 0;
  bool HeadersGiven = false;
  UINT64 SentAt = 0, DueAt = 0;
  EFI_HTTP_TOKEN *RequestToken = nullptr; // a Request whose send has not completed
  EFI_HTTP_TOKEN *AnswerToken = nullptr;  // a Response waiting for its answer
  bool Destroyed = false;
};

// The answers a test gave for one "METHOD URL", and how many times it was asked.
struct HttpRoute {
  std::vector<HttpAnswer> Answers;
  size_t Asked = 0;
};

struct NetworkState {
  NicOptions Options;
  EFI_HANDLE Nic = nullptr, Boot = nullptr;
  std::vector<UINT8> NicPath, BootPath;
  bool Connected = false;
  EFI_SERVICE_BINDING_PROTOCOL Binding{};
  EFI_IP4_CONFIG2_PROTOCOL Config{};
  EFI_PXE_BASE_CODE_PROTOCOL Pxe{};
  EFI_PXE_BASE_CODE_MODE Mode{};
  EFI_IP4_CONFIG2_POLICY Policy = Ip4Config2PolicyStatic;
  std::array<UINT8, 4> Address{}, Mask{};
  std::optional<UINT64> DhcpAt, ManualAt; // when DHCP's address, or the manual one set, is the NIC's
  std::array<UINT8, 4> Manual{}, ManualMask{};
  std::vector<Ip4ConfigSet> ConfigSets;
  std::map<std::string, HttpRoute> Table;
  std::vector<HttpRequestSeen> Requests;
  std::vector<std::unique_ptr<HttpChildRecord>> Children;
  size_t ConnectCalls = 0;
  std::vector<std::string> TftpReads;
  size_t AbandonedTokens = 0; // tokens still pending when their child was reset or destroyed
};

// ---- The whole board -----------------------------------------------------------------------

struct InjectedFault {
  Service Which;
  size_t AtCall; // absolute call number
  EFI_STATUS Status;
};

struct Variable {
  UINT32 Attributes;
  std::vector<UINT8> Data;
};

struct FirmwareState {
  Firmware *Owner = nullptr;

  EFI_SYSTEM_TABLE St{};
  EFI_BOOT_SERVICES Bs{};
  EFI_RUNTIME_SERVICES Rs{};
  std::vector<EFI_CONFIGURATION_TABLE> Config;
  std::u16string Vendor = u"BoardId simulated firmware";

  // Consoles.
  Console Out, Err;
  std::unique_ptr<Graphics> Screen;
  bool StdErrPresent = true;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL ConIn{};
  std::vector<QueuedKey> Keys; // ordered by time, then by queueing
  EFI_HANDLE ConInHandle = nullptr, ConOutHandle = nullptr, StdErrHandle = nullptr;

  // Pool.
  std::unordered_map<void *, PoolBlock> Live;
  std::deque<std::pair<void *, size_t>> Quarantine;
  size_t QuarantineBytes = 0;
  // Blocks at the back of the quarantine that the end-of-run check has not scanned yet: each
  // check scans only those, and a block it scanned is checked again when it leaves the quarantine
  // (a fuzz target's firmware keeps up to QuarantineLimit bytes there across its inputs).
  size_t QuarantineUnchecked = 0;
  uint64_t BlockSeq = 0;
  bool LeanPool = false; // new blocks unfilled, unguarded, reused at once when freed
  std::vector<LeanChunk> LeanChunks;
  std::array<void *, LeanLargest / LeanGrain + 1> LeanFree{}; // free lists by size class
  size_t DoubleFrees = 0;
  size_t CorruptFreed = 0;
  size_t WrittenAfterFree = 0;    // quarantined blocks whose poison was overwritten, noticed on leaving
  size_t FailAllocationAt = 0;    // absolute AllocatePool call number, 0: none
  size_t FailAllocationsFrom = 0; // absolute call number from which all fail, 0: none

  // Service calls and injected faults.
  std::array<size_t, ServiceCount> Calls{};
  std::vector<InjectedFault> Faults;

  // Handle database.
  std::vector<std::unique_ptr<HandleRecord>> Handles;
  uint64_t HandleSeq = 0, ProtocolSeq = 0;

  // Events and time.
  std::unordered_map<void *, std::unique_ptr<EventRecord>> Events;
  std::vector<std::unique_ptr<EventRecord>> ClosedEvents; // keeps closed handles unique
  EventRecord *WaitForKey = nullptr;
  UINT64 Now = 0;
  EFI_TPL Tpl = TPL_APPLICATION;
  size_t RaiseTplCalls = 0;
  size_t HungWaits = 0;
  UINT64 MonotonicCount = 0;

  // Variables: name and vendor GUID bytes -> attributes and data.
  std::map<std::pair<std::u16string, std::array<UINT8, 16>>, Variable> Variables;
  bool VariableAlwaysTooSmall = false;

  // Failed-check reporter.
  CHECK_REPORT_PROTOCOL Reporter{};
  EFI_HANDLE ReporterHandle = nullptr;
  std::vector<FailedCheck> Checks;

  // Memory below 4 GiB: base and length of every mapping.
  std::vector<std::pair<void *, size_t>> Mappings;

  // The image.
  EFI_HANDLE Image = nullptr;
  EFI_LOADED_IMAGE_PROTOCOL LoadedImage{};
  std::vector<UINT8> ImageFilePath;
  bool ExitCalled = false;

  // The clock (none: GetTime is unsupported) and the resets asked for.
  std::optional<EFI_TIME> Clock;
  bool ClockFails = false;
  std::vector<ResetCall> Resets;
  std::set<EFI_RESET_TYPE> RefusedResets;

  // Images loaded from volumes: host path of the file -> entry point; every image LoadImage
  // made (kept after unloading, so that a stale handle is recognised); the images running now.
  std::map<std::string, RegisteredImage> ImageFiles;
  std::vector<std::unique_ptr<ImageRecord>> Images;
  std::list<RunningImage> Running;

  // Shell.
  SHELL_APP_PROTOCOL ShellApp{};
  SHELL_SERVICES_PROTOCOL ShellServices{};
  std::u16string ArgZero = u"BoardId.efi";
  std::array<CHAR16 *, 2> Argv{};
  std::u16string CurrentDevice = u"fs0";                // lower-case map name
  std::map<std::u16string, std::u16string> CurrentDirs; // lower-case map name -> dir text
  bool CurrentDirNull = false;
  UINT32 FlagWord = 0x2;
  size_t BindHookCalls = 0;
  bool SplitFilePathNodes = false;
  std::list<std::vector<UINT8>> ShellPaths; // every path handed out lives as long as the shell

  // UEFI Shell 2.x: its protocol (on a handle of its own while a run asks for it), the
  // parameters of the image, and the texts GetCurDir answered (the shell keeps them).
  EFI_SHELL_PROTOCOL UefiShell{};
  EFI_HANDLE UefiShellHandle = nullptr;
  EFI_SHELL_PARAMETERS_PROTOCOL ShellParameters{};
  std::vector<std::u16string> ParameterTexts;
  std::vector<CHAR16 *> ParameterArgv;
  std::map<std::u16string, std::u16string> CurDirTexts;

  // The network.
  NetworkState Network;

  // Volumes.
  std::vector<std::unique_ptr<VolumeRecord>> Volumes;
  std::unordered_map<const void *, FileRecord *> FileByProtocol;

  ~FirmwareState();
};

struct Firmware::Impl : FirmwareState {};

// The friend of Firmware through which the services reach the state.
// The live firmware's state, for the services' fast paths (State() checks that there is one).
extern FirmwareState *LiveState;

struct Internals {
  static FirmwareState &Of(Firmware &F) { return *F.P; }
};

// The state of the one live Firmware; aborts with a message when there is none.
FirmwareState &State();

// ConnectController of the NIC's handle: TRUE when that connected the network drivers.
bool ConnectNic(FirmwareState &S, EFI_HANDLE Controller);

// Fatal misuse of the simulator by a test or runner: message, then abort.
[[noreturn]] void Fatal(const char *Format, ...) __attribute__((format(printf, 1, 2)));
// A note to the host's stderr about a fault of the code under test.
void Note(const char *Format, ...) __attribute__((format(printf, 1, 2)));

// Counts a call of a service and tells whether an injected fault makes it fail (and with what).
bool InjectedFailure(FirmwareState &S, Service Which, EFI_STATUS &Status);

// Pool blocks the firmware itself hands out (handle arrays, shell texts): tracked like any
// other block so that the caller's FreePool is checked, but not counted as AllocatePool calls
// and never failed by the fault injection.
VOID *FirmwareAllocate(FirmwareState &S, size_t Size, EFI_MEMORY_TYPE Type = EfiBootServicesData);
void ReleasePoolState(FirmwareState &S);
// True when the kernel hands out transparent huge pages to a mapping that asks for them.
bool HugePagesOnRequest();
bool BlockIntact(void *Address, const PoolBlock &Block);
bool PoisonIntact(const void *Address, size_t Bytes); // a quarantined block still all FreedBlockFill

// Handle database helpers.
HandleRecord *FindHandle(FirmwareState &S, EFI_HANDLE Handle);
EFI_HANDLE CreateHandle(FirmwareState &S);
ProtocolEntry *FindProtocol(HandleRecord *H, const EFI_GUID &Guid);
bool SameGuid(const EFI_GUID &A, const EFI_GUID &B);

// Device path helpers.
bool IsEndNode(const EFI_DEVICE_PATH_PROTOCOL *Node);
size_t DevicePathBytes(const EFI_DEVICE_PATH_PROTOCOL *Path); // without the end node
void AppendNode(std::vector<UINT8> &Path, UINT8 Type, UINT8 SubType, const void *Data, size_t DataBytes);
void AppendEndNode(std::vector<UINT8> &Path);
void AppendFilePathNode(std::vector<UINT8> &Path, const std::u16string &Text);

// Text helpers.
std::u16string LowerAscii(std::u16string Text);
std::string LowerAscii8(std::string Text);
std::u16string GuidText(const EFI_GUID &Guid); // upper-case registry form

UINT32 Crc32(const void *Data, size_t Size);

// Setup of each area, called by the Firmware constructor.
void InstallPoolServices(FirmwareState &S);
void InstallHandleServices(FirmwareState &S);
void InstallEventServices(FirmwareState &S);
void InstallShell(FirmwareState &S);
void InstallUefiShell(FirmwareState &S);
void InstallImageServices(FirmwareState &S);
// The image's arguments, its own name first, as the shell hands them over (ParameterArgv).
void SetArguments(FirmwareState &S, const std::vector<std::u16string> &Argv);

// Images: runs Entry as the running image E (the innermost of S.Running) and answers its
// status, the one it returned or the one of its Exit.
EFI_STATUS EnterImage(FirmwareState &S, RunningImage &E, EFI_IMAGE_ENTRY_POINT Entry);
// UEFI Shell 2.x: installs its protocol and the image's parameters (Argv after the image's own
// name) for a run that asks for it, and removes them for any other.
void OfferUefiShell(FirmwareState &S, bool On, const std::vector<std::u16string> &Argv);
void ReleaseVolumes(FirmwareState &S);

// Events: fire the timers that are due at the current time.
void RunDueTimers(FirmwareState &S);

// Volumes: the volume of a map name ("fs0", "FS0:", ...), or null.
VolumeRecord *FindVolume(FirmwareState &S, const std::u16string &MapName);
// The host path of the entry at Parts below the volume's root, each name matched without
// regard to ASCII case as on a FAT volume; nothing when some component does not exist.
std::optional<std::filesystem::path> FindHostEntry(const VolumeRecord &V, const std::vector<std::u16string> &Parts);

// Handles: removes a protocol; a transient handle left without any goes away.
void RemoveProtocol(HandleRecord *H, const EFI_GUID &Guid);

// Shell paths, as both shells read them: "fs0:\\dir\\file", "FS1:file", "file", "\\dir\\file".
// A name without a map name is on the current device, and a relative one starts at that
// device's current directory; "." and ".." are resolved (".." at the root stays there).
// For example, with "fs0:\\tools" current, "..\\SN.txt" gives fs0 and {"SN.txt"}.
struct ShellPath {
  VolumeRecord *Volume = nullptr; // null: no volume has the map name
  std::u16string Key;             // the device's lower-case map name
  std::vector<std::u16string> Parts;
  bool VolumeItself = false; // the name was a map name alone ("fs0:")
};
ShellPath ResolveShellPath(FirmwareState &S, const std::u16string &Name);
// The current directory of a device as components below its root.
std::vector<std::u16string> CurrentDirParts(FirmwareState &S, const std::u16string &Key);
// Components of a path, with "." and ".." resolved.
std::vector<std::u16string> PathComponents(const std::u16string &Path);
// "fs0", "FS0:" -> "fs0".
std::u16string MapKey(std::u16string Name);

} // namespace sim
