// The simulated board: system table, image start and Exit, variables, tables and failed checks.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "sim/Internal.h"

namespace sim {

namespace {

// The one live Firmware; constant-initialised, set and cleared by its constructor and destructor.
Firmware *LiveFirmware = nullptr;

} // namespace

// The live board's state, set and cleared together with LiveFirmware. It does not own the state:
// the Firmware's P does, so it is null again before that state is destroyed.
FirmwareState *LiveState = nullptr;

namespace {

// UEFI packs the major revision in the upper 16 bits and the minor in the lower ones: 2 and 70
// give 0x00020046, which is UEFI 2.7.
constexpr UINT32 TableRevision = (2u << 16) | 70u;
// The attributes SetVariableService accepts; a write with another bit is answered EFI_UNSUPPORTED.
// Firmware::SetVariable stores its variables with all three.
constexpr UINT32 KnownVariableAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// A GUID as plain bytes, which, unlike the EFI struct, compare and order by themselves and so can
// be half of the key in S.Variables.
std::array<UINT8, 16> GuidBytes(const EFI_GUID &Guid) {
  std::array<UINT8, 16> Bytes;
  std::memcpy(Bytes.data(), &Guid, sizeof Guid);
  return Bytes;
}

// Must run after each change to S.Config or S.St: a push_back may move the vector's storage, and
// the checksum covers the count, the pointer and the console fields. The CRC field is itself
// inside the summed bytes, so it is zeroed first, as UEFI defines the header checksum.
void SealTables(FirmwareState &S) {
  S.St.NumberOfTableEntries = S.Config.size();
  S.St.ConfigurationTable = S.Config.empty() ? nullptr : S.Config.data();
  S.St.Hdr.CRC32 = 0;
  S.St.Hdr.CRC32 = Crc32(&S.St, sizeof S.St);
}

// Keeps one entry per GUID: a known GUID gets its pointer replaced in place, a new one is
// appended. Table is stored as given, so removal on null is up to the caller.
void PutConfigurationTable(FirmwareState &S, const EFI_GUID &Guid, VOID *Table) {
  for (EFI_CONFIGURATION_TABLE &Entry : S.Config) {
    if (SameGuid(Entry.VendorGuid, Guid)) {
      Entry.VendorTable = Table;
      SealTables(S);
      return;
    }
  }
  S.Config.push_back(EFI_CONFIGURATION_TABLE{Guid, Table});
  SealTables(S);
}

// Installs or removes one protocol of the image handle to match what an image start asks for.
// An interface that a test put there itself is kept.
void KeepProtocol(FirmwareState &S, const EFI_GUID &Guid, VOID *Interface, bool Present) {
  if (Present) {
    if (!FindProtocol(FindHandle(S, S.Image), Guid)) {
      S.Owner->InstallProtocol(S.Image, Guid, Interface);
    }
  } else {
    S.Owner->UninstallProtocol(S.Image, Guid);
  }
}

// ---- Boot services without a simulation ----------------------------------------------------

EFI_STATUS EFIAPI AllocatePagesService(EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE, UINTN, EFI_PHYSICAL_ADDRESS *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI FreePagesService(EFI_PHYSICAL_ADDRESS, UINTN) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI GetMemoryMapService(UINTN *, EFI_MEMORY_DESCRIPTOR *, UINTN *, UINTN *, UINT32 *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI ExitBootServicesService(EFI_HANDLE, UINTN) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI SetWatchdogTimerService(UINTN, UINT64, UINTN, CHAR16 *) {
  return EFI_SUCCESS;
} // no watchdog to disarm
// Only the simulated NIC has drivers to connect.
EFI_STATUS EFIAPI ConnectControllerService(EFI_HANDLE Controller, EFI_HANDLE *, EFI_DEVICE_PATH_PROTOCOL *, BOOLEAN) {
  return ConnectNic(State(), Controller) ? EFI_SUCCESS : EFI_NOT_FOUND;
}
EFI_STATUS EFIAPI DisconnectControllerService(EFI_HANDLE, EFI_HANDLE, EFI_HANDLE) { return EFI_UNSUPPORTED; }

// ---- Boot services -------------------------------------------------------------------------

EFI_STATUS EFIAPI InstallConfigurationTableService(const EFI_GUID *Guid, VOID *Table) {
  FirmwareState &S = State();
  if (!Guid) {
    return EFI_INVALID_PARAMETER;
  }
  // A table adds or replaces; a null one asks for the GUID's entry to be removed, and a GUID that
  // has no entry is then EFI_NOT_FOUND.
  if (Table) {
    PutConfigurationTable(S, *Guid, Table);
    return EFI_SUCCESS;
  }
  const size_t Before = S.Config.size();
  std::erase_if(S.Config, [&](const EFI_CONFIGURATION_TABLE &E) { return SameGuid(E.VendorGuid, *Guid); });
  SealTables(S);
  return S.Config.size() == Before ? EFI_NOT_FOUND : EFI_SUCCESS;
}

EFI_STATUS EFIAPI CalculateCrc32Service(VOID *Data, UINTN DataSize, UINT32 *Crc) {
  if (!Data || !Crc || DataSize == 0) {
    return EFI_INVALID_PARAMETER;
  }
  *Crc = Crc32(Data, DataSize);
  return EFI_SUCCESS;
}

// CopyMem allows overlapping buffers, which memmove handles and memcpy would not.
VOID EFIAPI CopyMemService(VOID *Destination, VOID *Source, UINTN Length) { std::memmove(Destination, Source, Length); }

VOID EFIAPI SetMemService(VOID *Buffer, UINTN Size, UINT8 Value) { std::memset(Buffer, Value, Size); }

// ---- Runtime services ----------------------------------------------------------------------

EFI_STATUS EFIAPI GetTimeService(EFI_TIME *Time, EFI_TIME_CAPABILITIES *) {
  FirmwareState &S = State();
  if (Time == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Checked before the missing clock, so FailClock yields EFI_DEVICE_ERROR even when no time was
  // ever set.
  if (S.ClockFails) {
    return EFI_DEVICE_ERROR;
  }
  if (!S.Clock) {
    return EFI_UNSUPPORTED;
  }
  *Time = *S.Clock;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI SetTimeService(EFI_TIME *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI GetWakeupTimeService(BOOLEAN *, BOOLEAN *, EFI_TIME *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI SetWakeupTimeService(BOOLEAN, EFI_TIME *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI SetVirtualAddressMapService(UINTN, UINTN, UINT32, EFI_MEMORY_DESCRIPTOR *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI ConvertPointerService(UINTN, VOID **) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI GetNextVariableNameService(UINTN *, CHAR16 *, EFI_GUID *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI GetNextHighMonotonicCountService(UINT32 *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI QueryVariableInfoService(UINT32, UINT64 *, UINT64 *, UINT64 *) { return EFI_UNSUPPORTED; }

// Follows the usual two-call pattern: a caller asks with a small size, learns the needed one, then
// asks again with a buffer. For a 5-byte variable, a *DataSize of 0 comes back as 5 with
// EFI_BUFFER_TOO_SMALL.
EFI_STATUS EFIAPI GetVariableService(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 *Attributes,
                                     UINTN *DataSize, VOID *Data) {
  FirmwareState &S = State();
  EFI_STATUS Status;
  if (InjectedFailure(S, Service::GetVariable, Status)) {
    return Status;
  }
  if (!VariableName || !VendorGuid || !DataSize) {
    return EFI_INVALID_PARAMETER;
  }
  // Stands before the lookup, so even a variable that does not exist answers "too small". A caller
  // that grows its buffer until the call succeeds never finishes unless it limits its attempts.
  if (S.VariableAlwaysTooSmall) {
    // A misbehaving firmware: whatever the buffer, it asks for a little more.
    *DataSize += 8;
    return EFI_BUFFER_TOO_SMALL;
  }
  auto It = S.Variables.find({std::u16string(VariableName), GuidBytes(*VendorGuid)});
  if (It == S.Variables.end()) {
    return EFI_NOT_FOUND;
  }
  const Variable &V = It->second;
  // Written before the size check, so a caller that only asks for the size gets the attributes
  // too.
  if (Attributes) {
    *Attributes = V.Attributes;
  }
  if (*DataSize < V.Data.size()) {
    *DataSize = V.Data.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  // Null Data is refused only once the size suffices; checked earlier, it would break the size
  // query, which commonly passes null.
  if (!Data && !V.Data.empty()) {
    return EFI_INVALID_PARAMETER;
  }
  // An empty value can only come from Firmware::SetVariable, as the service treats size 0 as a
  // deletion. Data may then be null, which memcpy must not be given.
  if (!V.Data.empty()) {
    std::memcpy(Data, V.Data.data(), V.Data.size());
  }
  *DataSize = V.Data.size();
  return EFI_SUCCESS;
}

// A volatile store: nothing outlives the Firmware. Authenticated, append and hardware-error
// writes are not simulated.
EFI_STATUS EFIAPI SetVariableService(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 Attributes,
                                     UINTN DataSize, const VOID *Data) {
  FirmwareState &S = State();
  if (!VariableName || !VendorGuid || !VariableName[0] || (DataSize && !Data)) {
    return EFI_INVALID_PARAMETER;
  }
  if (Attributes & ~KnownVariableAttributes) {
    return EFI_UNSUPPORTED;
  }
  // UEFI has no variable that is visible at runtime but not during boot services, so runtime
  // access requires the boot-service bit.
  if ((Attributes & EFI_VARIABLE_RUNTIME_ACCESS) && !(Attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS)) {
    return EFI_INVALID_PARAMETER;
  }
  const auto Key = std::make_pair(std::u16string(VariableName), GuidBytes(*VendorGuid));
  auto It = S.Variables.find(Key);
  // No data, or no access bit, means delete. This comes before the attribute comparison, so a
  // variable can be deleted without naming the attributes it was stored with.
  if (DataSize == 0 || (Attributes & (EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS)) == 0) {
    if (It == S.Variables.end()) {
      return EFI_NOT_FOUND;
    }
    S.Variables.erase(It);
    return EFI_SUCCESS;
  }
  // An existing variable keeps its attributes: to change them, a caller has to delete it and write
  // it anew.
  if (It != S.Variables.end() && It->second.Attributes != Attributes) {
    return EFI_INVALID_PARAMETER;
  }
  const auto *Bytes = static_cast<const UINT8 *>(Data);
  S.Variables[Key] = Variable{Attributes, std::vector<UINT8>(Bytes, Bytes + DataSize)};
  return EFI_SUCCESS;
}

// ---- Failed-check reporter -----------------------------------------------------------------

VOID EFIAPI ReportFailedCheckService(CHECK_REPORT_PROTOCOL *, const CHAR8 *FileName, UINTN LineNumber,
                                     const CHAR8 *Description) {
  FirmwareState &S = State();
  S.Checks.push_back(FailedCheck{FileName ? FileName : "(null)", LineNumber, Description ? Description : "(null)"});
}

// Fills both service tables and then sums each one. A service assigned after its table's CRC32
// line would leave the checksum stale, so new entries belong above it.
void InstallServiceTables(FirmwareState &S) {
  EFI_BOOT_SERVICES &B = S.Bs;
  B.Hdr = EFI_TABLE_HEADER{EFI_BOOT_SERVICES_SIGNATURE, TableRevision, sizeof(EFI_BOOT_SERVICES), 0, 0};
  B.AllocatePages = AllocatePagesService;
  B.FreePages = FreePagesService;
  B.GetMemoryMap = GetMemoryMapService;
  B.InstallConfigurationTable = InstallConfigurationTableService;
  B.ExitBootServices = ExitBootServicesService;
  B.SetWatchdogTimer = SetWatchdogTimerService;
  B.ConnectController = ConnectControllerService;
  B.DisconnectController = DisconnectControllerService;
  B.CalculateCrc32 = CalculateCrc32Service;
  B.CopyMem = CopyMemService;
  B.SetMem = SetMemService;
  // These fill in further services, as InstallEventServices does in S.Bs, so they have to run
  // before the boot table is summed.
  InstallPoolServices(S);
  InstallHandleServices(S);
  InstallEventServices(S);
  InstallImageServices(S);
  B.Hdr.CRC32 = Crc32(&B, sizeof B);

  EFI_RUNTIME_SERVICES &R = S.Rs;
  R.Hdr = EFI_TABLE_HEADER{EFI_RUNTIME_SERVICES_SIGNATURE, TableRevision, sizeof(EFI_RUNTIME_SERVICES), 0, 0};
  R.GetTime = GetTimeService;
  R.SetTime = SetTimeService;
  R.GetWakeupTime = GetWakeupTimeService;
  R.SetWakeupTime = SetWakeupTimeService;
  R.SetVirtualAddressMap = SetVirtualAddressMapService;
  R.ConvertPointer = ConvertPointerService;
  R.GetVariable = GetVariableService;
  R.GetNextVariableName = GetNextVariableNameService;
  R.SetVariable = SetVariableService;
  R.GetNextHighMonotonicCount = GetNextHighMonotonicCountService;
  R.QueryVariableInfo = QueryVariableInfoService;
  R.Hdr.CRC32 = Crc32(&R, sizeof R);
}

// Standard output first: a host program that buffers it (the runner's console) keeps its text
// ahead of the note, in the order both were written.
void VNote(const char *Format, va_list Args) {
  std::fflush(stdout);
  std::fputs("sim: ", stderr);
  std::vfprintf(stderr, Format, Args);
  std::fputc('\n', stderr);
}

} // namespace

// ---- Shared helpers ------------------------------------------------------------------------

FirmwareState &State() {
  // Services receive no context argument and find their board here. Without a live one there is
  // nothing to answer from, so the program stops instead of returning a status.
  if (!LiveFirmware) {
    Fatal("a firmware service was called while no Firmware is alive");
  }
  return Internals::Of(*LiveFirmware);
}

// Prints the note and aborts, so callers rely on it not returning: the code after a failed check
// has no fallback. Note prints in the same way and goes on.
void Fatal(const char *Format, ...) {
  va_list Args;
  va_start(Args, Format);
  VNote(Format, Args);
  va_end(Args);
  std::fflush(stderr);
  std::abort();
}

void Note(const char *Format, ...) {
  va_list Args;
  va_start(Args, Format);
  VNote(Format, Args);
  va_end(Args);
}

// The common reflected CRC-32, as UEFI tables use it: it starts from all ones and is inverted at
// the end. No bytes give 0, and the nine characters "123456789" give 0xCBF43926.
UINT32 Crc32(const void *Data, size_t Size) {
  UINT32 Crc = 0xFFFFFFFFu;
  const auto *Bytes = static_cast<const UINT8 *>(Data);
  for (size_t I = 0; I < Size; ++I) {
    Crc ^= Bytes[I];
    for (int Bit = 0; Bit < 8; ++Bit) {
      // 0 - (Crc & 1) is all ones when the low bit is set and 0 otherwise, so the polynomial is
      // applied only when a 1 is shifted out, without a branch.
      Crc = (Crc >> 1) ^ (0xEDB88320u & (0u - (Crc & 1u)));
    }
  }
  return ~Crc;
}

std::string ToUtf8(const std::u16string &Text) {
  std::string Out;
  for (size_t I = 0; I < Text.size(); ++I) {
    UINT32 C = Text[I];
    if (C >= 0xD800 && C < 0xDC00 && I + 1 < Text.size() && Text[I + 1] >= 0xDC00 && Text[I + 1] < 0xE000) {
      // Joins a surrogate pair and steps over its second half. D83D DE00 gives 0x10000 + (0x3D <<
      // 10) + 0x200 = 0x1F600, written below as F0 9F 98 80.
      C = 0x10000 + ((C - 0xD800) << 10) + (Text[++I] - 0xDC00);
    } else if (C >= 0xD800 && C < 0xE000) {
      C = 0xFFFD; // a surrogate without its partner is no character
    }
    // The value picks the length: below 0x80 one byte, below 0x800 two, below 0x10000 three, else
    // four. 0x20AC takes three: E2 82 AC.
    if (C < 0x80) {
      Out += (char)C;
    } else if (C < 0x800) {
      Out += (char)(0xC0 | (C >> 6));
      Out += (char)(0x80 | (C & 0x3F));
    } else if (C < 0x10000) {
      Out += (char)(0xE0 | (C >> 12));
      Out += (char)(0x80 | ((C >> 6) & 0x3F));
      Out += (char)(0x80 | (C & 0x3F));
    } else {
      Out += (char)(0xF0 | (C >> 18));
      Out += (char)(0x80 | ((C >> 12) & 0x3F));
      Out += (char)(0x80 | ((C >> 6) & 0x3F));
      Out += (char)(0x80 | (C & 0x3F));
    }
  }
  return Out;
}

std::u16string FromUtf8(const std::string &Text) {
  std::u16string Out;
  for (size_t I = 0; I < Text.size();) {
    const auto Lead = (UINT8)Text[I];
    // The lead byte tells how many bytes follow. A continuation byte in lead position counts as 0
    // extra and passes through as its own value.
    const size_t Extra = Lead < 0x80 ? 0 : Lead >= 0xF0 ? 3 : Lead >= 0xE0 ? 2 : Lead >= 0xC0 ? 1 : 0;
    // The mask keeps the lead byte's payload bits: 0x1F for one extra byte, 0x0F for two, 0x07 for
    // three.
    UINT32 C = Extra == 0 ? Lead : Lead & (0x3F >> Extra);
    size_t J = 1;
    // Stops at the end of the text, so a cut-off sequence yields the bits read so far. J ends as
    // the number of bytes used, at least 1, so the outer loop always advances.
    for (; J <= Extra && I + J < Text.size(); ++J) {
      C = (C << 6) | ((UINT8)Text[I + J] & 0x3F);
    }
    I += J;
    if (C >= 0x10000) {
      // Characters beyond 16 bits become a surrogate pair: 0x1F600 less 0x10000 is 0xF600, whose
      // upper bits 0x3D give D83D and lower ten bits 0x200 give DE00.
      C -= 0x10000;
      Out += (char16_t)(0xD800 + (C >> 10));
      Out += (char16_t)(0xDC00 + (C & 0x3FF));
    } else {
      Out += (char16_t)C;
    }
  }
  return Out;
}

// Works on its own copy and changes only A to Z, independent of the locale; accented letters stay
// as they are.
std::u16string LowerAscii(std::u16string Text) {
  for (char16_t &C : Text) {
    if (C >= u'A' && C <= u'Z') {
      C = (char16_t)(C - u'A' + u'a');
    }
  }
  return Text;
}

std::string LowerAscii8(std::string Text) {
  for (char &C : Text) {
    if (C >= 'A' && C <= 'Z') {
      C = (char)(C - 'A' + 'a');
    }
  }
  return Text;
}

// Upper-case registry form, with Data4 split after its second byte. The text is always 36
// characters, so 40 bytes hold it and its NUL.
std::u16string GuidText(const EFI_GUID &Guid) {
  char Text[40];
  std::snprintf(Text, sizeof Text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", Guid.Data1, Guid.Data2,
                Guid.Data3, Guid.Data4[0], Guid.Data4[1], Guid.Data4[2], Guid.Data4[3], Guid.Data4[4], Guid.Data4[5],
                Guid.Data4[6], Guid.Data4[7]);
  return FromUtf8(Text);
}

// Runs after ~Firmware has cleared LiveFirmware, so State() is already fatal here; the release
// helpers are handed the state instead. The mappings made by the Place functions are given back
// last.
FirmwareState::~FirmwareState() {
  ReleaseVolumes(*this);
  ReleasePoolState(*this);
  for (auto &[Base, Bytes] : Mappings) {
    munmap(Base, Bytes);
  }
}

// ---- Firmware members --------------------------------------------------------------------

Firmware::Firmware() : P(std::make_unique<Impl>()) {
  if (LiveFirmware) {
    Fatal("a second Firmware was constructed while one is alive; only one board runs at a time");
  }
  // Published before anything is installed, so that code reached from this constructor through
  // State() finds this board.
  LiveFirmware = this;
  LiveState = P.get();
  FirmwareState &S = *P;
  S.Owner = this;
  InstallServiceTables(S);

  S.ConInHandle = CreateHandle(S);
  S.ConOutHandle = CreateHandle(S);
  S.StdErrHandle = CreateHandle(S);
  EFI_SYSTEM_TABLE &T = S.St;
  T.Hdr = EFI_TABLE_HEADER{EFI_SYSTEM_TABLE_SIGNATURE, TableRevision, sizeof(EFI_SYSTEM_TABLE), 0, 0};
  T.FirmwareVendor = S.Vendor.data();
  T.FirmwareRevision = 0x00010000;
  T.ConsoleInHandle = S.ConInHandle;
  T.ConIn = &S.ConIn;
  T.ConsoleOutHandle = S.ConOutHandle;
  T.ConOut = S.Out.Protocol();
  T.StandardErrorHandle = S.StdErrHandle;
  T.StdErr = S.Err.Protocol();
  T.RuntimeServices = &S.Rs;
  T.BootServices = &S.Bs;

  // The image handle exists from the start, so that library routines can be called directly.
  S.Image = CreateHandle(S);
  AppendFilePathNode(S.ImageFilePath, u"\\" + S.ArgZero);
  AppendEndNode(S.ImageFilePath);
  EFI_LOADED_IMAGE_PROTOCOL &L = S.LoadedImage;
  L.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  L.SystemTable = &S.St;
  // Points into the vector's storage, so it has to be set again whenever ImageFilePath is rebuilt,
  // as RunImage does.
  L.FilePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(S.ImageFilePath.data());
  L.ImageCodeType = EfiLoaderCode;
  L.ImageDataType = EfiLoaderData;
  InstallProtocol(S.Image, EFI_LOADED_IMAGE_PROTOCOL_GUID, &S.LoadedImage);
  InstallShell(S);
  InstallUefiShell(S);
  // Last, because the checksum covers all the fields of the system table set above.
  SealTables(S);
}

Firmware::~Firmware() {
  LiveFirmware = nullptr;
  LiveState = nullptr;
}

Firmware *Firmware::Current() { return LiveFirmware; }

EFI_SYSTEM_TABLE *Firmware::SystemTable() { return &P->St; }

EFI_HANDLE Firmware::ImageHandle() { return P->Image; }

// Writes past the service's checks: it replaces a variable whatever its attributes and may store
// an empty value. Code that later writes the same variable through the service must pass all three
// known attributes, or it gets EFI_INVALID_PARAMETER.
void Firmware::SetVariable(const std::u16string &Name, const EFI_GUID &Vendor, const std::vector<UINT8> &Data) {
  P->Variables[{Name, GuidBytes(Vendor)}] = Variable{KnownVariableAttributes, Data};
}

void Firmware::DeleteVariable(const std::u16string &Name, const EFI_GUID &Vendor) {
  P->Variables.erase({Name, GuidBytes(Vendor)});
}

void Firmware::SetVariableAlwaysTooSmall(bool On) { P->VariableAlwaysTooSmall = On; }

// A null Table is stored as an entry with a null pointer; unlike the boot service, this does not
// remove the GUID.
void Firmware::AddConfigurationTable(const EFI_GUID &Guid, VOID *Table) { PutConfigurationTable(*P, Guid, Table); }

namespace {

constexpr uint64_t FourGiB = 0x100000000ULL;

// MapGuarded's huge-page layout: [Base, Base + Region) on a huge-page boundary, madvised for
// huge pages, the bytes at its end and the guard page right after it; the room in front of the
// bytes' pages is the spare. Empty when the host has no room.
GuardedBytes MapGuardedHuge(size_t Size, size_t DataBytes, size_t Spare, bool Below4G, size_t Page, const char *Who) {
  const size_t Huge = LeanHugeChunkBytes;
  // Rounds up to whole huge pages: with huge pages of 2 MiB, 3 MiB of data and spare would take a
  // Region of 4 MiB.
  const size_t Region = (DataBytes + Spare + Huge - 1) / Huge * Huge;
  // One huge page more than needed, since mmap aligns only to ordinary pages: somewhere within the
  // surplus lies a huge-page boundary. The last Page is for the guard.
  const size_t Total = Region + Huge + Page;
  void *Mapped = mmap(Below4G ? nullptr : (void *)(uintptr_t)(FourGiB * 64), Total, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | (Below4G ? MAP_32BIT : 0), -1, 0);
  if (Mapped == MAP_FAILED) {
    return GuardedBytes{};
  }
  auto *Start = static_cast<UINT8 *>(Mapped);
  // Rounds Start up to the next huge-page boundary; the mask works because Huge is a power of two.
  auto *Base = reinterpret_cast<UINT8 *>(((uintptr_t)Start + Huge - 1) & ~(uintptr_t)(Huge - 1));
  const uint64_t Address = (uint64_t)(uintptr_t)Base;
  // The low case counts the guard page too, so the whole range ends at or below 4 GiB; the high
  // case only needs its start at or above it.
  if (Below4G ? Address + Region + Page > FourGiB : Address < FourGiB) {
    munmap(Start, Total);
    Fatal("%s: the kernel placed %zu bytes on the wrong side of 4 GiB", Who, Size);
  }
  // An already aligned Start leaves nothing in front, and munmap refuses a length of 0.
  if (Base != Start) {
    munmap(Start, (size_t)(Base - Start));
  }
  // The rest is Huge - (Base - Start), and Base lies less than one huge page after Start, so at
  // least one page remains to give back.
  munmap(Base + Region + Page, (size_t)(Start + Total - (Base + Region + Page))); // never empty
  if (mprotect(Base + Region, Page, PROT_NONE) != 0) {
    Fatal("%s: cannot protect the guard page", Who);
  }
  madvise(Base, Region, MADV_HUGEPAGE);
  // The bytes end exactly where the guard page begins. The mapping recorded is the trimmed one, so
  // UnmapGuarded can release it with a single munmap.
  return GuardedBytes{Base + Region - Size, Base, Region + Page, Base, Region - DataBytes};
}

} // namespace

// MAP_32BIT puts the mapping in the low 2 GiB; above 4 GiB it goes at a hint the kernel honours
// when the range is free, checked either way.
GuardedBytes MapGuarded(size_t Size, bool Below4G, size_t Present, const char *Who, size_t Spare) {
  const size_t Page = (size_t)sysconf(_SC_PAGESIZE);
  // With 4096-byte pages, a Size of 5000 gives DataBytes 8192 and Bytes at Start + 3192, so the
  // first byte past the end, at Start + 8192, faults. The alignment of Bytes thus follows from
  // Size. A Size of 0 maps the guard page alone.
  const size_t DataBytes = (Size + Page - 1) / Page * Page;
  // A failed huge-page attempt comes back empty and falls through to the plain layout, which
  // provides no spare; callers have to cope with getting none.
  if (Spare > LeanFirstChunkBytes && HugePagesOnRequest()) {
    if (GuardedBytes Memory = MapGuardedHuge(Size, DataBytes, Spare, Below4G, Page, Who); Memory.Bytes) {
      return Memory; // not made present: the first touch brings the whole huge page
    }
  }
  const size_t Total = DataBytes + Page;
  void *Hint = Below4G ? nullptr : (void *)(uintptr_t)(FourGiB * 64);
  const int Flags = MAP_PRIVATE | MAP_ANONYMOUS | (Below4G ? MAP_32BIT : 0);
  void *Base = mmap(Hint, Total, PROT_READ | PROT_WRITE, Flags, -1, 0);
  if (Base == MAP_FAILED) {
    Fatal("%s: no memory for %zu bytes", Who, Size);
  }
  const uint64_t Address = (uint64_t)(uintptr_t)Base;
  // The address above 4 GiB is only a hint, so the kernel may choose another place; the result
  // decides, not the request.
  if (Below4G ? Address + Total > FourGiB : Address < FourGiB) {
    munmap(Base, Total);
    Fatal("%s: the kernel placed %zu bytes on the wrong side of 4 GiB", Who, Size);
  }
  auto *Start = static_cast<UINT8 *>(Base);
  if (mprotect(Start + DataBytes, Page, PROT_NONE) != 0) {
    Fatal("%s: cannot protect the guard page", Who);
  }
  UINT8 *Bytes = Start + DataBytes - Size;
  if (Present != 0) {
    // From the page of the first byte to the page of the last one wanted. A kernel without
    // MADV_POPULATE_WRITE refuses it, and the pages come one fault at a time as before.
    UINT8 *First = Start + ((size_t)(Bytes - Start)) / Page * Page;
    // Capped at Size, so that a larger Present does not reach into the guard page.
    UINT8 *End = Bytes + std::min(Present, Size);
    madvise(First, (size_t)(End - First), MADV_POPULATE_WRITE);
  }
  return GuardedBytes{Bytes, Base, Total};
}

// Safe to repeat: the record is emptied, and one without a mapping is skipped.
void UnmapGuarded(GuardedBytes &Memory) {
  if (Memory.Mapping != nullptr) {
    munmap(Memory.Mapping, Memory.MappingBytes);
  }
  Memory = GuardedBytes{};
}

// The bytes copied to the end of fresh pages, followed by an unmapped guard page.
static VOID *PlaceGuarded(FirmwareState &S, const VOID *Bytes, size_t Size, bool Below4G, const char *Who) {
  const GuardedBytes Memory = MapGuarded(Size, Below4G, 0, Who);
  // Hands the mapping to the state, which unmaps it on destruction, so a placed table stays valid
  // as long as the Firmware lives.
  S.Mappings.push_back({Memory.Mapping, Memory.MappingBytes});
  if (Size) {
    std::memcpy(Memory.Bytes, Bytes, Size);
  }
  return Memory.Bytes;
}

VOID *Firmware::PlaceBelow4G(const VOID *Bytes, size_t Size) {
  return PlaceGuarded(*P, Bytes, Size, true, "PlaceBelow4G");
}

VOID *Firmware::PlaceAbove4G(const VOID *Bytes, size_t Size) {
  return PlaceGuarded(*P, Bytes, Size, false, "PlaceAbove4G");
}

// Places bytes at an exact address, and returns null when that range is taken instead of ending
// the program. Address 0xF0010 with 0x20 bytes and 4 KiB pages maps from 0xF0000, with the guard
// at 0xF1000. The guard follows the last page, not the last byte, so a short overrun inside that
// page does not fault.
VOID *Firmware::PlaceAt(uint64_t Address, const VOID *Bytes, size_t Size) {
  const size_t Page = (size_t)sysconf(_SC_PAGESIZE);
  const uint64_t First = Address / Page * Page;
  const size_t DataBytes = (size_t)((Address + Size + Page - 1) / Page * Page - First);
  const size_t Total = DataBytes + Page;
  // MAP_FIXED_NOREPLACE fails on an occupied range, where plain MAP_FIXED would silently replace
  // the host program's own memory there.
  void *Base = mmap((void *)(uintptr_t)First, Total, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (Base == MAP_FAILED) {
    return nullptr;
  }
  if (Base != (void *)(uintptr_t)First) {
    munmap(Base, Total); // a kernel without MAP_FIXED_NOREPLACE took it as a hint
    return nullptr;
  }
  auto *Start = static_cast<UINT8 *>(Base);
  if (mprotect(Start + DataBytes, Page, PROT_NONE) != 0) {
    Fatal("PlaceAt: cannot protect the guard page");
  }
  P->Mappings.push_back({Base, Total});
  UINT8 *Copy = Start + (Address - First);
  if (Size) {
    std::memcpy(Copy, Bytes, Size);
  }
  return Copy;
}

Console &Firmware::ConOut() { return P->Out; }

Graphics &Firmware::AddGraphics(UINT32 Width, UINT32 Height) {
  // The old protocol leaves the handle before its Graphics is destroyed by the assignment below;
  // the handle would otherwise offer a dangling interface. References from an earlier call end
  // here too.
  if (P->Screen) {
    UninstallProtocol(P->ConOutHandle, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID);
  }
  P->Screen = std::make_unique<Graphics>(Width, Height);
  InstallProtocol(P->ConOutHandle, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, P->Screen->Protocol());
  return *P->Screen;
}

Graphics *Firmware::Screen() { return P->Screen.get(); }

Console &Firmware::StdErr() { return P->Err; }

void Firmware::SetStdErr(bool Present) {
  P->StdErrPresent = Present;
  P->St.StdErr = Present ? P->Err.Protocol() : nullptr;
  P->St.StandardErrorHandle = Present ? P->StdErrHandle : nullptr;
  // Both fields above are under the system table's checksum.
  SealTables(*P);
}

void Firmware::InstallCheckReporter() {
  FirmwareState &S = *P;
  // The handle doubles as the "already installed" mark, so a second call changes nothing.
  if (S.ReporterHandle) {
    return;
  }
  S.Reporter.ReportFailedCheck = ReportFailedCheckService;
  S.ReporterHandle = CreateHandle(S);
  InstallProtocol(S.ReporterHandle, CHECK_REPORT_PROTOCOL_GUID, &S.Reporter);
}

const std::vector<FailedCheck> &Firmware::FailedChecks() const { return P->Checks; }

// Prepares the image handle's protocols for this run, enters the image through EnterImage and
// returns its status. Variables, tables and recorded output are not reset here, so they carry over
// from one run to the next.
EFI_STATUS Firmware::RunImage(EFI_IMAGE_ENTRY_POINT Entry, const ImageOptions &Options) {
  FirmwareState &S = *P;
  if (!Entry) {
    Fatal("RunImage without an entry point");
  }
  if (!S.Running.empty()) {
    Fatal("RunImage while an image is already running");
  }
  S.LoadedImage.ImageDataType = Options.DataType;
  S.ImageFilePath.clear();
  // The file path is left out only when a Device is given without a FilePath; the device path is
  // then just its end node.
  if (!Options.FilePath.empty() || !Options.Device) {
    AppendFilePathNode(S.ImageFilePath, Options.FilePath.empty() ? u"\\" + S.ArgZero : Options.FilePath);
  }
  AppendEndNode(S.ImageFilePath);
  // Remembered and put back after the run, so that Options.Device holds for this run only.
  const EFI_HANDLE VolumeDevice = S.LoadedImage.DeviceHandle;
  if (Options.Device) {
    S.LoadedImage.DeviceHandle = Options.Device;
  }
  S.LoadedImage.FilePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(S.ImageFilePath.data());
  KeepProtocol(S, EFI_LOADED_IMAGE_PROTOCOL_GUID, &S.LoadedImage, Options.InstallLoadedImage);
  // The two shells exclude each other: with UefiShell set, the older pair of protocols is
  // withdrawn even if InstallShell is set.
  const bool LegacyShell = Options.InstallShell && !Options.UefiShell;
  KeepProtocol(S, SHELL_APP_PROTOCOL_GUID, &S.ShellApp, LegacyShell);
  KeepProtocol(S, SHELL_SERVICES_PROTOCOL_GUID, &S.ShellServices, LegacyShell);
  OfferUefiShell(S, Options.UefiShell, Options.Argv);
  if (LegacyShell) {
    // Comes before Argv and Argc are read, since it is what prepares the parameter vectors they
    // are taken from.
    SetArguments(S, Options.Argv);
    S.ShellApp.Argv = S.ParameterArgv.data();
    S.ShellApp.Argc = S.ParameterTexts.size();
  }
  S.ExitCalled = false;
  RunningImage &Image = S.Running.emplace_back();
  Image.Handle = S.Image;
  const EFI_STATUS Status = EnterImage(S, Image, Entry);
  // Copied out before Running is cleared, which destroys Image.
  S.ExitCalled = Image.Exited;
  S.Running.clear();
  S.LoadedImage.DeviceHandle = VolumeDevice;
  return Status;
}

bool Firmware::ExitCalled() const { return P->ExitCalled; }

// Also ends a failure set by FailClock, which itself leaves the stored time in place.
void Firmware::SetClock(const EFI_TIME &Time) {
  P->Clock = Time;
  P->ClockFails = false;
}
void Firmware::FailClock() { P->ClockFails = true; }
const std::vector<ResetCall> &Firmware::Resets() const { return P->Resets; }
void Firmware::RefuseResets(const std::vector<EFI_RESET_TYPE> &Types) {
  // Replaces the earlier set; types named in a previous call do not add up.
  P->RefusedResets = std::set<EFI_RESET_TYPE>(Types.begin(), Types.end());
}

} // namespace sim
