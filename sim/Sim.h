// The simulated firmware: system table, boot and runtime services, consoles, shell and volumes.
//
// One Firmware object plays a whole board for the code under test. Every service is an EFIAPI
// function that finds its state through Firmware::Current(), the one running simulator.
// It is built from include/ alone and never calls the library or the application.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "efi/Network.h"
#include "efi/Uefi.h"

namespace sim {

// ---- Text ----------------------------------------------------------------------------------

// UTF-16 text as UTF-8: a surrogate pair is one character of four bytes, a surrogate without
// its partner becomes U+FFFD. For example u"A\xD83D\xDE00" gives "A\xF0\x9F\x98\x80".
std::string ToUtf8(const std::u16string &Text);
// UTF-8 text as UTF-16: a character above U+FFFF becomes a surrogate pair.
std::u16string FromUtf8(const std::string &Text);

// ---- Consoles ------------------------------------------------------------------------------

// One thing a console received, in order.
struct ConsoleEvent {
  enum Kind { Output, SetAttribute, SetCursorPosition, ClearScreen } What;
  std::u16string Text; // Output: the string exactly as received
  UINTN Attribute = 0; // Output: attribute in force; SetAttribute: the new attribute
  UINTN Column = 0, Row = 0;
};

class Console {
public:
  explicit Console(INT32 InitialAttribute = 0x07);
  ~Console();
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Protocol();

  const std::vector<ConsoleEvent> &Events() const;
  std::u16string Text() const;           // every character received, in order
  std::string Utf8() const;              // Text() as UTF-8
  std::vector<UINTN> Attributes() const; // attribute of every character of Text()
  size_t OutputCalls() const;            // number of OutputString calls
  void Clear();                          // forget the events (the mode stays)
  SIMPLE_TEXT_OUTPUT_MODE &Mode();

