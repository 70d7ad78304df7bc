// The line server as the record's keeper: the network boot recognised, BOARDID.CFG fetched beside the image, the
// record line posted over the firmware's HTTP protocol, and the server's answer judged.
//
// Everything is put together in fixed buffers, as the record step's text is. The firmware's HTTP
// driver adds no headers: Host, Content-Type, Content-Length, Connection and Authorization are
// ours. A boot from the network leaves IPv4 unconfigured (policy Static, address 0.0.0.0), so each
// HTTP child is configured with the boot's own address; a driver that refuses that (NO_MAPPING)
// gets the address set through IP4 Config2. A stick board brings its NIC up itself: DHCP, or the
// station's own address from its BOARDID.CFG, set static at once.
#include "station/Station.h"

#include "Library/Handle.h"
#include "Library/IO.h"
#include "Library/Mem.h"
#include "Library/Str.h"

namespace {

// ---- Text ------------------------------------------------------------------------------------

constexpr UINTN TEXT_BYTES = RECORD_URL_BYTES + 64;

struct ASCII_TEXT {
  CHAR8 Bytes[TEXT_BYTES];
  UINTN Length;
};

VOID AddBytes(ASCII_TEXT *Text, const CHAR8 *Bytes, UINTN Length) {
  for (UINTN Index = 0; Index < Length && Text->Length < TEXT_BYTES - 1; ++Index) {
    Text->Bytes[Text->Length++] = Bytes[Index];
  }
  Text->Bytes[Text->Length] = 0;
}

VOID AddText(ASCII_TEXT *Text, const CHAR8 *Bytes) { AddBytes(Text, Bytes, AsciiStrLength(Bytes)); }

VOID AddNumber(ASCII_TEXT *Text, UINTN Value) {
  CHAR8 Digits[20];
  UINTN Count = 0;
  do {
    Digits[sizeof Digits - 1 - Count++] = (CHAR8)('0' + Value % 10);
    Value /= 10;
  } while (Value != 0);
  AddBytes(Text, Digits + sizeof Digits - Count, Count);
}

VOID AddAddress(ASCII_TEXT *Text, const EFI_IPv4_ADDRESS &Address) {
  for (UINTN Index = 0; Index < 4; ++Index) {
    if (Index != 0) {
      AddText(Text, ".");
    }
    AddNumber(Text, Address.Addr[Index]);
  }
}

bool StartsWith(const CHAR8 *Bytes, UINTN Length, const CHAR8 *Prefix) {
  const UINTN PrefixLength = AsciiStrLength(Prefix);
  return Length >= PrefixLength && AsciiStrCompareN(Bytes, Prefix, PrefixLength) == 0;
}

bool IsZero(const EFI_IPv4_ADDRESS &Address) {
  return (Address.Addr[0] | Address.Addr[1] | Address.Addr[2] | Address.Addr[3]) == 0;
}

// A URL's parts: "http://10.0.2.2:8080/boot/BOOTX64.EFI" has the authority "10.0.2.2:8080" and
// the path "/boot/BOOTX64.EFI" (at least "/").
struct URL_PARTS {
  const CHAR8 *Authority;
  UINTN AuthorityLength;
  UINTN PathStart; // offset of the path in the URL; the URL's length when it has none
};

bool SplitUrl(const CHAR8 *Url, UINTN Length, URL_PARTS *Parts) {
  UINTN At = 0;
  while (At + 2 < Length && !(Url[At] == ':' && Url[At + 1] == '/' && Url[At + 2] == '/')) {
    ++At;
  }
  if (At + 2 >= Length) {
    return false;
  }
  At += 3;
  UINTN End = At;
  while (End < Length && Url[End] != '/') {
    ++End;
  }
  if (End == At) {
    return false;
  }
  *Parts = {Url + At, End - At, End};
  return true;
}

// ---- Console ---------------------------------------------------------------------------------

// An answer's body as it may be shown: printable ASCII up to its first line end, at most
// LINE_SERVER_SHOWN_BYTES; anything else is a '?'. The line's token, should the answer echo the
// request (something other than the line server answering at its address), is shown as TOKEN_SHOWN.
constexpr CHAR8 TOKEN_SHOWN[] = "(the token)";

VOID ShowableBody(const CHAR8 *Body, UINTN Length, const CHAR8 *Token, CHAR8 *Shown) {
  const UINTN TokenLength = AsciiStrLength(Token);
  UINTN Used = 0;
  for (UINTN Index = 0; Index < Length && Used < LINE_SERVER_SHOWN_BYTES; ++Index) {
    const CHAR8 Char = Body[Index];
    if (Char == '\n' || Char == '\r') {
      break;
    }
    if (TokenLength != 0 && StartsWith(Body + Index, Length - Index, Token)) {
      for (UINTN At = 0; TOKEN_SHOWN[At] != 0 && Used < LINE_SERVER_SHOWN_BYTES; ++At) {
        Shown[Used++] = TOKEN_SHOWN[At];
      }
      Index += TokenLength - 1;
      continue;
    }
    Shown[Used++] = Char >= ' ' && Char <= '~' ? Char : '?';
  }
  Shown[Used] = 0;
}

// ---- Device paths ----------------------------------------------------------------------------

// The network nodes of a device path. A path is read up to its end node, a malformed node or
// DEVICE_PATH_NODE_LIMIT nodes.
constexpr UINTN DEVICE_PATH_NODE_LIMIT = 64;

struct NETWORK_NODES {
  bool Network; // a MAC, IPv4, IPv6 or URI node
  bool Ipv6;
  const UINT8 *Ipv4;
  UINTN Ipv4Length;
  const UINT8 *Uri;
  UINTN UriLength;
};

VOID FindNetworkNodes(const EFI_DEVICE_PATH_PROTOCOL *Path, NETWORK_NODES *Nodes) {
  ZeroBytes(Nodes, sizeof *Nodes);
  const auto *Node = (const UINT8 *)Path;
  for (UINTN Count = 0; Node != nullptr && Count < DEVICE_PATH_NODE_LIMIT; ++Count) {
    const UINT8 Type = Node[0], SubType = Node[1];
    const UINTN Length = ReadUint16(Node + 2);
    if (Type == END_DEVICE_PATH_TYPE || Length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
      break;
    }
    if (Type == MESSAGING_DEVICE_PATH) {
      if (SubType == MSG_MAC_ADDR_DP || SubType == MSG_IPv4_DP || SubType == MSG_IPv6_DP || SubType == MSG_URI_DP) {
        Nodes->Network = true;
      }
      if (SubType == MSG_IPv4_DP && Length >= sizeof(IPv4_DEVICE_PATH)) {
        Nodes->Ipv4 = Node;
        Nodes->Ipv4Length = Length;
      }
      Nodes->Ipv6 = Nodes->Ipv6 || SubType == MSG_IPv6_DP;
      if (SubType == MSG_URI_DP && Length > sizeof(URI_DEVICE_PATH)) {
        Nodes->Uri = Node + sizeof(URI_DEVICE_PATH);
        Nodes->UriLength = Length - sizeof(URI_DEVICE_PATH);
      }
    }
    Node += Length;
  }
}

VOID CopyAddress(EFI_IPv4_ADDRESS *To, const UINT8 *From) { MoveBytes(To->Addr, From, 4); }

// The handle nearest Device on its device path that carries Protocol: Device itself, or the NIC
// above it.
EFI_STATUS HandleWith(EFI_HANDLE Device, const EFI_GUID *Protocol, EFI_HANDLE *Found) {
  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  VOID *Interface = nullptr;
  if (!EFI_ERROR(LibBootServices->HandleProtocol(Device, Protocol, &Interface))) {
    *Found = Device;
    return EFI_SUCCESS;
  }
  if (EFI_ERROR(LibBootServices->HandleProtocol(Device, &EFI_DEVICE_PATH_PROTOCOL_GUID, (VOID **)&Path)) ||
      Path == nullptr) {
    return EFI_NOT_FOUND;
  }
  return LibBootServices->LocateDevicePath(Protocol, &Path, Found);
}

// ---- Waiting ---------------------------------------------------------------------------------

// A deadline on the firmware's clock: a relative timer, checked between polls. CheckEvent takes
// the timer's signal away as it reports it, so its passing is kept.
struct DEADLINE {
  EFI_EVENT Timer;
  bool Over;
};

bool StartDeadline(DEADLINE *Deadline, UINTN Milliseconds) {
  Deadline->Timer = nullptr;
  Deadline->Over = false;
  if (EFI_ERROR(LibBootServices->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &Deadline->Timer))) {
    Deadline->Timer = nullptr;
    return false;
  }
  if (EFI_ERROR(LibBootServices->SetTimer(Deadline->Timer, TimerRelative, (UINT64)Milliseconds * 10000))) {
    LibBootServices->CloseEvent(Deadline->Timer);
    Deadline->Timer = nullptr;
    return false;
  }
  return true;
}

