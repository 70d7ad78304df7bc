// The simulated NIC: device paths, IP4 Config2, an HTTP service binding answering from the test's table, PXE.
#include <algorithm>

#include "sim/Internal.h"

namespace sim {

namespace {

// Indexed by the EFI_HTTP_METHOD value of a request, so the names must stay in the order of that
// enum. HttpRequest builds its table key from them.
constexpr const char *METHOD_NAMES[] = {"GET", "POST", "PATCH", "OPTIONS", "CONNECT", "HEAD", "PUT", "DELETE", "TRACE"};

// The all-zero address stands for having no address at all.
bool Zero(const std::array<UINT8, 4> &Address) { return Address == std::array<UINT8, 4>{}; }

// The NIC's address as IP4 Config2 has it now: a DHCP policy gets one once its time has come.
std::array<UINT8, 4> CurrentAddress(FirmwareState &S) {
  NetworkState &N = S.Network;
  // Nothing runs when a delay ends; a due change is applied here, the next time somebody asks for
  // the address. A switch to DHCP at 1000 with Dhcp100ns of 500 gives the station address to the
  // first call at 1500 or later. With DhcpNeverAnswers the address stays zero however long one
  // waits.
  if (N.Policy == Ip4Config2PolicyDhcp && N.DhcpAt && S.Now >= *N.DhcpAt && !N.Options.DhcpNeverAnswers) {
    N.Address = N.Options.Station;
    N.Mask = N.Options.Mask;
    N.DhcpAt.reset();
  }
  // Until its time has come a manual address has no effect, and whatever N.Address held before is
  // still returned.
  if (N.Policy == Ip4Config2PolicyStatic && N.ManualAt && S.Now >= *N.ManualAt) {
    N.Address = N.Manual;
    N.Mask = N.ManualMask;
    N.ManualAt.reset();
  }
  return N.Address;
}

std::string Dotted(const UINT8 *Address) {
  return std::to_string(Address[0]) + "." + std::to_string(Address[1]) + "." + std::to_string(Address[2]) + "." +
         std::to_string(Address[3]);
}

// Finds the record whose embedded Proto is the pointer the caller holds. Destroyed records stay in
// the list but never match, so a call through a destroyed child's protocol gets null here and
// EFI_INVALID_PARAMETER from the service.
HttpChildRecord *ChildOf(FirmwareState &S, EFI_HTTP_PROTOCOL *This) {
  for (auto &Child : S.Network.Children) {
    if (&Child->Proto == This && !Child->Destroyed) {
      return Child.get();
    }
  }
  return nullptr;
}

// The status goes in before the event is signalled, because whoever wakes on the event reads it
// from the token.
void SignalToken(FirmwareState &S, EFI_HTTP_TOKEN *Token, EFI_STATUS Status) {
  Token->Status = Status;
  S.Bs.SignalEvent(Token->Event);
}

// A reset child forgets its tokens without completing them: they live in the caller's memory,
// which a driver would write into long after the caller has moved on, so leaving one is a fault.
void ForgetTokens(FirmwareState &S, HttpChildRecord &Child) {
  // Request and answer tokens count separately, so a child dropped with both outstanding adds two.
  S.Network.AbandonedTokens += (Child.RequestToken ? 1 : 0) + (Child.AnswerToken ? 1 : 0);
  Child.RequestToken = nullptr;
  Child.AnswerToken = nullptr;
  Child.Pending.reset();
}

// The request's token completes: with an error status the request never went whole, and no
// answer will come.
void CompleteSend(FirmwareState &S, HttpChildRecord &Child) {
  EFI_HTTP_TOKEN *Token = Child.RequestToken;
  // The child lets go of the token before it is signalled, so nothing that runs on the signal
  // finds it still outstanding.
  Child.RequestToken = nullptr;
  // Copied out first, because the reset below destroys the answer it is read from.
  const EFI_STATUS Status = Child.Pending->SendStatus;
  if (EFI_ERROR(Status)) {
    Child.Pending.reset();
  }
  SignalToken(S, Token, Status);
}

EFI_STATUS EFIAPI HttpGetModeData(EFI_HTTP_PROTOCOL *, EFI_HTTP_CONFIG_DATA *) { return EFI_UNSUPPORTED; }

// A null Config resets the child and abandons its tokens; any other Config is accepted only on a
// child that is not configured. To change the settings a caller must therefore reset first, or it
// gets EFI_ALREADY_STARTED.
EFI_STATUS EFIAPI HttpConfigure(EFI_HTTP_PROTOCOL *This, EFI_HTTP_CONFIG_DATA *Config) {
  FirmwareState &S = State();
  HttpChildRecord *Child = ChildOf(S, This);
  if (!Child) {
    return EFI_INVALID_PARAMETER;
  }
  if (!Config) {
    Child->Configured = false;
    ForgetTokens(S, *Child);
    return EFI_SUCCESS;
  }
  if (Child->Configured) {
    return EFI_ALREADY_STARTED;
  }
  if (Config->LocalAddressIsIPv6 || !Config->AccessPoint.IPv4Node || Config->HttpVersion > HttpVersion11) {
    return EFI_UNSUPPORTED;
  }
  // The access point is copied, so the caller's node need not outlive this call.
  Child->Point = *Config->AccessPoint.IPv4Node;
  Child->Configured = true;
  return EFI_SUCCESS;
}

// Each CHAR16 outside ASCII becomes one '?', and reading stops after 4096 characters even when no
// terminator has been met.
std::string NarrowUrl(const CHAR16 *Url) {
  std::string Out;
  for (size_t At = 0; Url[At] != 0 && At < 4096; ++At) {
    Out.push_back(Url[At] < 0x80 ? (char)Url[At] : '?');
  }
  return Out;
}

// Records the request, picks its answer from the table and either refuses at once or leaves the
// answer in Pending for HttpPoll. Calls refused for bad parameters or an unconfigured child are
// not recorded.
EFI_STATUS EFIAPI HttpRequest(EFI_HTTP_PROTOCOL *This, EFI_HTTP_TOKEN *Token) {
  FirmwareState &S = State();
  NetworkState &N = S.Network;
  HttpChildRecord *Child = ChildOf(S, This);
  // The check on Method also keeps the index into METHOD_NAMES below inside the array.
  if (!Child || !Token || !Token->Event || !Token->Message || !Token->Message->Data.Request ||
      !Token->Message->Data.Request->Url || Token->Message->Data.Request->Method >= HttpMethodMax) {
    return EFI_INVALID_PARAMETER;
  }
  if (!Child->Configured) {
    return EFI_NOT_STARTED;
  }
  const EFI_HTTP_MESSAGE &Message = *Token->Message;
  HttpRequestSeen Seen{Message.Data.Request->Method,
                       NarrowUrl(Message.Data.Request->Url),
                       {},
                       {},
                       Child->Point.UseDefaultAddress != 0,
                       {},
                       S.Now,
                       EFI_SUCCESS};
  std::copy(Child->Point.LocalAddress.Addr, Child->Point.LocalAddress.Addr + 4, Seen.LocalAddress.begin());
  for (UINTN Index = 0; Index < Message.HeaderCount && Message.Headers; ++Index) {
    // A null name or value is recorded as an empty string, since a std::string must not be built
    // from a null pointer.
    Seen.Headers.emplace_back(Message.Headers[Index].FieldName ? Message.Headers[Index].FieldName : "",
                              Message.Headers[Index].FieldValue ? Message.Headers[Index].FieldValue : "");
  }
  if (Message.Body && Message.BodyLength) {
    Seen.Body.assign(static_cast<const char *>(Message.Body), Message.BodyLength);
  }
  // The key is the method name, one space and the URL, and must equal the string given to
  // AnswerHttp character for character.
  const std::string Key = std::string(METHOD_NAMES[Seen.Method]) + " " + Seen.Url;
  // This stands when the table has no route for the key, or a route with an empty list of answers.
  HttpAnswer Answer{404, "not found\n"};
  if (auto It = N.Table.find(Key); It != N.Table.end() && !It->second.Answers.empty()) {
    HttpRoute &Route = It->second;
    // Answers are used in order and the last one repeats: with two of them, successive requests
    // get index 0, 1, 1, 1. This happens before the address is checked, so a request refused with
    // EFI_NO_MAPPING still uses one up.
    Answer = Route.Answers[std::min(Route.Asked++, Route.Answers.size() - 1)];
  }
  // A child on the default address needs the NIC to have one by now; a child with its own address
  // depends only on the test's option.
  if (Child->Point.UseDefaultAddress ? Zero(CurrentAddress(S)) : N.Options.StationAddressRefused) {
    Seen.Answered = EFI_NO_MAPPING;
  } else {
    Seen.Answered = Answer.RequestFails;
  }
  // Stored before the early return, so refused requests appear in HttpRequests too, with the
  // status they got.
  N.Requests.push_back(Seen);
  if (EFI_ERROR(Seen.Answered)) {
    return Seen.Answered;
  }
  // Pending is a copy, so a later AnswerHttp for the same key does not alter an answer already
  // under way. The two resets below make its headers and body start from the beginning.
  Child->Pending = Answer;
  Child->BodyGiven = 0;
  Child->HeadersGiven = false;
  Child->RequestToken = Token;
  // The answer's delay runs from the moment of sending: at time 1000, with SentAfter100ns of 100
  // and Delay100ns of 50, the request goes out at 1100 and the answer is due at 1150.
  Child->SentAt = S.Now + Answer.SentAfter100ns;
  Child->DueAt = Child->SentAt + Answer.Delay100ns;
  // Without a send delay the token completes inside this call. A failing SendStatus then shows
  // only in the token, while the call itself still returns EFI_SUCCESS.
  if (Answer.SentAfter100ns == 0 && !Answer.NeverSent) {
    CompleteSend(S, *Child);
  }
  return EFI_SUCCESS;
}

// Only parks the token; HttpPoll fills and signals it. It may be queued before the request has
// been sent, or before there is one.
EFI_STATUS EFIAPI HttpResponse(EFI_HTTP_PROTOCOL *This, EFI_HTTP_TOKEN *Token) {
  FirmwareState &S = State();
  HttpChildRecord *Child = ChildOf(S, This);
  if (!Child || !Token || !Token->Event || !Token->Message) {
    return EFI_INVALID_PARAMETER;
  }
  if (!Child->Configured) {
    return EFI_NOT_STARTED;
  }
  // A child holds one answer token at a time; the next is accepted once this one has completed or
  // been cancelled.
  if (Child->AnswerToken) {
    return EFI_ACCESS_DENIED;
  }
  Child->AnswerToken = Token;
  return EFI_SUCCESS;
}

// Cancels one token, found by its address. A null token cancels nothing and gets EFI_NOT_FOUND, as
// does a token that has already completed.
EFI_STATUS EFIAPI HttpCancel(EFI_HTTP_PROTOCOL *This, EFI_HTTP_TOKEN *Token) {
  FirmwareState &S = State();
  HttpChildRecord *Child = ChildOf(S, This);
  if (!Child) {
    return EFI_INVALID_PARAMETER;
  }
  if (Token && Token == Child->AnswerToken) {
    // Pending and BodyGiven are kept, so a new token passed to HttpResponse carries on where the
    // answer stood.
    Child->AnswerToken = nullptr;
    SignalToken(S, Token, EFI_ABORTED);
    return EFI_SUCCESS;
  }
  if (Token && Token == Child->RequestToken) {
    Child->RequestToken = nullptr;
    Child->Pending.reset(); // the request never went whole
    SignalToken(S, Token, EFI_ABORTED);
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

// The answer's status line and headers as the driver hands them out: one pool block holding the
// header array and its strings, which the caller frees.
EFI_HTTP_HEADER *HeadersBlock(FirmwareState &S, const std::vector<std::pair<std::string, std::string>> &Headers) {
  // Space for the array, then for every string with its terminator. A single header
  // "Content-Length: 10" needs one EFI_HTTP_HEADER plus 14 + 2 + 2 = 18 bytes of text.
  size_t Bytes = Headers.size() * sizeof(EFI_HTTP_HEADER);
  for (const auto &[Name, Value] : Headers) {
    Bytes += Name.size() + Value.size() + 2;
  }
  // Goes straight to the pool without passing the AllocatePool service, so it neither counts as a
  // call nor meets an injected failure. The block is still tracked and is reported as leaked if
  // the caller does not free it.
  auto *Block = static_cast<EFI_HTTP_HEADER *>(FirmwareAllocate(S, Bytes));
  // The strings begin right behind the last array element, and the name and value pointers lead
  // into this same block, so one FreePool releases everything.
  auto *Text = reinterpret_cast<char *>(Block + Headers.size());
  for (size_t Index = 0; Index < Headers.size(); ++Index) {
    for (const std::string *Part : {&Headers[Index].first, &Headers[Index].second}) {
      std::memcpy(Text, Part->c_str(), Part->size() + 1);
      (Part == &Headers[Index].first ? Block[Index].FieldName : Block[Index].FieldValue) = Text;
      Text += Part->size() + 1;
    }
  }
  return Block;
}

// A late send and the answer are delivered by Poll, as the driver's network stack delivers them;
// no answer comes before its request has gone out.
EFI_STATUS EFIAPI HttpPoll(EFI_HTTP_PROTOCOL *This) {
  FirmwareState &S = State();
  HttpChildRecord *Child = ChildOf(S, This);
  if (!Child) {
    return EFI_INVALID_PARAMETER;
  }
  if (!Child->Configured) {
    return EFI_NOT_STARTED;
  }
  // A failing send discards Pending in CompleteSend, which is why Pending is tested again below
  // before it is used.
  if (Child->RequestToken && !Child->Pending->NeverSent && S.Now >= Child->SentAt) {
    CompleteSend(S, *Child);
  }
  EFI_HTTP_TOKEN *Token = Child->AnswerToken;
  // Having nothing to deliver yet is not an error: the token stays queued and a later poll tries
  // again. A Silent answer never gets past this point.
  if (!Token || !Child->Pending || Child->RequestToken || Child->Pending->Silent || S.Now < Child->DueAt) {
    return EFI_SUCCESS;
  }
  Child->AnswerToken = nullptr;
  const HttpAnswer &Answer = *Child->Pending;
  // Pending is kept, so every further answer token for this request fails the same way.
  if (EFI_ERROR(Answer.ResponseFails)) {
    SignalToken(S, Token, Answer.ResponseFails);
    return EFI_SUCCESS;
  }
  EFI_HTTP_MESSAGE &Message = *Token->Message;
  // Only the first part carries the status and headers; later parts leave those fields of the
  // message as the caller set them.
  if (!Child->HeadersGiven) {
    if (!Message.Data.Response) {
      // HeadersGiven stays false, so the next token can still receive the headers.
      SignalToken(S, Token, EFI_INVALID_PARAMETER);
      return EFI_SUCCESS;
    }
    // The position of the number in HTTP_STATUS_NUMBERS is the enum value, so that table must
    // follow the order of EFI_HTTP_STATUS_CODE. A number it lacks is reported as
    // HTTP_STATUS_UNSUPPORTED_STATUS.
    const auto *Number = std::find(std::begin(HTTP_STATUS_NUMBERS), std::end(HTTP_STATUS_NUMBERS), Answer.Status);
    Message.Data.Response->StatusCode = Number == std::end(HTTP_STATUS_NUMBERS)
                                            ? HTTP_STATUS_UNSUPPORTED_STATUS
                                            : (EFI_HTTP_STATUS_CODE)(Number - std::begin(HTTP_STATUS_NUMBERS));
    auto Headers = Answer.Headers;
    // The length announced is that of the whole body even when BodyClosesAt cuts it short, so a
    // client can notice the missing bytes.
    if (!Answer.NoContentLength) {
      Headers.emplace_back("Content-Length", std::to_string(Answer.Body.size()));
    }
    Message.Headers = HeadersBlock(S, Headers);
    Message.HeaderCount = Headers.size();
    Child->HeadersGiven = true;
  }
  // With a body of 100 bytes and BodyClosesAt of 40, the parts add up to 40 bytes and the token
  // after them gets EFI_CONNECTION_FIN. A limit at or beyond the body's size has no effect.
  const size_t Sendable = std::min(Answer.Body.size(), Answer.BodyClosesAt);
  if (Child->BodyGiven == Sendable && Sendable < Answer.Body.size()) {
    Message.BodyLength = 0;
    SignalToken(S, Token, EFI_CONNECTION_FIN);
    return EFI_SUCCESS;
  }
  // The smallest of buffer, remainder and chunk wins: with 60 of 100 bytes given, a buffer of 64
  // and a BodyChunk of 30, this part holds 30 bytes. A null Body counts as no room.
  size_t Count = std::min<size_t>(Message.Body ? Message.BodyLength : 0, Sendable - Child->BodyGiven);
  if (Answer.BodyChunk) {
    Count = std::min(Count, Answer.BodyChunk);
  }
  std::memcpy(Message.Body, Answer.Body.data() + Child->BodyGiven, Count);
  Child->BodyGiven += Count;
  // BodyLength comes in as the buffer's capacity and goes out as the bytes delivered. It is 0 once
  // a complete body has been handed over.
  Message.BodyLength = Count;
  // As the firmware's driver does: a status of 300 or more completes every part with HTTP_ERROR.
  SignalToken(S, Token, Answer.Status >= 300 ? EFI_HTTP_ERROR : EFI_SUCCESS);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CreateHttpChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *ChildHandle) {
  FirmwareState &S = State();
  if (This != &S.Network.Binding || !ChildHandle) {
    return EFI_INVALID_PARAMETER;
  }
  auto Child = std::make_unique<HttpChildRecord>();
  // The entries follow the member order of EFI_HTTP_PROTOCOL, where Cancel comes before Response.
  Child->Proto = {HttpGetModeData, HttpConfigure, HttpRequest, HttpCancel, HttpResponse, HttpPoll};
  // A handle passed in gets the protocol added to it; a null one is replaced by a new handle.
  Child->Handle = *ChildHandle ? *ChildHandle : CreateHandle(S);
  S.Owner->InstallProtocol(Child->Handle, EFI_HTTP_PROTOCOL_GUID, &Child->Proto);
  *ChildHandle = Child->Handle;
  // Moving the pointer leaves the record where it is, so the address of Proto installed above
  // stays valid as the list grows.
  S.Network.Children.push_back(std::move(Child));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DestroyHttpChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle) {
  FirmwareState &S = State();
  if (This != &S.Network.Binding) {
    return EFI_INVALID_PARAMETER;
  }
  for (auto &Child : S.Network.Children) {
    if (Child->Handle == ChildHandle && !Child->Destroyed) {
      ForgetTokens(S, *Child);
      // The record is marked, not removed: ChildOf still has to recognise the old pointer, and the
      // end-of-run check reads this flag. Destroying the same child twice therefore ends in
      // EFI_INVALID_PARAMETER.
      Child->Destroyed = true;
      S.Owner->UninstallProtocol(Child->Handle, EFI_HTTP_PROTOCOL_GUID);
      return EFI_SUCCESS;
    }
  }
  return EFI_INVALID_PARAMETER;
}

EFI_STATUS SetConfig2(FirmwareState &S, EFI_IP4_CONFIG2_DATA_TYPE Type, UINTN Size, VOID *Data, std::string &What);

// Carries out the change through SetConfig2 and logs it with its time and result. Refused changes
// are logged as well, except those with a wrong This or null Data.
EFI_STATUS EFIAPI Config2SetData(EFI_IP4_CONFIG2_PROTOCOL *This, EFI_IP4_CONFIG2_DATA_TYPE Type, UINTN Size,
                                 VOID *Data) {
  FirmwareState &S = State();
  NetworkState &N = S.Network;
  if (This != &N.Config || !Data) {
    return EFI_INVALID_PARAMETER;
  }
  // This text remains in the log when SetConfig2 gives up before it has read the data, for an
  // unsupported type or a wrong size.
  std::string What = "type " + std::to_string(Type);
  const EFI_STATUS Status = SetConfig2(S, Type, Size, Data, What);
  N.ConfigSets.push_back({What, S.Now, Status});
  return Status;
}

// What a SetData call does, and what it was, in What.
EFI_STATUS SetConfig2(FirmwareState &S, EFI_IP4_CONFIG2_DATA_TYPE Type, UINTN Size, VOID *Data, std::string &What) {
  NetworkState &N = S.Network;
  if (Type == Ip4Config2DataTypePolicy) {
    if (Size != sizeof(EFI_IP4_CONFIG2_POLICY)) {
      return EFI_BAD_BUFFER_SIZE;
    }
    const auto Policy = *static_cast<const EFI_IP4_CONFIG2_POLICY *>(Data);
    // Named before the range check, so a rejected value still appears in the log, as "policy ?".
    What = Policy == Ip4Config2PolicyStatic ? "policy static"
           : Policy == Ip4Config2PolicyDhcp ? "policy dhcp"
                                            : "policy ?";
    if (Policy >= Ip4Config2PolicyMax) {
      return EFI_INVALID_PARAMETER;
    }
    // Setting the policy already in force changes nothing: the address stays and a DHCP delay
    // already running is not restarted. A real change drops the address and both pending delays.
    if (Policy != N.Policy) {
      N.Policy = Policy;
      N.Address = {};
      N.DhcpAt.reset();
      N.ManualAt.reset();
      if (Policy == Ip4Config2PolicyDhcp) {
        N.DhcpAt = S.Now + N.Options.Dhcp100ns;
      }
    }
    return EFI_SUCCESS;
  }
  if (Type == Ip4Config2DataTypeManualAddress) {
    if (Size != sizeof(EFI_IP4_CONFIG2_MANUAL_ADDRESS)) {
      return EFI_BAD_BUFFER_SIZE;
    }
    const auto *Manual = static_cast<const EFI_IP4_CONFIG2_MANUAL_ADDRESS *>(Data);
    What = "manual " + Dotted(Manual->Address.Addr) + "/" + Dotted(Manual->SubnetMask.Addr);
    // A manual address is taken only under the static policy, so the policy has to be set first.
    if (N.Policy != Ip4Config2PolicyStatic) {
      return EFI_WRITE_PROTECTED;
    }
    if (EFI_ERROR(N.Options.ManualAddressAnswer)) {
      return N.Options.ManualAddressAnswer;
    }
    std::copy(Manual->Address.Addr, Manual->Address.Addr + 4, N.Manual.begin());
    std::copy(Manual->SubnetMask.Addr, Manual->SubnetMask.Addr + 4, N.ManualMask.begin());
    N.ManualAt = S.Now + N.Options.Manual100ns;
    // With Manual100ns of 0 the address applies within this very call, which returns EFI_SUCCESS.
    // From no address and with a delay of 500 the result is EFI_NOT_READY, and the address appears
    // once the clock has moved on by 500.
    return Zero(CurrentAddress(S)) ? EFI_NOT_READY : EFI_SUCCESS;
  }
  if (Type == Ip4Config2DataTypeGateway) {
    // The data is a list of whole addresses: 8 bytes pass as two gateways, 6 bytes are refused.
    // Only the first is named in the log.
    if (Size == 0 || Size % sizeof(EFI_IPv4_ADDRESS) != 0) {
      return EFI_BAD_BUFFER_SIZE;
    }
    const auto *Gateway = static_cast<const EFI_IPv4_ADDRESS *>(Data);
    What = "gateway " + Dotted(Gateway->Addr);
    if (N.Policy != Ip4Config2PolicyStatic) {
      return EFI_WRITE_PROTECTED;
    }
    if (EFI_ERROR(N.Options.GatewayAnswer)) {
      return N.Options.GatewayAnswer;
    }
    // The gateway is not stored anywhere; it can be seen only in the log of SetData calls.
    return EFI_SUCCESS;
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI Config2GetData(EFI_IP4_CONFIG2_PROTOCOL *This, EFI_IP4_CONFIG2_DATA_TYPE Type, UINTN *Size,
                                 VOID *Data) {
  FirmwareState &S = State();
  NetworkState &N = S.Network;
  if (This != &N.Config || !Size) {
    return EFI_INVALID_PARAMETER;
  }
  if (Type == Ip4Config2DataTypePolicy) {
    // A null or short buffer gets the size needed, so a caller can ask once for the size and again
    // for the data.
    if (*Size < sizeof(EFI_IP4_CONFIG2_POLICY) || !Data) {
      *Size = sizeof(EFI_IP4_CONFIG2_POLICY);
      return EFI_BUFFER_TOO_SMALL;
    }
    *static_cast<EFI_IP4_CONFIG2_POLICY *>(Data) = N.Policy;
    return EFI_SUCCESS;
  }
  if (Type != Ip4Config2DataTypeInterfaceInfo) {
    return EFI_UNSUPPORTED;
  }
  // One route, after the record, as the firmware gives it.
  const UINTN Needed = sizeof(EFI_IP4_CONFIG2_INTERFACE_INFO) + sizeof(EFI_IP4_ROUTE_TABLE);
  if (*Size < Needed || !Data) {
    *Size = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  auto *Info = static_cast<EFI_IP4_CONFIG2_INTERFACE_INFO *>(Data);
  // Clears the route entry along with the record, so the single route is all zeros.
  std::memset(Info, 0, Needed);
  const std::array<UINT8, 4> Address = CurrentAddress(S);
  std::copy(Address.begin(), Address.end(), Info->StationAddress.Addr);
  // N.Mask can still hold the mask of an earlier address, since a policy change clears only the
  // address; it is reported only together with an address.
  if (!Zero(Address)) {
    std::copy(N.Mask.begin(), N.Mask.end(), Info->SubnetMask.Addr);
  }
  Info->RouteTableSize = 1;
  // Points into the caller's own buffer, right behind the record, so it is valid only as long as
  // that buffer.
  Info->RouteTable = reinterpret_cast<EFI_IP4_ROUTE_TABLE *>(Info + 1);
  *Size = Needed;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Config2Notify(EFI_IP4_CONFIG2_PROTOCOL *, EFI_IP4_CONFIG2_DATA_TYPE, EFI_EVENT) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI PxeMtftp(EFI_PXE_BASE_CODE_PROTOCOL *This, EFI_PXE_BASE_CODE_TFTP_OPCODE Operation, VOID *Buffer,
                           BOOLEAN, UINT64 *BufferSize, UINTN *, EFI_IP_ADDRESS *ServerIp, UINT8 *Filename,
                           EFI_PXE_BASE_CODE_MTFTP_INFO *, BOOLEAN DontUseBuffer) {
  FirmwareState &S = State();
  NetworkState &N = S.Network;
  if (This != &N.Pxe || !BufferSize || !ServerIp || !Filename || (!Buffer && !DontUseBuffer)) {
    return EFI_INVALID_PARAMETER;
  }
  if (Operation != EFI_PXE_BASE_CODE_TFTP_READ_FILE) {
    return EFI_UNSUPPORTED;
  }
  const std::string Name(reinterpret_cast<const char *>(Filename));
  // Logged before the server and the file are looked up, so TftpReads also lists reads that
  // failed.
  N.TftpReads.push_back(Name);
  // Clears what an earlier failed read left behind, so the flag describes this call alone.
  N.Mode.TftpErrorReceived = FALSE;
  // Any server other than the configured boot server behaves like a host that does not reply.
  if (!std::equal(N.Options.BootServer.begin(), N.Options.BootServer.end(), ServerIp->v4.Addr)) {
    return EFI_TIMEOUT; // no TFTP server there
  }
  auto It = N.Options.TftpFiles.find(Name);
  if (It == N.Options.TftpFiles.end()) {
    N.Mode.TftpErrorReceived = TRUE;
    N.Mode.TftpError.ErrorCode = 1;
    std::strcpy(N.Mode.TftpError.ErrorString, "File not found");
    return EFI_TFTP_ERROR;
  }
  if (*BufferSize < It->second.size()) {
    *BufferSize = It->second.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(Buffer, It->second.data(), It->second.size());
  *BufferSize = It->second.size();
  return EFI_SUCCESS;
}

// Used by AddNic for a NIC connected from the start and by ConnectNic for one connected later; the
// Connected flag keeps the protocols from being installed twice.
void InstallDrivers(FirmwareState &S) {
  NetworkState &N = S.Network;
  S.Owner->InstallProtocol(N.Nic, EFI_HTTP_SERVICE_BINDING_PROTOCOL_GUID, &N.Binding);
  S.Owner->InstallProtocol(N.Nic, EFI_IP4_CONFIG2_PROTOCOL_GUID, &N.Config);
  N.Connected = true;
}

// An IPv4 node as a network boot writes it: the later layout, with gateway and mask.
void AppendIpv4Node(std::vector<UINT8> &Path, const NicOptions &Options, bool WithAddress) {
  // Zeroed, so without an address the node still has its full length but holds only zeros.
  IPv4_DEVICE_PATH_WITH_MASK Node{};
  if (WithAddress) {
    std::copy(Options.Station.begin(), Options.Station.end(), Node.First.LocalIpAddress);
    std::copy(Options.Mask.begin(), Options.Mask.end(), Node.SubnetMask);
  }
  // Skips the node's header, because AppendNode is given the type and subtype separately and
  // expects only what follows them.
  const auto *Data = reinterpret_cast<const UINT8 *>(&Node) + sizeof(EFI_DEVICE_PATH_PROTOCOL);
  AppendNode(Path, MESSAGING_DEVICE_PATH, MSG_IPv4_DP, Data, sizeof Node - sizeof(EFI_DEVICE_PATH_PROTOCOL));
}

} // namespace

// Field names are compared without regard to case and the first match wins. A header that is
// absent gives nullopt, which differs from one sent with an empty value.
std::optional<std::string> HttpRequestSeen::Header(const std::string &Name) const {
  const std::string Wanted = LowerAscii8(Name);
  for (const auto &[Field, Value] : Headers) {
    if (LowerAscii8(Field) == Wanted) {
      return Value;
    }
  }
  return std::nullopt;
}

bool ConnectNic(FirmwareState &S, EFI_HANDLE Controller) {
  NetworkState &N = S.Network;
  // Counted before the handle is checked, so attempts on other controllers are included.
  ++N.ConnectCalls;
  if (!N.Nic || Controller != N.Nic) {
    return false;
  }
  if (!N.Connected) {
    InstallDrivers(S);
  }
  return true;
}

// Returns the handle the program was booted from: the NIC itself without a network boot, otherwise
// a separate boot handle whose path extends the NIC's.
EFI_HANDLE Firmware::AddNic(const NicOptions &Options) {
  FirmwareState &S = *P;
  NetworkState &N = S.Network;
  if (N.Nic) {
    Fatal("AddNic: the simulated board has one NIC");
  }
  N.Options = Options;
  N.Binding = {CreateHttpChild, DestroyHttpChild};
  // Config2Notify fills both the register and the unregister slot, so each answers
  // EFI_UNSUPPORTED.
  N.Config = {Config2SetData, Config2GetData, Config2Notify, Config2Notify};
  N.Nic = CreateHandle(S);
  // The function number comes first in a PCI node, then the device: device 2, function 0.
  const UINT8 Pci[] = {0x00, 0x02};
  const UINT8 AcpiRoot[] = {0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0}; // PNP0A03, UID 0
  AppendNode(N.NicPath, ACPI_DEVICE_PATH, ACPI_DP, AcpiRoot, sizeof AcpiRoot);
  AppendNode(N.NicPath, HARDWARE_DEVICE_PATH, HW_PCI_DP, Pci, sizeof Pci);
  // The address field of a MAC node is 32 bytes, padded with zeros, and the interface type follows
  // as the 33rd byte.
  UINT8 Mac[33] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
  Mac[32] = 1; // Ethernet
  if (Options.MacNode) {
    AppendNode(N.NicPath, MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, Mac, sizeof Mac);
  }
  // Copied before the end node is added, so that the boot path can go on with its IPv4 and URI
  // nodes.
  N.BootPath = N.NicPath;
  AppendEndNode(N.NicPath);
  // The path is complete before its storage is handed out; appending to NicPath afterwards could
  // move it.
  InstallProtocol(N.Nic, EFI_DEVICE_PATH_PROTOCOL_GUID, N.NicPath.data());
  if (Options.Connected) {
    InstallDrivers(S);
  }
  if (Options.BootedBy == NetworkBoot::None) {
    N.BootPath.clear();
    return N.Nic;
  }
  const bool Http = Options.BootedBy == NetworkBoot::Http;
  // Only an HTTP boot can put the address into the node; for PXE the node is all zeros and the
  // address is found in the PXE mode data.
  AppendIpv4Node(N.BootPath, Options, Http && Options.Ipv4NodeHasAddress);
  if (Http) {
    // The URI node holds the text without a terminator; its length comes from the node.
    AppendNode(N.BootPath, MESSAGING_DEVICE_PATH, MSG_URI_DP, Options.ImageUrl.data(), Options.ImageUrl.size());
  }
  AppendEndNode(N.BootPath);
  N.Boot = CreateHandle(S);
  InstallProtocol(N.Boot, EFI_DEVICE_PATH_PROTOCOL_GUID, N.BootPath.data());
  if (!Http && Options.PxeBaseCode) {
    // A reference to the shared state, since PxeMtftp later reports TFTP errors through the same
    // Mode.
    EFI_PXE_BASE_CODE_MODE &Mode = N.Mode;
    Mode.Started = TRUE;
    Mode.DhcpAckReceived = TRUE;
    std::copy(Options.Station.begin(), Options.Station.end(), Mode.StationIp.v4.Addr);
    std::copy(Options.Mask.begin(), Options.Mask.end(), Mode.SubnetMask.v4.Addr);
    EFI_PXE_BASE_CODE_DHCPV4_PACKET &Ack = Mode.DhcpAck.Dhcpv4;
    Ack.BootpOpcode = 2;
    std::copy(Options.Station.begin(), Options.Station.end(), Ack.BootpYiAddr);
    std::copy(Options.BootServer.begin(), Options.BootServer.end(), Ack.BootpSiAddr);
    // At most one byte less than the field is copied, which keeps its last byte for the
    // terminator: of a name of 200 bytes, 127 go into the field of 128.
    std::memcpy(Ack.BootpBootFile, Options.BootFile.data(),
                std::min(Options.BootFile.size(), sizeof Ack.BootpBootFile - 1));
    N.Pxe = {};
    N.Pxe.Revision = 0x00010000;
    N.Pxe.Mtftp = PxeMtftp;
    N.Pxe.Mode = &Mode;
    InstallProtocol(N.Boot, EFI_PXE_BASE_CODE_PROTOCOL_GUID, &N.Pxe);
  }
  return N.Boot;
}

EFI_HANDLE Firmware::NicHandle() const { return P->Network.Nic; }
// Puts the address configuration back to static with no address and nothing pending, under new
// options. Installed protocols, HTTP children, answers and logs are left alone, so Connected,
// MacNode and BootedBy in the new options have no effect here.
void Firmware::RestartNic(const NicOptions &Options) {
  NetworkState &N = P->Network;
  N.Options = Options;
  N.Policy = Ip4Config2PolicyStatic;
  N.Address = N.Mask = {};
  N.DhcpAt.reset();
  N.ManualAt.reset();
}
void Firmware::AnswerHttp(const std::string &MethodAndUrl, const std::vector<HttpAnswer> &Answers) {
  // Replaces the whole route, including its count of requests, so the next request for this key
  // starts again with the first answer.
  P->Network.Table[MethodAndUrl] = HttpRoute{Answers};
}
// Refers to the live log, so later requests show up in it; an element reference taken from it may
// dangle once the log grows.
const std::vector<HttpRequestSeen> &Firmware::HttpRequests() const { return P->Network.Requests; }
size_t Firmware::HttpChildren() const {
  return (size_t)std::count_if(P->Network.Children.begin(), P->Network.Children.end(),
                               [](const auto &Child) { return !Child->Destroyed; });
}
// More than a getter: a DHCP or manual address that has come due is applied by this call.
std::array<UINT8, 4> Firmware::NicAddress() const { return CurrentAddress(*P); }
EFI_IP4_CONFIG2_POLICY Firmware::NicPolicy() const { return P->Network.Policy; }
const std::vector<Ip4ConfigSet> &Firmware::Ip4ConfigSets() const { return P->Network.ConfigSets; }
size_t Firmware::ConnectCalls() const { return P->Network.ConnectCalls; }
std::vector<std::string> Firmware::TftpReads() const { return P->Network.TftpReads; }

} // namespace sim