  // Called with every event as it is recorded (a command-line runner streams output live).
  std::function<void(const ConsoleEvent &)> Listener;

private:
  friend struct ConsoleServices; // the recording services of sim/Console.cpp
  struct Impl;
  std::unique_ptr<Impl> P;
};

// ---- Graphics output -------------------------------------------------------------------------

// A screen behind EFI_GRAPHICS_OUTPUT_PROTOCOL: one mode of Width x Height pixels, a frame buffer
// of blue-green-red-reserved pixels that the tests read, and Blt with all four operations.
class Graphics {
public:
  Graphics(UINT32 Width, UINT32 Height);
  ~Graphics();
  EFI_GRAPHICS_OUTPUT_PROTOCOL *Protocol();
  UINT32 Width() const, Height() const;
  UINT32 Pixel(UINT32 X, UINT32 Y) const; // 0xRRGGBB
  size_t BltCalls() const;                // Blt calls that drew (or read), refused ones not counted

private:
  friend struct GraphicsServices;
  struct Impl;
  std::unique_ptr<Impl> P;
};

// ---- Shell, volumes and files ----------------------------------------------------------------

// A volume serves a host directory through EFI_SIMPLE_FILE_SYSTEM_PROTOCOL and EFI_FILE_PROTOCOL.
struct FileFaults {
  // 1-based count of the call that fails from now on (0: none), and the status it returns.
  // An error status stops the call before it does anything; a warning lets it do its work
  // and then answers the warning. A failed Delete answers EFI_WARN_DELETE_FAILURE whatever
  // Status holds, as firmware does; a failed Close still closes the handle.
  size_t FailOpenNumber = 0, FailDeleteNumber = 0, FailWriteNumber = 0, FailCloseNumber = 0;
  // The same for SetInfo (a file cut back to a size, say) and Flush; these always fail, with
  // Status when it is an error and EFI_DEVICE_ERROR when not (a short write's run, say).
  size_t FailSetInfoNumber = 0, FailFlushNumber = 0;
  EFI_STATUS Status = EFI_DEVICE_ERROR;
  // Opens failing in a row from FailOpenNumber: 2 fails an open by shell path of an existing
  // file, whose open without the create bit is retried with it.
  size_t FailOpenCalls = 1;
  // Bytes the failing Write stores when Status is not an error; fewer than asked make a short
  // write that answers Status (EFI_SUCCESS too) with the count stored.
  size_t WriteKeeps = SIZE_MAX;
  // What the failing Close answers instead of Status, for a run where two kinds of call fail.
  std::optional<EFI_STATUS> CloseStatus;
  bool ReadOnly = false; // every Open with write or create mode fails with EFI_WRITE_PROTECTED
};

// Counters of one volume, for the tests.
struct FileCounters {
  size_t Opens = 0, Closes = 0, Deletes = 0, Writes = 0, SetInfos = 0, Flushes = 0;
  size_t OpenHandles = 0; // handles open now (the root included)
  size_t StaleCalls = 0;  // calls through a handle that was already closed or deleted
  // Every Open, Delete, Write, Close, SetInfo and Flush in order, with the file: "Open SN.txt" (the name as
  // given), "Delete \\SN.txt" (the path from the root; the root itself is "\\").
  std::vector<std::string> Log;
};

// ---- Network ---------------------------------------------------------------------------------
//
// A simulated NIC: its handle (PCI, MAC), IP4 Config2 and an HTTP service binding whose children
// answer from a table the test sets and record every request; for a network boot a child handle
// with the boot's device path (MAC, IPv4, and URI for HTTP boot) and, for PXE, the PXE base code
// with its mode data and TFTP reads. As a network boot leaves it, IPv4 is unconfigured (policy
// Static, 0.0.0.0): a child that uses the NIC's own address gets NO_MAPPING until one is set.

// One answer of the simulated line: the status number, the body, and the faults of the exchange.
struct HttpAnswer {
  UINTN Status = 201;
  std::string Body = {};
  bool Silent = false;                    // the request goes out, and no answer ever comes
  EFI_STATUS RequestFails = EFI_SUCCESS;  // Request itself answers this (nothing goes out)
  EFI_STATUS ResponseFails = EFI_SUCCESS; // the answer's token completes with this (a reset connection)
  UINT64 Delay100ns = 0;                  // the answer comes this long after the request
  size_t BodyChunk = 0;                   // at most this many body bytes a Response call (0: all)
  std::vector<std::pair<std::string, std::string>> Headers = {{"Content-Type", "text/plain"}};
  bool NoContentLength = false; // no Content-Length header is added
  // The request's own token: it completes this long after Request (0: within Request), with
  // SendStatus (an error: the request never went whole, and no answer comes), or never (NeverSent:
  // only a Cancel ends it). The answer's Delay100ns counts from the send's completion.
  UINT64 SentAfter100ns = 0;
  EFI_STATUS SendStatus = EFI_SUCCESS;
  bool NeverSent = false;
  // The connection closes after this many body bytes, Content-Length still the whole body's: the
  // part after them completes with EFI_CONNECTION_FIN.
  size_t BodyClosesAt = SIZE_MAX;
};

// One request a child sent (or tried to: RequestFails), as the driver received it.
struct HttpRequestSeen {
  EFI_HTTP_METHOD Method;
  std::string Url;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  bool UseDefaultAddress;
  std::array<UINT8, 4> LocalAddress;
  UINT64 At100ns;
  EFI_STATUS Answered;                                              // what Request returned
  std::optional<std::string> Header(const std::string &Name) const; // the first of that name, any case
};

// One SetData call on the NIC's IP4 Config2 as the driver received it ("policy static", "policy
// dhcp", "manual 10.0.2.15/255.255.255.0", "gateway 10.0.2.2"), when, and what it answered.
struct Ip4ConfigSet {
  std::string What;
  UINT64 At100ns;
  EFI_STATUS Answered;
};

enum class NetworkBoot { None, Pxe, Http };

struct NicOptions {
  NetworkBoot BootedBy = NetworkBoot::None;
  std::array<UINT8, 4> Station = {10, 0, 2, 15}, Mask = {255, 255, 255, 0}, BootServer = {10, 0, 2, 2};
  std::string BootFile = "BOOTX64.EFI";                             // PXE: the DHCP answer's boot file
  std::string ImageUrl = "http://10.0.2.100:8080/boot/BOOTX64.EFI"; // HTTP boot: the URI node
  bool Ipv4NodeHasAddress = true;     // the boot's IPv4 node carries the station address and mask
  bool PxeBaseCode = true;            // PXE: the boot handle carries the PXE base code
  bool Connected = true;              // false: HTTP and IP4 Config2 only after ConnectController (a stick boot)
  bool MacNode = true;                // false: the NIC's device path ends at its PCI node
  bool StationAddressRefused = false; // a child given its own address answers NO_MAPPING
  UINT64 Dhcp100ns = 40000000;        // the DHCP policy has an address this long after it is set
  bool DhcpNeverAnswers = false;
  // A static address: the manual address's and the gateway's SetData answer these (an error: a
  // driver that refuses them, nothing set); a manual address taken is the NIC's Manual100ns after
  // it is set, SetData answering NOT_READY when that is later.
  EFI_STATUS ManualAddressAnswer = EFI_SUCCESS, GatewayAnswer = EFI_SUCCESS;
  UINT64 Manual100ns = 0;
  std::map<std::string, std::string> TftpFiles; // the boot server's files by name
};

// ---- Memory published by address -----------------------------------------------------------

// Size bytes of fresh, zeroed memory ending right at a page mapped without access, so that a
// read of even one byte past the last one faults: below 4 GiB (Below4G; what a 32-bit table
// address needs) or above it. The pages of the first Present bytes are made present at once,
// one system call instead of a page fault each, for bytes about to be written. Whoever maps
// it unmaps it (UnmapGuarded); a failure to map is fatal, naming Who.
//
// With Spare bytes asked for (more than 64 KiB of them) and huge pages offered by the host,
// the mapping is huge pages that end where the bytes end, and the room in front of the bytes
// (at least Spare) is handed out as Spare/SpareBytes: one huge page fault then serves both,
// instead of a page fault for every 4 KiB of the bytes and a huge page for the room.
// Otherwise SpareBytes is 0.
struct GuardedBytes {
  UINT8 *Bytes = nullptr;
  void *Mapping = nullptr;
  size_t MappingBytes = 0;
  UINT8 *Spare = nullptr;
  size_t SpareBytes = 0;
};
GuardedBytes MapGuarded(size_t Size, bool Below4G, size_t Present, const char *Who, size_t Spare = 0);
void UnmapGuarded(GuardedBytes &Memory);

// What a block of Size bytes takes from the lean pool's arena, its header included.
size_t LeanBlockBytes(size_t Size);

// ---- The pool under AddressSanitizer ---------------------------------------------------------

// Built with AddressSanitizer, the pool tells it which bytes belong to no live block: the guard
// bytes behind a block, a freed block in the quarantine, a lean block's header and the rest of
// its size class, the lean chunks' room not carved yet. A read or a write of any of them then
// fails the run that made it, at once; without the sanitizer a read goes unseen, and a write is
// found only when the block is freed or the run ends.
#if defined(__SANITIZE_ADDRESS__)
#define SIM_POOL_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SIM_POOL_SANITIZED 1
#endif
#endif
#ifndef SIM_POOL_SANITIZED
#define SIM_POOL_SANITIZED 0
#endif
inline constexpr bool PoolSanitized = SIM_POOL_SANITIZED != 0;

// ---- The firmware --------------------------------------------------------------------------

struct PoolBlockInfo {
  VOID *Address;
  UINTN Size;
  EFI_MEMORY_TYPE Type;
};

struct FailedCheck {
  std::string File;
  UINTN Line;
  std::string Expression;
  bool Expected = false; // a test said it provoked this one (Firmware::MarkChecksExpected)
};

// Services that the fault injection can make fail.
enum class Service {
  AllocatePool,
  GetVariable,
  LocateHandle,
  LocateHandleBuffer,
  HandleProtocol,
  LocateDevicePath,
  OpenProtocol,
  ReadKeyStroke,
  SetTimer
};

struct ImageOptions {
  bool InstallShell = true; // SHELL_APP_PROTOCOL and SHELL_SERVICES_PROTOCOL on the image handle
  EFI_MEMORY_TYPE DataType = EfiLoaderData;
  bool InstallLoadedImage = true;
  // Started from a UEFI Shell 2.x instead: EFI_SHELL_PROTOCOL on a handle of its own and
  // EFI_SHELL_PARAMETERS_PROTOCOL on the image handle, and neither legacy interface (whatever
  // InstallShell says). The image's Argv, under either shell, is its own name followed by Argv.
  bool UefiShell = false;
  std::vector<std::u16string> Argv = {};
  // The file path the image was loaded from, as its loaded-image interface gives it (one file
  // path node, e.g. u"\\EFI\\BOOT\\BOOTX64.EFI"); empty keeps u"\\BoardId.efi". The device it
  // was loaded from is the first volume added.
  std::u16string FilePath = {};
  // Loaded from another device (Firmware::AddNic's boot handle for a network boot): its file
  // path is the end node alone, unless FilePath gives one.
  EFI_HANDLE Device = nullptr;
};

// One ResetSystem call.
struct ResetCall {
  EFI_RESET_TYPE Type;
  EFI_STATUS Status;
};

class Firmware {
public:
  Firmware();
  ~Firmware();
  Firmware(const Firmware &) = delete;
  Firmware &operator=(const Firmware &) = delete;