bool Passed(DEADLINE *Deadline) {
  Deadline->Over =
      Deadline->Over || Deadline->Timer == nullptr || LibBootServices->CheckEvent(Deadline->Timer) == EFI_SUCCESS;
  return Deadline->Over;
}

VOID EndDeadline(DEADLINE *Deadline) {
  if (Deadline->Timer != nullptr) {
    LibBootServices->CloseEvent(Deadline->Timer);
    Deadline->Timer = nullptr;
  }
}

VOID EFIAPI MarkDone(EFI_EVENT, VOID *Context) { *(volatile BOOLEAN *)Context = TRUE; }

// ---- One HTTP exchange -----------------------------------------------------------------------

// How the HTTP child gets its IPv4 address: the NIC's own (configured by DHCP or IP4 Config2),
// or the boot's address given to the child.
struct ADDRESSING {
  bool UseDefault;
  EFI_IPv4_ADDRESS Station, Mask;
};

// How much of an answer's body came, against what its Content-Length announced.
enum BODY_STATE : UINT8 {
  BodyWhole,  // as long as announced; without a Content-Length, ended by the driver without an error
  BodyCut,    // shorter than announced (its bytes stopped, or the connection failed within it)
  BodyOver,   // longer than announced
  BodyBeyond, // more than the capacity (announced, or running on): the capacity's worth was read
};

struct EXCHANGE {
  EFI_HTTP_METHOD Method;
  const CHAR8 *Url;
  const CHAR8 *Body; // POST: the body, sent as text/tab-separated-values
  UINTN BodyLength;
  const CHAR8 *Token; // empty: no Authorization header
  // The answer: the status number (0: none), the body, how whole it is, and why there was none.
  UINTN Status;
  CHAR8 *Answer;
  UINTN AnswerCapacity;
  UINTN AnswerLength;
  BODY_STATE Whole;
  EFI_STATUS Why;
};

// An exchange's bounds: its own answer's, and the whole post's (null when it has none).
struct BOUNDS {
  DEADLINE Answer;
  DEADLINE *Total;
};

// Polls Http until Done is set or a bound passes; FALSE for the bound.
bool PollUntil(EFI_HTTP_PROTOCOL *Http, volatile BOOLEAN *Done, BOUNDS *Bounds) {
  while (!*Done) {
    if (Passed(&Bounds->Answer) || (Bounds->Total != nullptr && Passed(Bounds->Total))) {
      return false;
    }
    Http->Poll(Http);
    LibBootServices->Stall(LINE_SERVER_POLL_MICROSECONDS);
  }
  return true;
}

