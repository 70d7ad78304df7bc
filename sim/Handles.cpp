// Simulated handle database: protocol installation and lookup, handle searches, device path match.
#include <algorithm>

#include "sim/Internal.h"

namespace sim {

namespace {

// Handles that carry Protocol, in the order the protocol was installed on them; every handle
// that carries any protocol, in creation order, for AllHandles (a null Protocol).
std::vector<EFI_HANDLE> Matching(FirmwareState &S, const EFI_GUID *Protocol) {
  std::vector<std::pair<uint64_t, EFI_HANDLE>> Found;
  // Handles marked Gone need no test of their own: they are marked only once their protocol list
  // is empty, and FindHandle then keeps new protocols off them, so neither branch can pick them.
  for (const auto &H : S.Handles) {
    if (!Protocol) {
      if (!H->Protocols.empty()) {
        Found.push_back({H->Seq, H.get()});
      }
    } else if (const ProtocolEntry *E = FindProtocol(H.get(), *Protocol)) {
      Found.push_back({E->Seq, H.get()});
    }
  }
  // S.Handles is in creation order, which can differ from installation order. If A is created
  // before B but B gets the protocol first, a search by protocol yields B, then A.
  // LocateProtocolService and LocateDevicePathService rely on this order to choose between
  // candidates.
  std::sort(Found.begin(), Found.end(), [](const auto &A, const auto &B) { return A.first < B.first; });
  std::vector<EFI_HANDLE> Out;
  for (const auto &F : Found) {
    Out.push_back(F.second);
  }
  return Out;
}

// The search types this firmware answers: AllHandles and ByProtocol. ByRegisterNotify needs a
// registration, which RegisterProtocolNotify never hands out here.
EFI_STATUS Search(FirmwareState &S, EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol,
                  std::vector<EFI_HANDLE> &Out) {
  switch (SearchType) {
    case AllHandles:
      Out = Matching(S, nullptr);
      break;
    case ByProtocol:
      if (!Protocol) {
        return EFI_INVALID_PARAMETER;
      }
      Out = Matching(S, Protocol);
      break;
    case ByRegisterNotify:
      return EFI_UNSUPPORTED;
    default:
      return EFI_INVALID_PARAMETER;
  }
  // An empty result counts as an error, so callers that get EFI_SUCCESS hold at least one handle.
  return Out.empty() ? EFI_NOT_FOUND : EFI_SUCCESS;
}

EFI_STATUS EFIAPI InstallProtocolInterfaceService(EFI_HANDLE *Handle, const EFI_GUID *Protocol,
                                                  EFI_INTERFACE_TYPE InterfaceType, VOID *Interface) {
  FirmwareState &S = State();
  if (!Handle || !Protocol || InterfaceType != EFI_NATIVE_INTERFACE) {
    return EFI_INVALID_PARAMETER;
  }
  // A null *Handle asks for a new handle. Any other value must name a live one, so a handle that
  // has already gone is refused by the test below.
  HandleRecord *H = *Handle ? FindHandle(S, *Handle) : static_cast<HandleRecord *>(CreateHandle(S));
  if (!H) {
    return EFI_INVALID_PARAMETER;
  }
  // Keeps each GUID at most once per handle, as FindProtocol returns only the first match. A
  // handle created just above carries nothing yet, so it cannot fail here and be left behind
  // empty.
  if (FindProtocol(H, *Protocol)) {
    return EFI_INVALID_PARAMETER;
  }
  if (!*Handle) {
    // Only handles born in this service disappear with their last protocol. Those from
    // Firmware::NewHandle stay valid while empty.
    H->Transient = true;
  }
  H->Protocols.push_back(ProtocolEntry{*Protocol, Interface, ++S.ProtocolSeq});
  *Handle = H;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ReinstallProtocolInterfaceService(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID *OldInterface,
                                                    VOID *NewInterface) {
  FirmwareState &S = State();
  HandleRecord *H = FindHandle(S, Handle);
  if (!H || !Protocol) {
    return EFI_INVALID_PARAMETER;
  }
  ProtocolEntry *E = FindProtocol(H, *Protocol);
  // The caller must name the interface currently installed. A mismatch is answered like a missing
  // protocol and changes nothing.
  if (!E || E->Interface != OldInterface) {
    return EFI_NOT_FOUND;
  }
  // The entry keeps its Seq, so the handle holds its place in searches by protocol.
  E->Interface = NewInterface;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UninstallProtocolInterfaceService(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID *Interface) {
  FirmwareState &S = State();
  HandleRecord *H = FindHandle(S, Handle);
  if (!H || !Protocol) {
    return EFI_INVALID_PARAMETER;
  }
  ProtocolEntry *E = FindProtocol(H, *Protocol);
  if (!E || E->Interface != Interface) {
    return EFI_NOT_FOUND;
  }
  // This erases the entry E points to and may mark the handle Gone, so neither E nor the handle
  // should be used afterwards.
  RemoveProtocol(H, *Protocol);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HandleProtocolService(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface) {
  FirmwareState &S = State();
  EFI_STATUS Status;
  // Injected failures are asked for before the arguments are checked, so a failure set up by a
  // test wins even over a bad call.
  if (InjectedFailure(S, Service::HandleProtocol, Status)) {
    return Status;
  }
  if (!Protocol || !Interface) {
    return EFI_INVALID_PARAMETER;
  }
  HandleRecord *H = FindHandle(S, Handle);
  if (!H) {
    return EFI_INVALID_PARAMETER;
  }
  const ProtocolEntry *E = FindProtocol(H, *Protocol);
  *Interface = E ? E->Interface : nullptr;
  // A live handle without the protocol gives EFI_UNSUPPORTED and a null interface, while an
  // unknown handle gave EFI_INVALID_PARAMETER above and left *Interface alone.
  return E ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI RegisterProtocolNotifyService(const EFI_GUID *, EFI_EVENT, VOID **) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI LocateHandleService(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol, VOID *,
                                      UINTN *BufferSize, EFI_HANDLE *Buffer) {
  FirmwareState &S = State();
  EFI_STATUS Status;
  if (InjectedFailure(S, Service::LocateHandle, Status)) {
    return Status;
  }
  if (!BufferSize) {
    return EFI_INVALID_PARAMETER;
  }
  std::vector<EFI_HANDLE> Found;
  Status = Search(S, SearchType, Protocol, Found);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  const UINTN Needed = Found.size() * sizeof(EFI_HANDLE);
  // Supports the usual two calls: the first passes a size of 0 and learns the size needed, the
  // second passes the buffer. Three handles of 8 bytes each need 24. The null test on Buffer comes
  // later, so that the first call may pass no buffer at all.
  if (*BufferSize < Needed) {
    *BufferSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (!Buffer) {
    return EFI_INVALID_PARAMETER;
  }
  std::copy(Found.begin(), Found.end(), Buffer);
  *BufferSize = Needed;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI LocateHandleBufferService(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol, VOID *,
                                            UINTN *NoHandles, EFI_HANDLE **Buffer) {
  FirmwareState &S = State();
  EFI_STATUS Status;
  if (InjectedFailure(S, Service::LocateHandleBuffer, Status)) {
    return Status;
  }
  if (!NoHandles || !Buffer) {
    return EFI_INVALID_PARAMETER;
  }
  std::vector<EFI_HANDLE> Found;
  Status = Search(S, SearchType, Protocol, Found);
  // A failed search clears both outputs, so the caller has no array to free. The earlier returns
  // leave them untouched.
  if (EFI_ERROR(Status)) {
    *NoHandles = 0;
    *Buffer = nullptr;
    return Status;
  }
  // The array is a pool block, so the caller's FreePool of it is tracked like any other.
  auto *Array = static_cast<EFI_HANDLE *>(FirmwareAllocate(S, Found.size() * sizeof(EFI_HANDLE)));
  std::copy(Found.begin(), Found.end(), Array);
  *NoHandles = Found.size();
  *Buffer = Array;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI LocateProtocolService(const EFI_GUID *Protocol, VOID *, VOID **Interface) {
  FirmwareState &S = State();
  if (!Protocol || !Interface) {
    return EFI_INVALID_PARAMETER;
  }
  // The first match is the handle that received the protocol earliest. Matching returns live
  // handles that carry the protocol, so the two lookups below cannot come back null.
  const std::vector<EFI_HANDLE> Found = Matching(S, Protocol);
  if (Found.empty()) {
    *Interface = nullptr;
    return EFI_NOT_FOUND;
  }
  *Interface = FindProtocol(FindHandle(S, Found.front()), *Protocol)->Interface;
  return EFI_SUCCESS;
}

// GET_PROTOCOL, BY_HANDLE_PROTOCOL and TEST_PROTOCOL are answered; the driver-model modes
// (BY_DRIVER, EXCLUSIVE, BY_CHILD_CONTROLLER) are not simulated and answer EFI_UNSUPPORTED.
EFI_STATUS EFIAPI OpenProtocolService(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface, EFI_HANDLE,
                                      EFI_HANDLE, UINT32 Attributes) {
  FirmwareState &S = State();
  EFI_STATUS Status;
  if (InjectedFailure(S, Service::OpenProtocol, Status)) {
    return Status;
  }
  // A test only asks whether the protocol is present, so Interface may be null and is never
  // written.
  const bool Test = Attributes == EFI_OPEN_PROTOCOL_TEST_PROTOCOL;
  if (!Protocol || (!Test && !Interface)) {
    return EFI_INVALID_PARAMETER;
  }
  if (!Test && Attributes != EFI_OPEN_PROTOCOL_GET_PROTOCOL && Attributes != EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL) {
    // Bits above the low six are invalid, and other values within them are merely not simulated:
    // 0x10 gives EFI_UNSUPPORTED, 0x40 gives EFI_INVALID_PARAMETER.
    return Attributes & ~(UINT32)0x3F ? EFI_INVALID_PARAMETER : EFI_UNSUPPORTED;
  }
  HandleRecord *H = FindHandle(S, Handle);
  if (!H) {
    return EFI_INVALID_PARAMETER;
  }
  const ProtocolEntry *E = FindProtocol(H, *Protocol);
  if (!Test) {
    *Interface = E ? E->Interface : nullptr;
  }
  return E ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI CloseProtocolService(EFI_HANDLE Handle, const EFI_GUID *Protocol, EFI_HANDLE, EFI_HANDLE) {
  FirmwareState &S = State();
  HandleRecord *H = FindHandle(S, Handle);
  if (!H || !Protocol) {
    return EFI_INVALID_PARAMETER;
  }
  // Opens are not recorded, so closing has nothing to undo. It succeeds whenever the handle
  // carries the protocol, opened or not.
  return FindProtocol(H, *Protocol) ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI OpenProtocolInformationService(EFI_HANDLE, const EFI_GUID *, EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **,
                                                 UINTN *) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI ProtocolsPerHandleService(EFI_HANDLE Handle, EFI_GUID ***ProtocolBuffer, UINTN *ProtocolBufferCount) {
  FirmwareState &S = State();
  HandleRecord *H = FindHandle(S, Handle);
  if (!H || !ProtocolBuffer || !ProtocolBufferCount) {
    return EFI_INVALID_PARAMETER;
  }
  auto *Array = static_cast<EFI_GUID **>(FirmwareAllocate(S, H->Protocols.size() * sizeof(EFI_GUID *)));
  for (size_t I = 0; I < H->Protocols.size(); ++I) {
    // The entries point into the handle's own protocol list rather than at copies. Installing or
    // removing a protocol on this handle can move that list and leave them stale.
    Array[I] = &H->Protocols[I].Guid;
  }
  *ProtocolBuffer = Array;
  *ProtocolBufferCount = H->Protocols.size();
  return EFI_SUCCESS;
}

// The handle with Protocol whose own device path is the longest run of whole nodes at the
// start of *DevicePath; *DevicePath moves past that run. Comparing bytes is enough to keep to
// whole nodes: every node header holds the node's length, so equal bytes mean equal nodes.
// On equal lengths the handle that got the protocol first wins.
EFI_STATUS EFIAPI LocateDevicePathService(const EFI_GUID *Protocol, EFI_DEVICE_PATH_PROTOCOL **DevicePath,
                                          EFI_HANDLE *Device) {
  FirmwareState &S = State();
  EFI_STATUS Status;
  if (InjectedFailure(S, Service::LocateDevicePath, Status)) {
    return Status;
  }
  if (!Protocol || !DevicePath || !*DevicePath || !Device) {
    return EFI_INVALID_PARAMETER;
  }
  const size_t GivenBytes = DevicePathBytes(*DevicePath);
  EFI_HANDLE Best = nullptr;
  size_t BestBytes = 0;
  for (EFI_HANDLE Handle : Matching(S, Protocol)) {
    // Protocol selects the candidates, but the comparison needs the device path installed on the
    // same handle, so handles without one are passed over.
    const ProtocolEntry *E = FindProtocol(FindHandle(S, Handle), EFI_DEVICE_PATH_PROTOCOL_GUID);
    if (!E || !E->Interface) {
      continue;
    }
    const auto *Own = static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(E->Interface);
    const size_t OwnBytes = DevicePathBytes(Own);
    // The length test also keeps memcmp within the given path. Testing Best first lets an empty
    // path, just an end node, match with 0 bytes until a longer one turns up. If the given path
    // has 30 bytes and two handles match its first 12 and 22, the second wins and *DevicePath
    // advances by 22.
    if (OwnBytes > GivenBytes || (Best && OwnBytes <= BestBytes)) {
      continue;
    }
    if (std::memcmp(Own, *DevicePath, OwnBytes) != 0) {
      continue;
    }
    Best = Handle;
    BestBytes = OwnBytes;
  }
  // Without a match, *Device and *DevicePath keep the caller's values.
  if (!Best) {
    return EFI_NOT_FOUND;
  }
  *Device = Best;
  *DevicePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<UINT8 *>(*DevicePath) + BestBytes);
  return EFI_SUCCESS;
}

} // namespace

bool SameGuid(const EFI_GUID &A, const EFI_GUID &B) { return std::memcmp(&A, &B, sizeof(EFI_GUID)) == 0; }

// Looks the value up by address and never reads through it, so a stale or made-up handle yields
// null instead of a bad access. Records marked Gone are treated as unknown.
HandleRecord *FindHandle(FirmwareState &S, EFI_HANDLE Handle) {
  if (!Handle) {
    return nullptr;
  }
  for (const auto &H : S.Handles) {
    if (H.get() == Handle) {
      return H->Gone ? nullptr : H.get();
    }
  }
  return nullptr;
}

void RemoveProtocol(HandleRecord *H, const EFI_GUID &Guid) {
  if (!H) {
    return;
  }
  // Erasing shifts the later entries, so ProtocolEntry pointers taken from this handle before the
  // call must not be used after it.
  std::erase_if(H->Protocols, [&](const ProtocolEntry &E) { return SameGuid(E.Guid, Guid); });
  if (H->Transient && H->Protocols.empty()) {
    // The record is marked, not freed, so its address cannot be given to a new handle and the old
    // value keeps failing in FindHandle.
    H->Gone = true;
  }
}

// The handle value is the address of its record. Each record has its own allocation, so handles
// stay valid when the vector grows.
EFI_HANDLE CreateHandle(FirmwareState &S) {
  S.Handles.push_back(std::make_unique<HandleRecord>());
  S.Handles.back()->Seq = ++S.HandleSeq;
  return S.Handles.back().get();
}

// The pointer leads into H->Protocols and holds only until a protocol is added to or removed from
// the handle. A null H is accepted, so the result of FindHandle can be passed on directly.
ProtocolEntry *FindProtocol(HandleRecord *H, const EFI_GUID &Guid) {
  if (!H) {
    return nullptr;
  }
  for (ProtocolEntry &E : H->Protocols) {
    if (SameGuid(E.Guid, Guid)) {
      return &E;
    }
  }
  return nullptr;
}

// The top bit of the type is ignored, so 0x7F and 0xFF both count as an end. The subtype is not
// looked at, which is why the end of an instance stops the walk too.
bool IsEndNode(const EFI_DEVICE_PATH_PROTOCOL *Node) { return (Node->Type & 0x7F) == END_DEVICE_PATH_TYPE; }

// Bytes before the first end node (of the entire path or of an instance). A node shorter than
// its own header ends the walk, so a malformed path cannot loop forever.
size_t DevicePathBytes(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  const auto *Start = reinterpret_cast<const UINT8 *>(Path);
  size_t Offset = 0;
  for (;;) {
    const auto *Node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Start + Offset);
    if (IsEndNode(Node) || DevicePathNodeLength(Node) < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
      return Offset;
    }
    // Nodes of 12 and 10 bytes followed by an end node take Offset to 12, then 22, and 22 is
    // returned. The end node is not counted, so a path made of nothing else has 0 bytes.
    Offset += DevicePathNodeLength(Node);
  }
}

void AppendNode(std::vector<UINT8> &Path, UINT8 Type, UINT8 SubType, const void *Data, size_t DataBytes) {
  const size_t Length = sizeof(EFI_DEVICE_PATH_PROTOCOL) + DataBytes;
  // The length field has 16 bits and counts the header as well as the data. The test comes before
  // the first push, so Path is not left with part of a node.
  if (Length > 0xFFFF) {
    Fatal("device path node of %zu bytes does not fit its length field", Length);
  }
  Path.push_back(Type);
  Path.push_back(SubType);
  // The length goes low byte first: 300 data bytes plus the 4-byte header make 304, or 0x0130,
  // stored as 0x30, 0x01.
  Path.push_back((UINT8)(Length & 0xFF));
  Path.push_back((UINT8)(Length >> 8));
  const auto *Bytes = static_cast<const UINT8 *>(Data);
  // With null Data and 0 bytes this inserts an empty range, which is how AppendEndNode gets a bare
  // header.
  Path.insert(Path.end(), Bytes, Bytes + DataBytes);
}

void AppendEndNode(std::vector<UINT8> &Path) {
  AppendNode(Path, END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, nullptr, 0);
}

// The terminating zero is part of the node, hence the + 1. A text of 2 characters takes 6 data
// bytes, and the node 10.
void AppendFilePathNode(std::vector<UINT8> &Path, const std::u16string &Text) {
  AppendNode(Path, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, Text.c_str(), (Text.size() + 1) * sizeof(CHAR16));
}

// Fills in only the handle and protocol entries of the boot services table and leaves its other
// entries as they were.
void InstallHandleServices(FirmwareState &S) {
  EFI_BOOT_SERVICES &B = S.Bs;
  B.InstallProtocolInterface = InstallProtocolInterfaceService;
  B.ReinstallProtocolInterface = ReinstallProtocolInterfaceService;
  B.UninstallProtocolInterface = UninstallProtocolInterfaceService;
  B.HandleProtocol = HandleProtocolService;
  B.RegisterProtocolNotify = RegisterProtocolNotifyService;
  B.LocateHandle = LocateHandleService;
  B.LocateDevicePath = LocateDevicePathService;
  B.OpenProtocol = OpenProtocolService;
  B.CloseProtocol = CloseProtocolService;
  B.OpenProtocolInformation = OpenProtocolInformationService;
  B.ProtocolsPerHandle = ProtocolsPerHandleService;
  B.LocateHandleBuffer = LocateHandleBufferService;
  B.LocateProtocol = LocateProtocolService;
}

// ---- Firmware members --------------------------------------------------------------------

EFI_HANDLE Firmware::NewHandle() { return CreateHandle(*P); }

// For tests: installs, or replaces the interface when the handle already carries the protocol.
void Firmware::InstallProtocol(EFI_HANDLE Handle, const EFI_GUID &Guid, VOID *Interface) {
  HandleRecord *H = FindHandle(*P, Handle);
  if (!H) {
    Fatal("InstallProtocol on %p, which is not a handle of this firmware", Handle);
  }
  if (ProtocolEntry *E = FindProtocol(H, Guid)) {
    // Replacing keeps the entry's Seq and so its place in searches.
    // InstallProtocolInterfaceService refuses the same situation as an error.
    E->Interface = Interface;
    return;
  }
  // Takes its number from the same counter as the boot service, so protocols installed by tests
  // and by the code under test share one order.
  H->Protocols.push_back(ProtocolEntry{Guid, Interface, ++P->ProtocolSeq});
}

void Firmware::UninstallProtocol(EFI_HANDLE Handle, const EFI_GUID &Guid) {
  // The interface is not compared here, unlike in the boot service. An unknown handle arrives as
  // null and an absent protocol matches nothing, so both are quietly ignored. A handle created by
  // the boot service still goes away with its last protocol.
  RemoveProtocol(FindHandle(*P, Handle), Guid);
}

} // namespace sim