  static Firmware *Current();

  EFI_SYSTEM_TABLE *SystemTable();
  EFI_HANDLE ImageHandle(); // created by the constructor with its loaded image (and shell, see Shell)

  // Pool: every block is tracked; AllocatePool can be made to fail.
  std::vector<PoolBlockInfo> LiveBlocks() const;
  size_t Allocations() const;          // AllocatePool calls so far
  size_t DoubleFrees() const;          // FreePool of a block that is not live
  size_t CorruptedBlocks() const;      // blocks written past their end (freed or live)
  void FailAllocationNumber(size_t N); // the Nth AllocatePool call from now fails (1-based)
  void FailAllocationsAfter(size_t N); // every call after the next N fails
  void StopFailingAllocations();
  // Lean mode, for tools and benchmarks that measure the application rather than its checks:
  // blocks are still counted and tracked (size, type, live set, double frees), but new blocks
  // are not filled, carry no guard bytes, and a freed block is reused at once instead of being
  // poisoned and quarantined (small blocks come from arena chunks with a header in front, as on
  // firmware). Off by default. Each block keeps the mode it was allocated in, so switching at
  // any time is safe.
  void SetLeanPool(bool Lean);
  bool LeanPool() const;
  // For a caller that knows it will keep about Blocks blocks of BlockSize bytes from the lean
  // pool (the index records of a large table, say): the first arena chunk is mapped now with
  // room for them, in huge pages where the host offers them, instead of the usual 64 KiB chunk
  // and larger ones after it. Nothing happens once a chunk exists, or when they fit the usual
  // first chunk.
  void ReserveLeanPool(size_t Blocks, size_t BlockSize);
  // The same with memory the caller maps and keeps mapped while the Firmware lives (the spare
  // room of MapGuarded, say): it becomes the lean pool's first chunk. Nothing happens once a
  // chunk exists.
  void GiveLeanPool(void *Base, size_t Bytes);