// The value of a Content-Length header; ~0 when there is none or it is no number.
UINTN ContentLength(const EFI_HTTP_HEADER *Headers, UINTN Count) {
  for (UINTN Index = 0; Headers != nullptr && Index < Count; ++Index) {
    if (Headers[Index].FieldName == nullptr || Headers[Index].FieldValue == nullptr ||
        !SameWordNoCase(Headers[Index].FieldName, AsciiStrLength(Headers[Index].FieldName), "Content-Length")) {
      continue;
    }
    UINTN Value = 0, Digits = 0;
    for (const CHAR8 *Char = Headers[Index].FieldValue; *Char >= '0' && *Char <= '9' && Digits < 12; ++Char, ++Digits) {
      Value = Value * 10 + (UINTN)(*Char - '0');
    }
    return Digits == 0 ? ~(UINTN)0 : Value;
  }
  return ~(UINTN)0;
}

// The request and its answer on Http, within the bounds.
VOID RequestAndAnswer(EFI_HTTP_PROTOCOL *Http, EXCHANGE *X, BOUNDS *Bounds) {
  static CHAR16 Url[RECORD_URL_BYTES + 16];
  static ASCII_TEXT Host, Length, Authorization;
  const UINTN UrlLength = AsciiStrLength(X->Url);
  for (UINTN Index = 0; Index <= UrlLength && Index < RECORD_URL_BYTES + 15; ++Index) {
    Url[Index] = (CHAR16)(UINT8)X->Url[Index];
  }
  Url[RECORD_URL_BYTES + 15] = 0;
  URL_PARTS Parts = {};
  if (!SplitUrl(X->Url, UrlLength, &Parts)) {
    X->Why = EFI_INVALID_PARAMETER;
    return;
  }
  Host.Length = Length.Length = Authorization.Length = 0;
  AddBytes(&Host, Parts.Authority, Parts.AuthorityLength);
  AddNumber(&Length, X->BodyLength);
  AddText(&Authorization, "Bearer ");
  AddText(&Authorization, X->Token);
  EFI_HTTP_HEADER Headers[] = {{(CHAR8 *)"Host", Host.Bytes},
                               {(CHAR8 *)"Connection", (CHAR8 *)"close"},
                               {(CHAR8 *)"Content-Type", (CHAR8 *)"text/tab-separated-values"},
                               {(CHAR8 *)"Content-Length", Length.Bytes},
                               {(CHAR8 *)"Authorization", Authorization.Bytes}};
  const bool HasBody = X->Method == HttpMethodPost;
  UINTN HeaderCount = HasBody ? 4 : 2;
  if (X->Token[0] != 0) {
    Headers[HeaderCount++] = Headers[4];
  }

  volatile BOOLEAN Sent = FALSE, Answered = FALSE;
  EFI_EVENT SentEvent = nullptr, AnswerEvent = nullptr;
  if (EFI_ERROR(X->Why = LibBootServices->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, MarkDone, (VOID *)&Sent,
                                                      &SentEvent))) {
    return;
  }
  if (EFI_ERROR(X->Why = LibBootServices->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, MarkDone, (VOID *)&Answered,
                                                      &AnswerEvent))) {
    LibBootServices->CloseEvent(SentEvent);
    return;
  }
  EFI_HTTP_REQUEST_DATA Request = {X->Method, Url};
  EFI_HTTP_MESSAGE Message = {};
  Message.Data.Request = &Request;
  Message.HeaderCount = HeaderCount;
  Message.Headers = Headers;
  Message.BodyLength = HasBody ? X->BodyLength : 0;
  Message.Body = HasBody ? (VOID *)X->Body : nullptr;
  EFI_HTTP_TOKEN RequestToken = {SentEvent, EFI_SUCCESS, &Message};
  X->Why = Http->Request(Http, &RequestToken);
  if (!EFI_ERROR(X->Why)) {
    X->Why = !PollUntil(Http, &Sent, Bounds) ? EFI_TIMEOUT : RequestToken.Status;
    if (X->Why == EFI_TIMEOUT) {
      Http->Cancel(Http, &RequestToken);
    }
  }

  EFI_HTTP_RESPONSE_DATA Response = {HTTP_STATUS_UNSUPPORTED_STATUS};
  EFI_HTTP_MESSAGE Answer = {};
  EFI_HTTP_TOKEN AnswerToken = {AnswerEvent, EFI_SUCCESS, &Answer};
  UINTN Expected = ~(UINTN)0;
  bool Failed = false; // a later part ended with an error
  for (UINTN Part = 0; !EFI_ERROR(X->Why) && X->AnswerLength < X->AnswerCapacity && X->AnswerLength < Expected;
       ++Part) {
    // The first part carries the status and headers, later ones only more of the body.
    Answer = {};
    Answer.Data.Response = Part == 0 ? &Response : nullptr;
    Answer.BodyLength = X->AnswerCapacity - X->AnswerLength;
    Answer.Body = X->Answer + X->AnswerLength;
    AnswerToken.Status = EFI_SUCCESS;
    Answered = FALSE;
    EFI_STATUS Status = Http->Response(Http, &AnswerToken);
    if (!EFI_ERROR(Status)) {
      Status = !PollUntil(Http, &Answered, Bounds) ? EFI_TIMEOUT : AnswerToken.Status;
      if (Status == EFI_TIMEOUT) {
        Http->Cancel(Http, &AnswerToken);
      }
    }
    if (Status == EFI_HTTP_ERROR) {
      Status = EFI_SUCCESS; // a status of 300 or more, given with its headers and body all the same
    }
    if (Part == 0 && !EFI_ERROR(Status)) {
      X->Status = Response.StatusCode < sizeof HTTP_STATUS_NUMBERS / sizeof HTTP_STATUS_NUMBERS[0]
                      ? HTTP_STATUS_NUMBERS[Response.StatusCode]
                      : 0;
      Expected = ContentLength(Answer.Headers, Answer.HeaderCount);
      if (X->Status == 0) {
        X->Status = 1; // an answer the driver could not name
      }
    }
    if (Answer.Headers != nullptr) {
      LibBootServices->FreePool(Answer.Headers);
    }
    if (EFI_ERROR(Status)) {
      // A status without its body is still the server's answer; no status at all is none.
      X->Why = Part == 0 ? Status : EFI_SUCCESS;
      Failed = Part != 0;
      break;
    }
    X->AnswerLength += Answer.BodyLength;
    if (Answer.BodyLength == 0) {
      break;
    }
  }
  // A driver that hands out more than was announced is not trusted with what it announced.
  if (Expected != ~(UINTN)0 && X->AnswerLength > Expected) {
    X->Whole = BodyOver;
  } else if (X->AnswerLength == Expected) {
    X->Whole = BodyWhole;
  } else if (X->AnswerLength >= X->AnswerCapacity) {
    X->Whole = BodyBeyond;
  } else {
    X->Whole = Failed || Expected != ~(UINTN)0 ? BodyCut : BodyWhole;
  }
  LibBootServices->CloseEvent(SentEvent);
  LibBootServices->CloseEvent(AnswerEvent);
}