  // Any service of the list can fail on its Nth call from now, with the given status.
  void FailServiceCall(Service Which, size_t N, EFI_STATUS Status);
  size_t ServiceCalls(Service Which) const;

  // Handle database.
  EFI_HANDLE NewHandle();
  void InstallProtocol(EFI_HANDLE Handle, const EFI_GUID &Guid, VOID *Interface);
  void UninstallProtocol(EFI_HANDLE Handle, const EFI_GUID &Guid);

  // Variables.
  void SetVariable(const std::u16string &Name, const EFI_GUID &Vendor, const std::vector<UINT8> &Data);
  void DeleteVariable(const std::u16string &Name, const EFI_GUID &Vendor);
  // Every GetVariable answers EFI_BUFFER_TOO_SMALL with a growing size (a misbehaving firmware).
  void SetVariableAlwaysTooSmall(bool On);

  // Configuration table.
  void AddConfigurationTable(const EFI_GUID &Guid, VOID *Table);

  // Memory that firmware publishes by address: below 4 GiB, ending right at an unmapped page,
  // so that a read past the end faults. Lives as long as the Firmware.
  VOID *PlaceBelow4G(const VOID *Bytes, size_t Size);
  // The same above 4 GiB, where an SMBIOS 3.x table may lie (its entry point has 64 bits).
  VOID *PlaceAbove4G(const VOID *Bytes, size_t Size);
  // The same at a given address (a table across the 4 GiB line, say), with the guard page after
  // its last page. Null when that range is not free in this process.
  VOID *PlaceAt(uint64_t Address, const VOID *Bytes, size_t Size);

  // Consoles. SetStdErr(false) publishes no StdErr (the error console falls back to ConOut).
  Console &ConOut();
  Console &StdErr();
  void SetStdErr(bool Present);
  // A screen on the console-out handle (none by default, as on a board with a serial console
  // alone); a second call replaces it.
  Graphics &AddGraphics(UINT32 Width = 800, UINT32 Height = 600);
  Graphics *Screen(); // null without one
  // Keys for ConIn; each becomes readable once the simulated clock reaches its time.
  void QueueKey(EFI_INPUT_KEY Key, UINT64 AtTime100ns = 0);

  // The firmware clock that GetTime reads; without one (the default) GetTime answers
  // EFI_UNSUPPORTED, as on a board without a real-time clock. Failing makes it answer
  // EFI_DEVICE_ERROR.
  void SetClock(const EFI_TIME &Time);
  void FailClock();

  // ResetSystem ends the running image as a reset ends everything: control returns from
  // RunImage with the reset's status, and no code after the call runs. Every call is recorded.
  // A refused type makes the call return, as firmware does that cannot reset that way.
  const std::vector<ResetCall> &Resets() const;
  void RefuseResets(const std::vector<EFI_RESET_TYPE> &Types);

  // Time, in 100 ns units; WaitForEvent advances it to the next timer or key.
  UINT64 Now() const;
  EFI_TPL CurrentTpl() const;
  size_t RaiseTplCalls() const;
  size_t OpenEvents() const; // events created and not closed
  size_t HungWaits() const;  // WaitForEvent calls refused because nothing could ever signal

  // Failed-check reporter (CHECK_REPORT_PROTOCOL) on a handle of its own.
  void InstallCheckReporter();
  const std::vector<FailedCheck> &FailedChecks() const;
  // A test that provokes failed checks on purpose compares the ones recorded from index From
  // on with those it expects, and marks them expected here; any other is a fault for Problems().
  void MarkChecksExpected(size_t From, size_t To = SIZE_MAX);

  // Everything that must hold when code is done with the firmware, one line per fault: no pool
  // block leaked, freed twice, written past its end or after it was freed; no image loaded and
  // left neither started nor unloaded; no file handle left open or called after
  // it was closed; no event left open; no HTTP child left, nor a token left pending on a child
  // reset or destroyed; no wait that could never end; no failed check that was
  // not marked expected. Empty when all is well. The fixture asks after every test, the fault
  // injection after every run, the fuzz targets after every input.
  std::vector<std::string> Problems() const;
  // For a test that provokes these faults on purpose and has checked their counts: forgets the
  // double frees, the corrupted blocks already freed, the calls through closed file handles, the
  // refused waits and the HTTP tokens left pending counted so far.
  void ForgiveCountedFaults();