// One exchange through a fresh HTTP child of the NIC: configured, asked within its answer's time
// and what is left of Total, destroyed.
VOID ExchangeOnce(EFI_HANDLE Nic, const ADDRESSING &Addressing, EXCHANGE *X, DEADLINE *Total) {
  constexpr UINTN Milliseconds = LINE_SERVER_ANSWER_MS;
  X->Status = 0;
  X->AnswerLength = 0;
  X->Whole = BodyCut;
  EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
  if (EFI_ERROR(X->Why =
                    LibBootServices->HandleProtocol(Nic, &EFI_HTTP_SERVICE_BINDING_PROTOCOL_GUID, (VOID **)&Binding))) {
    return;
  }
  EFI_HANDLE Child = nullptr;
  if (EFI_ERROR(X->Why = Binding->CreateChild(Binding, &Child))) {
    return;
  }
  EFI_HTTP_PROTOCOL *Http = nullptr;
  BOUNDS Bounds = {{}, Total};
  EFI_HTTPv4_ACCESS_POINT Point = {Addressing.UseDefault, Addressing.Station, Addressing.Mask, 0};
  EFI_HTTP_CONFIG_DATA Config = {HttpVersion11, (UINT32)Milliseconds, FALSE, {&Point}};
  if (!EFI_ERROR(X->Why = LibBootServices->HandleProtocol(Child, &EFI_HTTP_PROTOCOL_GUID, (VOID **)&Http)) &&
      !EFI_ERROR(X->Why = Http->Configure(Http, &Config))) {
    if (!StartDeadline(&Bounds.Answer, Milliseconds)) {
      X->Why = EFI_OUT_OF_RESOURCES;
    } else {
      RequestAndAnswer(Http, X, &Bounds);
    }
    EndDeadline(&Bounds.Answer);
    Http->Configure(Http, nullptr);
  }
  Binding->DestroyChild(Binding, Child);
}

// ---- The server's verdict --------------------------------------------------------------------

enum VERDICT : UINT8 { VerdictNone, VerdictPass, VerdictFail };

// Length bytes at Word are the check word of RECORD_CHECK_WORDS that fits Pass; CheckUnconfirmed
// when none does.
RECORD_CHECK CheckNamed(const CHAR8 *Word, UINTN Length, bool Pass) {
  for (UINTN Index = 0; Index < RECORD_CHECK_COUNT; ++Index) {
    const auto Check = (RECORD_CHECK)Index;
    if (Length != 0 && AsciiStrLength(RECORD_CHECK_WORDS[Index]) == Length &&
        AsciiStrCompareN(Word, RECORD_CHECK_WORDS[Index], Length) == 0 && RecordCheckFitsResult(Check, Pass)) {
      return Check;
    }
  }
  return CheckUnconfirmed;
}

// The server's own form of a verdict: a 201 or 200 whose body, whole as announced and without a
// NUL, starts "PASS" or "FAIL" followed by a blank, an LF or the body's end ("PASSWORD" is none),
// then its check word up to a ':', a blank, an LF or the end. Check gets that word when it fits
// the verdict, else CheckUnconfirmed.
VERDICT JudgeAnswer(const EXCHANGE &X, RECORD_CHECK *Check) {
  *Check = CheckUnconfirmed;
  const CHAR8 *Body = X.Answer;
  const UINTN Length = X.AnswerLength;
  if ((X.Status != 201 && X.Status != 200) || X.Whole != BodyWhole) {
    return VerdictNone;
  }
  for (UINTN Index = 0; Index < Length; ++Index) {
    if (Body[Index] == 0) {
      return VerdictNone;
    }
  }
  const bool Pass = StartsWith(Body, Length, RECORD_PASS);
  constexpr UINTN WORD = sizeof RECORD_PASS - 1;
  static_assert(sizeof RECORD_PASS == sizeof RECORD_FAIL);
  if ((!Pass && !StartsWith(Body, Length, RECORD_FAIL)) || (Length > WORD && Body[WORD] != ' ' && Body[WORD] != '\n')) {
    return VerdictNone;
  }
  UINTN End = WORD + 1;
  while (End < Length && Body[End] != ':' && Body[End] != ' ' && Body[End] != '\n') {
    ++End;
  }
  if (Length > WORD && Body[WORD] == ' ') {
    *Check = CheckNamed(Body + WORD + 1, End - (WORD + 1), Pass);
  }
  return Pass ? VerdictPass : VerdictFail;
}

// ---- IPv4 on the NIC -------------------------------------------------------------------------

// The NIC's interface information, with room for its route table after it.
struct INTERFACE_INFO_BYTES {
  EFI_IP4_CONFIG2_INTERFACE_INFO Info;
  EFI_IP4_ROUTE_TABLE Routes[32];
};