  // Shell (on the image handle unless ImageOptions say otherwise).
  SHELL_SERVICES_PROTOCOL *ShellServices();
  SHELL_APP_PROTOCOL *ShellApp();
  void SetCurrentDir(const std::u16string &Dir); // "fs0:\" by default
  void SetCurrentDirNull(bool Null);             // ShellCurrentDir (and GetCurDir) return null
  UINT32 FlagWord() const;
  void SetFlagWord(UINT32 Word);
  size_t BindHookCalls() const;
  // ShellNameToDevicePath gives one file path node per path component instead of one in all.
  void SetSplitFilePathNodes(bool On);
  std::map<std::u16string, std::u16string> ProtocolNames; // GUID text -> name for ShellProtocolName

  // UEFI Shell 2.x (see ImageOptions::UefiShell). It shares the current directories, the
  // volumes and ProtocolNames with the legacy shell, and answers in its own forms: GetCurDir
  // gives "FS0:" at the root and "FS0:\\tools" below it; GetDevicePathFromFilePath gives the
  // volume's nodes and ONE file path node with the whole path from the root, as a new pool
  // block that the caller frees. Members that are not simulated answer EFI_UNSUPPORTED or null.
  EFI_SHELL_PROTOCOL *UefiShell();
  EFI_HANDLE UefiShellHandle() const; // null until a run asked for the shell

  // Volumes: fs0:, fs1:, ... each serving a host directory.
  void AddVolume(const std::u16string &MapName, const std::filesystem::path &HostDir);
  FileFaults &Faults(const std::u16string &MapName);
  FileCounters Counters(const std::u16string &MapName) const;
  size_t OpenFileHandles() const;                               // over all volumes
  EFI_HANDLE VolumeHandle(const std::u16string &MapName) const; // null for an unknown map name

  // Starting an image as firmware does: the entry point gets the image handle and system table;
  // Exit returns control here with its status, and no code after Exit runs.
  EFI_STATUS RunImage(EFI_IMAGE_ENTRY_POINT Entry, const ImageOptions &Options = {});
  bool ExitCalled() const; // the image of the last RunImage ended through Exit

  // Image files: makes the file PathOnVolume ("\\BoardId.efi", "\\sub\\x.efi") on the volume,
  // which LoadImage of its device path turns into an image with this entry point. CodeType
  // EfiLoaderCode makes an application (unloaded when its StartImage returns), a boot or
  // runtime services code type a driver; the data type follows the code type. LoadImage of
  // any other existing file answers EFI_LOAD_ERROR, of a missing one EFI_NOT_FOUND.
  void RegisterImage(const std::u16string &MapName, const std::u16string &PathOnVolume, EFI_IMAGE_ENTRY_POINT Entry,
                     EFI_MEMORY_TYPE CodeType = EfiLoaderCode);
  size_t LoadedImages() const; // images made by LoadImage and not unloaded

  // The network (see NicOptions): the handle a network boot loads its image from, or the NIC's.
  EFI_HANDLE AddNic(const NicOptions &Options = {});
  EFI_HANDLE NicHandle() const; // the NIC's own handle, null before AddNic
  // The next board's NIC on the same handles: Options' faults and times from now on (its boot and
  // its drivers' connection stay as they are), IPv4 as at power-on (policy Static, 0.0.0.0).
  void RestartNic(const NicOptions &Options);
  // Answers by "METHOD URL" ("POST http://10.0.2.2:8080/boards"), given in turn from now on, the
  // last one again and again; a request nobody answers for gets 404 "not found".
  void AnswerHttp(const std::string &MethodAndUrl, const std::vector<HttpAnswer> &Answers);
  const std::vector<HttpRequestSeen> &HttpRequests() const;
  size_t HttpChildren() const;             // children created and not destroyed
  std::array<UINT8, 4> NicAddress() const; // the address IP4 Config2 has now (0.0.0.0: none)
  EFI_IP4_CONFIG2_POLICY NicPolicy() const;
  const std::vector<Ip4ConfigSet> &Ip4ConfigSets() const; // every SetData call, in order
  size_t ConnectCalls() const;                            // ConnectController calls
  std::vector<std::string> TftpReads() const;             // the names asked for, in order

private:
  friend struct Internals; // the service functions of sim/*.cpp reach the state through it
  struct Impl;
  std::unique_ptr<Impl> P;
};

} // namespace sim