bool NicAddress(EFI_IP4_CONFIG2_PROTOCOL *Config, EFI_IPv4_ADDRESS *Address, EFI_IPv4_ADDRESS *Mask) {
  static INTERFACE_INFO_BYTES Bytes;
  UINTN Size = sizeof Bytes;
  if (EFI_ERROR(Config->GetData(Config, Ip4Config2DataTypeInterfaceInfo, &Size, &Bytes)) ||
      IsZero(Bytes.Info.StationAddress)) {
    return false;
  }
  *Address = Bytes.Info.StationAddress;
  *Mask = Bytes.Info.SubnetMask;
  return true;
}

// Waits, within the deadline, until the NIC has an address.
bool AwaitNicAddress(EFI_IP4_CONFIG2_PROTOCOL *Config, UINTN Milliseconds) {
  EFI_IPv4_ADDRESS Address = {}, Mask = {};
  for (UINTN Waited = 0; Waited <= Milliseconds; Waited += LINE_SERVER_ADDRESS_POLL_MS) {
    if (NicAddress(Config, &Address, &Mask)) {
      return true;
    }
    LibBootServices->Stall(LINE_SERVER_ADDRESS_POLL_MS * 1000);
  }
  return false;
}

// A static policy with that manual address (and gateway, when not null), within an answer's time. A
// driver that takes an address later answers NOT_READY, and is waited for.
EFI_STATUS SetStaticAddress(EFI_IP4_CONFIG2_PROTOCOL *Config, const EFI_IPv4_ADDRESS &Station,
                            const EFI_IPv4_ADDRESS &Mask, const EFI_IPv4_ADDRESS *Gateway) {
  EFI_IP4_CONFIG2_POLICY Policy = Ip4Config2PolicyStatic;
  Config->SetData(Config, Ip4Config2DataTypePolicy, sizeof Policy, &Policy);
  EFI_IP4_CONFIG2_MANUAL_ADDRESS Manual = {Station, Mask};
  EFI_STATUS Status = Config->SetData(Config, Ip4Config2DataTypeManualAddress, sizeof Manual, &Manual);
  if (EFI_ERROR(Status) && Status != EFI_NOT_READY) {
    return Status;
  }
  EFI_IPv4_ADDRESS Route = Gateway != nullptr ? *Gateway : EFI_IPv4_ADDRESS{};
  Status = Gateway != nullptr ? Config->SetData(Config, Ip4Config2DataTypeGateway, sizeof Route, &Route) : EFI_SUCCESS;
  if (EFI_ERROR(Status) && Status != EFI_NOT_READY) {
    return Status;
  }
  return AwaitNicAddress(Config, LINE_SERVER_ANSWER_MS) ? EFI_SUCCESS : EFI_NO_MAPPING;
}

// The boot's address set as the NIC's own.
EFI_STATUS SetNicAddress(EFI_HANDLE Nic, const ADDRESSING &Addressing) {
  EFI_IP4_CONFIG2_PROTOCOL *Config = nullptr;
  EFI_STATUS Status = LibBootServices->HandleProtocol(Nic, &EFI_IP4_CONFIG2_PROTOCOL_GUID, (VOID **)&Config);
  return EFI_ERROR(Status) ? Status : SetStaticAddress(Config, Addressing.Station, Addressing.Mask, nullptr);
}

// The station's own address of a stick's choices (Prefix 0: none), as the NIC takes it.
struct STATION_ADDRESS {
  EFI_IPv4_ADDRESS Station, Mask, Gateway;
  UINTN Prefix;
};

STATION_ADDRESS StationAddressOf(const LINE_CHOICES *Choices) {
  STATION_ADDRESS Address = {};
  Address.Prefix = Choices->Prefix;
  MoveBytes(Address.Station.Addr, Choices->Address, 4);
  MoveBytes(Address.Gateway.Addr, Choices->Gateway, 4);
  for (UINTN Bit = 0; Bit < Address.Prefix; ++Bit) {
    Address.Mask.Addr[Bit / 8] |= (UINT8)(0x80 >> (Bit % 8));
  }
  return Address;
}

// Connects the controllers to their drivers: those whose device path is a network one (a NIC the
// boot manager made boot options of), or, with All, every one.
VOID ConnectControllers(bool All) {
  EFI_HANDLE *Handles = nullptr;
  UINTN Count = 0;
  if (EFI_ERROR(LibBootServices->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Count, &Handles))) {
    return;
  }
  for (UINTN Index = 0; Index < Count; ++Index) {
    EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
    NETWORK_NODES Nodes = {};
    if (!All &&
        !EFI_ERROR(LibBootServices->HandleProtocol(Handles[Index], &EFI_DEVICE_PATH_PROTOCOL_GUID, (VOID **)&Path)) &&
        Path != nullptr) {
      FindNetworkNodes(Path, &Nodes);
    }
    if (All || Nodes.Network) {
      LibBootServices->ConnectController(Handles[Index], nullptr, nullptr, TRUE);
    }
  }
  LibBootServices->FreePool(Handles);
}

// Brings a NIC up with the station's address, else by DHCP unless it has an address already.
// Without one given (*Nic null), it first connects the NICs' controllers to their drivers (the
// boot manager connects none that is not a boot option), every controller only when that gives
// no HTTP (on OVMF under QEMU, 1.4 s for its 215 handles against 0.1 s for the NIC's), and takes
// the first NIC with HTTP.
EFI_STATUS BringUpNic(EFI_HANDLE *Nic, const STATION_ADDRESS &Own) {
  EFI_IP4_CONFIG2_PROTOCOL *Config = nullptr;
  EFI_STATUS Status = EFI_NOT_FOUND;
  if (*Nic != nullptr) {
    Status = LibBootServices->HandleProtocol(*Nic, &EFI_IP4_CONFIG2_PROTOCOL_GUID, (VOID **)&Config);
  } else {
    EFI_HANDLE *Handles = nullptr;
    UINTN Count = 0;
    for (UINTN Pass = 0; Pass < 2; ++Pass) {
      ConnectControllers(Pass == 1);
      Status = LibBootServices->LocateHandleBuffer(ByProtocol, &EFI_HTTP_SERVICE_BINDING_PROTOCOL_GUID, nullptr, &Count,
                                                   &Handles);
      if (!EFI_ERROR(Status)) {
        break;
      }
    }
    if (EFI_ERROR(Status)) {
      return Status;
    }
    Status = EFI_NOT_FOUND;
    for (UINTN Index = 0; Index < Count && EFI_ERROR(Status); ++Index) {
      Status = LibBootServices->HandleProtocol(Handles[Index], &EFI_IP4_CONFIG2_PROTOCOL_GUID, (VOID **)&Config);
      *Nic = Handles[Index];
    }
    LibBootServices->FreePool(Handles);
  }
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Own.Prefix != 0) {
    return SetStaticAddress(Config, Own.Station, Own.Mask, IsZero(Own.Gateway) ? nullptr : &Own.Gateway);
  }
  EFI_IPv4_ADDRESS Address = {}, Mask = {};
  if (NicAddress(Config, &Address, &Mask)) {
    return EFI_SUCCESS;
  }
  EFI_IP4_CONFIG2_POLICY Policy = Ip4Config2PolicyDhcp;
  Status = Config->SetData(Config, Ip4Config2DataTypePolicy, sizeof Policy, &Policy);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return AwaitNicAddress(Config, LINE_SERVER_DHCP_MS) ? EFI_SUCCESS : EFI_NO_MAPPING;
}

// ---- Asking the server, with retries -----------------------------------------------------------

// A server that answers 5xx may answer otherwise in a moment (503: its database is back); any
// other answer is its last word.
bool WorthRetrying(const EXCHANGE &X) { return X.Status == 0 || X.Status >= 500; }

// Exchanges until an answer that is the server's last word, within LINE_SERVER_TOTAL_MS (from
// Started, when the caller started it before): the last attempt gets what is left of it, not a
// whole answer's time more. A NIC that has no address for the boot's one gets it set once, and is
// asked again at once.
VOID Exchange(EFI_HANDLE Nic, ADDRESSING *Addressing, EXCHANGE *X, DEADLINE *Started = nullptr) {
  DEADLINE Own = {};
  const bool Bounded = Started != nullptr || StartDeadline(&Own, LINE_SERVER_TOTAL_MS);
  DEADLINE &Total = Started != nullptr ? *Started : Own;
  DEADLINE *Within = Bounded ? &Total : nullptr;
  bool AddressSet = false;
  for (UINTN Attempt = 0; Attempt < LINE_SERVER_ATTEMPTS; ++Attempt) {
    ExchangeOnce(Nic, *Addressing, X, Within);
    if (X->Status == 0 && X->Why == EFI_NO_MAPPING && !Addressing->UseDefault && !AddressSet) {
      AddressSet = true;
      if (!EFI_ERROR(SetNicAddress(Nic, *Addressing))) {
        Addressing->UseDefault = true;
        ExchangeOnce(Nic, *Addressing, X, Within);
      }
    }
    if (!WorthRetrying(*X) || !Bounded || Passed(&Total)) {
      break;
    }
    LibBootServices->Stall(LINE_SERVER_RETRY_PAUSE_MS * 1000);
    if (Passed(&Total)) {
      break;
    }
  }
  EndDeadline(&Own);
}

// A boot that tells no address of its own gets one by DHCP on its NIC, as a stick board does
// without the station's own address.
bool AddressingFor(const NETWORK_BOOT *Boot, const STATION_ADDRESS &Own, EFI_HANDLE *Nic, ADDRESSING *Addressing,
                   EFI_STATUS *Why) {
  *Nic = nullptr;
  *Why = Boot == nullptr ? EFI_SUCCESS : HandleWith(Boot->Device, &EFI_HTTP_SERVICE_BINDING_PROTOCOL_GUID, Nic);
  if (Boot != nullptr && !IsZero(Boot->Station)) {
    *Addressing = {false, Boot->Station, Boot->SubnetMask};
  } else if (!EFI_ERROR(*Why)) {
    *Addressing = {true, {}, {}};
    *Why = BringUpNic(Nic, Own);
  }
  return !EFI_ERROR(*Why);
}

} // namespace

// ---- The boot --------------------------------------------------------------------------------

BOOLEAN StationFindNetworkBoot(EFI_HANDLE Image, NETWORK_BOOT *Boot) {
  ZeroBytes(Boot, sizeof *Boot);
  EFI_LOADED_IMAGE_PROTOCOL *Info = nullptr;
  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  VOID *FileSystem = nullptr;
  if (EFI_ERROR(LibBootServices->HandleProtocol(Image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, (VOID **)&Info)) ||
      Info == nullptr || Info->DeviceHandle == nullptr ||
      !EFI_ERROR(
          LibBootServices->HandleProtocol(Info->DeviceHandle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &FileSystem)) ||
      EFI_ERROR(LibBootServices->HandleProtocol(Info->DeviceHandle, &EFI_DEVICE_PATH_PROTOCOL_GUID, (VOID **)&Path)) ||
      Path == nullptr) {
    return FALSE;
  }
  NETWORK_NODES Nodes;
  FindNetworkNodes(Path, &Nodes);
  if (!Nodes.Network) {
    return FALSE;
  }
  Boot->Device = Info->DeviceHandle;
  Boot->Ipv6 = Nodes.Ipv6;
  if (Nodes.Uri != nullptr) {
    Boot->Kind = NetworkBootHttp;
    const UINTN Length = Nodes.UriLength < RECORD_URL_BYTES - 1 ? Nodes.UriLength : RECORD_URL_BYTES - 1;
    MoveBytes(Boot->ImageUrl, Nodes.Uri, Length);
    Boot->ImageUrl[Length] = 0;
  } else {
    Boot->Kind = NetworkBootPxe;
  }
  if (Nodes.Ipv4 != nullptr) {
    CopyAddress(&Boot->Station, Nodes.Ipv4 + offsetof(IPv4_DEVICE_PATH, LocalIpAddress));
    if (Nodes.Ipv4Length >= sizeof(IPv4_DEVICE_PATH_WITH_MASK)) {
      CopyAddress(&Boot->SubnetMask, Nodes.Ipv4 + offsetof(IPv4_DEVICE_PATH_WITH_MASK, SubnetMask));
    }
  }
  // The PXE base code's mode data: the address DHCP gave, and the boot server's.
  EFI_HANDLE PxeHandle = nullptr;
  EFI_PXE_BASE_CODE_PROTOCOL *Pxe = nullptr;
  if (!EFI_ERROR(HandleWith(Boot->Device, &EFI_PXE_BASE_CODE_PROTOCOL_GUID, &PxeHandle)) &&
      !EFI_ERROR(LibBootServices->HandleProtocol(PxeHandle, &EFI_PXE_BASE_CODE_PROTOCOL_GUID, (VOID **)&Pxe)) &&
      Pxe != nullptr && Pxe->Mode != nullptr && !Pxe->Mode->UsingIPv6) {
    const EFI_PXE_BASE_CODE_MODE *Mode = Pxe->Mode;
    Boot->Pxe = Pxe;
    if (IsZero(Boot->Station)) {
      Boot->Station = Mode->StationIp.v4;
      Boot->SubnetMask = Mode->SubnetMask.v4;
    }
    const EFI_PXE_BASE_CODE_PACKET *Packets[] = {Mode->ProxyOfferReceived ? &Mode->ProxyOffer : nullptr,
                                                 Mode->DhcpAckReceived ? &Mode->DhcpAck : nullptr,
                                                 Mode->PxeReplyReceived ? &Mode->PxeReply : nullptr};
    for (const EFI_PXE_BASE_CODE_PACKET *Packet : Packets) {
      if (Packet == nullptr || IsZero(*(const EFI_IPv4_ADDRESS *)Packet->Dhcpv4.BootpSiAddr)) {
        continue;
      }
      CopyAddress(&Boot->Server, Packet->Dhcpv4.BootpSiAddr);
      UINTN Length = 0;
      while (Length < sizeof Packet->Dhcpv4.BootpBootFile && Length < sizeof Boot->BootFile - 1 &&
             Packet->Dhcpv4.BootpBootFile[Length] != 0) {
        ++Length;
      }
      MoveBytes(Boot->BootFile, Packet->Dhcpv4.BootpBootFile, Length);
      Boot->BootFile[Length] = 0;
      break;
    }
  }
  if (!IsZero(Boot->Station) && IsZero(Boot->SubnetMask)) {
    Boot->SubnetMask = {{255, 255, 255, 0}};
  }
  return TRUE;
}

EFI_STATUS StationDefaultRecordUrl(const NETWORK_BOOT *Boot, CHAR8 *Url) {
  ASCII_TEXT Text = {};
  URL_PARTS Parts = {};
  if (Boot->Kind == NetworkBootHttp && SplitUrl(Boot->ImageUrl, AsciiStrLength(Boot->ImageUrl), &Parts)) {
    AddBytes(&Text, Boot->ImageUrl, (UINTN)(Parts.Authority - Boot->ImageUrl) + Parts.AuthorityLength);
  } else if (Boot->Kind == NetworkBootPxe && !IsZero(Boot->Server)) {
    AddText(&Text, "http://");
    AddAddress(&Text, Boot->Server);
    AddText(&Text, ":");
    AddNumber(&Text, LINE_SERVER_PXE_PORT);
  } else {
    return EFI_NOT_FOUND;
  }
  AddText(&Text, "/boards");
  if (Text.Length >= RECORD_URL_BYTES) {
    return EFI_BAD_BUFFER_SIZE;
  }
  MoveBytes(Url, Text.Bytes, Text.Length + 1);
  return EFI_SUCCESS;
}

EFI_STATUS StationFetchLineChoices(const NETWORK_BOOT *Boot, CHAR8 *Bytes, UINTN Capacity, UINTN *Size) {
  *Size = 0;
  constexpr CHAR8 NAME[] = "BOARDID.CFG";
  ASCII_TEXT Where = {};
  if (Boot->Kind == NetworkBootPxe) {
    if (Boot->Pxe == nullptr || IsZero(Boot->Server)) {
      return EFI_NOT_FOUND;
    }
    // Beside the boot file: its directory, then the name.
    UINTN Directory = AsciiStrLength(Boot->BootFile);
    while (Directory > 0 && Boot->BootFile[Directory - 1] != '/' && Boot->BootFile[Directory - 1] != '\\') {
      --Directory;
    }
    AddBytes(&Where, Boot->BootFile, Directory);
    AddText(&Where, NAME);
    EFI_IP_ADDRESS Server = {};
    Server.v4 = Boot->Server;
    UINT64 Got = Capacity;
    const EFI_STATUS Status = Boot->Pxe->Mtftp(Boot->Pxe, EFI_PXE_BASE_CODE_TFTP_READ_FILE, Bytes, FALSE, &Got, nullptr,
                                               &Server, (UINT8 *)Where.Bytes, nullptr, FALSE);
    if (Status == EFI_TFTP_ERROR && Boot->Pxe->Mode != nullptr && Boot->Pxe->Mode->TftpErrorReceived &&
        Boot->Pxe->Mode->TftpError.ErrorCode == 1) {
      return EFI_NOT_FOUND; // TFTP's "file not found"
    }
    if (Status == EFI_BUFFER_TOO_SMALL) {
      // More than Capacity: the file is reported full, and its reader refuses it as too large,
      // as the HTTP fetch below reports one.
      *Size = Capacity;
      return EFI_SUCCESS;
    }
    *Size = EFI_ERROR(Status) ? 0 : (UINTN)Got;
    return Status;
  }
  URL_PARTS Parts = {};
  const UINTN UrlLength = AsciiStrLength(Boot->ImageUrl);
  if (Boot->Kind != NetworkBootHttp || !SplitUrl(Boot->ImageUrl, UrlLength, &Parts)) {
    return EFI_NOT_FOUND;
  }
  UINTN Directory = UrlLength;
  while (Directory > Parts.PathStart && Boot->ImageUrl[Directory - 1] != '/') {
    --Directory;
  }
  AddBytes(&Where, Boot->ImageUrl, Directory);
  if (Directory == Parts.PathStart) {
    AddText(&Where, "/");
  }
  AddText(&Where, NAME);
  EFI_HANDLE Nic = nullptr;
  ADDRESSING Addressing = {};
  EFI_STATUS Why = EFI_SUCCESS;
  if (!AddressingFor(Boot, {}, &Nic, &Addressing, &Why)) {
    return Why;
  }
  EXCHANGE X = {HttpMethodGet, Where.Bytes, nullptr, 0, "", 0, Bytes, Capacity, 0, BodyCut, EFI_SUCCESS};
  Exchange(Nic, &Addressing, &X);
  if (X.Status == 404) {
    return EFI_NOT_FOUND;
  }
  // A file cut short is no file of choices: its lost lines would be the defaults (a lost
  // "uuid = fail" passes a board that should fail). A larger one is reported full, and refused.
  if (X.Status != 200 || X.Whole == BodyCut || X.Whole == BodyOver) {
    return X.Status == 0 ? (EFI_ERROR(X.Why) ? X.Why : EFI_NO_RESPONSE) : EFI_PROTOCOL_ERROR;
  }
  *Size = X.AnswerLength;
  return EFI_SUCCESS;
}

namespace {
CHAR8 Shown[LINE_SERVER_SHOWN_BYTES + 1];
} // namespace

const CHAR8 *StationServerAnswer() { return Shown; }

BOOLEAN StationPostRecord(const NETWORK_BOOT *Boot, const LINE_CHOICES *Choices, const CHAR8 *Line, UINTN Length,
                          RECORD_CHECK *Check) {
  *Check = CheckUnconfirmed;
  static CHAR8 Url[RECORD_URL_BYTES];
  static CHAR8 Answer[LINE_SERVER_ANSWER_BYTES];
  Shown[0] = 0;
  if (Choices->RecordUrl[0] != 0) {
    MoveBytes(Url, Choices->RecordUrl, sizeof Url);
  } else if (Boot == nullptr || EFI_ERROR(StationDefaultRecordUrl(Boot, Url))) {
    ConsolePrint(u"The line server did not answer: no record URL (set record-url in BOARDID.CFG)\n");
    return FALSE;
  }
  const STATION_ADDRESS Own = StationAddressOf(Choices);
  if (Boot != nullptr && Own.Prefix != 0) {
    ConsolePrint(u"The station's address in BOARDID.CFG is a stick's: a board booted from the network keeps its "
                 u"boot's\n");
    return FALSE;
  }
  EFI_HANDLE Nic = nullptr;
  ADDRESSING Addressing = {};
  EFI_STATUS Why = EFI_SUCCESS;
  bool Up = false;
  EXCHANGE X = {HttpMethodPost, Url, Line, Length, Choices->Token, 0, Answer, sizeof Answer, 0, BodyCut, EFI_SUCCESS};
  // The station's own address is set within the post's bounds; DHCP comes before them.
  DEADLINE Total = {};
  DEADLINE *Started = Own.Prefix != 0 && StartDeadline(&Total, LINE_SERVER_TOTAL_MS) ? &Total : nullptr;
  if (Boot != nullptr && Boot->Ipv6 && IsZero(Boot->Station)) {
    Why = EFI_UNSUPPORTED; // the record goes over IPv4 only
  } else if ((Up = AddressingFor(Boot, Own, &Nic, &Addressing, &Why))) {
    Exchange(Nic, &Addressing, &X, Started);
    Why = X.Why;
  }
  EndDeadline(&Total);
  if (X.Status != 0) {
    ShowableBody(Answer, X.AnswerLength, Choices->Token, Shown);
    if (X.Status == 1) {
      ConsolePrint(u"The line server answered a status it does not name: %a\n", Shown);
    } else {
      ConsolePrint(u"The line server answered %d: %a\n", X.Status, Shown);
    }
    return JudgeAnswer(X, Check) == VerdictPass;
  }
  if (!Up && Own.Prefix != 0) {
    ASCII_TEXT Address = {};
    AddAddress(&Address, Own.Station);
    AddText(&Address, "/");
    AddNumber(&Address, Own.Prefix);
    ConsolePrint(u"The station's address %a could not be set (%r)\n", Address.Bytes, Why);
    return FALSE;
  }
  // The network's own statuses have no name in the library's table of them.
  const CHAR8 *Connection = Why == EFI_CONNECTION_REFUSED ? "Connection Refused"
                            : Why == EFI_CONNECTION_RESET ? "Connection Reset"
                            : Why == EFI_CONNECTION_FIN   ? "Connection Closed"
                                                          : nullptr;
  if (Connection != nullptr) {
    ConsolePrint(u"The line server did not answer: %a (%a)\n", Url, Connection);
  } else {
    ConsolePrint(u"The line server did not answer: %a (%r)\n", Url, EFI_ERROR(Why) ? Why : EFI_NO_RESPONSE);
  }
  return FALSE;
}
