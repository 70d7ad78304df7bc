// Network interfaces of the firmware: addresses, service binding, HTTP, IPv4 configuration and the PXE base code.
//
// Natural alignment throughout (x86-64, AArch64 and RISC-V 64 lay these records out alike); the
// device path nodes, which have none, are in DevicePathNodes.h and below.
#pragma once

#include "efi/DevicePathNodes.h"

// ---- Addresses -----------------------------------------------------------------------------

struct EFI_IPv4_ADDRESS {
  UINT8 Addr[4];
};
// An alignment of 1 lets an address start at any byte: LocalAddress sits at offset 1 of
// EFI_HTTPv4_ACCESS_POINT. A UINT32 in its place would move to offset 4 and shift what follows.
static_assert(sizeof(EFI_IPv4_ADDRESS) == 4 && alignof(EFI_IPv4_ADDRESS) == 1);

struct EFI_IPv6_ADDRESS {
  UINT8 Addr[16];
};
static_assert(sizeof(EFI_IPv6_ADDRESS) == 16 && alignof(EFI_IPv6_ADDRESS) == 1);

// Either kind of address, 32-bit aligned.
union EFI_IP_ADDRESS {
  // This member gives the union its alignment of 4; the two byte arrays alone would leave it at 1.
  // An IPv4 address fills only the first 4 of the 16 bytes, so clear the rest before comparing
  // whole unions.
  UINT32 Addr[4];
  EFI_IPv4_ADDRESS v4;
  EFI_IPv6_ADDRESS v6;
};
static_assert(sizeof(EFI_IP_ADDRESS) == 16 && alignof(EFI_IP_ADDRESS) == 4);

// Room for the longest hardware address, not the length of a given one. An Ethernet address uses
// the first 6 bytes; EFI_IP4_CONFIG2_INTERFACE_INFO gives the length in HwAddressSize.
struct EFI_MAC_ADDRESS {
  UINT8 Addr[32];
};
static_assert(sizeof(EFI_MAC_ADDRESS) == 32);

// ---- Device path nodes of a network boot ---------------------------------------------------

constexpr UINT8 MSG_URI_DP = 0x18;

#pragma pack(push, 1)

// The IPv4 node as network boots write it: the first layout (IPv4_DEVICE_PATH) with the
// gateway and the subnet mask after it.
struct IPv4_DEVICE_PATH_WITH_MASK {
  // First takes 19 bytes and the two addresses 8 more. Check that the node's Length is at least 27
  // before reading them: in a node of 19 bytes those offsets already belong to the next node.
  IPv4_DEVICE_PATH First;
  UINT8 GatewayIpAddress[4];
  UINT8 SubnetMask[4];
};
static_assert(sizeof(IPv4_DEVICE_PATH_WITH_MASK) == 27 &&
              offsetof(IPv4_DEVICE_PATH_WITH_MASK, GatewayIpAddress) == 19 &&
              offsetof(IPv4_DEVICE_PATH_WITH_MASK, SubnetMask) == 23);

struct URI_DEVICE_PATH {
  // The URI's length is the node's Length less these 4 bytes: a Length of 30 leaves 26 characters,
  // a Length of 4 an empty URI. Without a terminator, a string function would run on into the next
  // node.
  EFI_DEVICE_PATH_PROTOCOL Header;
  // The URI (CHAR8, not terminated) follows, up to the node's Length.
};
static_assert(sizeof(URI_DEVICE_PATH) == 4);

#pragma pack(pop)

// ---- Service binding -----------------------------------------------------------------------

struct EFI_SERVICE_BINDING_PROTOCOL {
  // ChildHandle is read as well as written: set it to NULL to get a new handle, since another
  // value is taken as an existing handle to install the child's protocol on.
  EFI_STATUS(EFIAPI *CreateChild)(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *ChildHandle);
  // Give the child back to the same service binding instance that created it.
  EFI_STATUS(EFIAPI *DestroyChild)(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle);
};
static_assert(sizeof(EFI_SERVICE_BINDING_PROTOCOL) == 16 && offsetof(EFI_SERVICE_BINDING_PROTOCOL, DestroyChild) == 8);

// ---- HTTP ----------------------------------------------------------------------------------

constexpr EFI_GUID EFI_HTTP_SERVICE_BINDING_PROTOCOL_GUID = {
    0xBDC8E6AF, 0xD9BC, 0x4379, {0xA7, 0x2A, 0xE0, 0xC4, 0xE7, 0x5D, 0xAE, 0x1C}};
// Opened on the child handle that CreateChild returns; the service binding GUID above is the one
// to look for on the network controller's handle.
constexpr EFI_GUID EFI_HTTP_PROTOCOL_GUID = {
    0x7A59B29B, 0x910B, 0x4171, {0x82, 0x42, 0xA8, 0x5A, 0x0D, 0xF2, 0x5B, 0x5B}};

enum EFI_HTTP_VERSION : UINT32 { HttpVersion10, HttpVersion11, HttpVersionUnsupported };

enum EFI_HTTP_METHOD : UINT32 {
  HttpMethodGet,
  HttpMethodPost,
  HttpMethodPatch,
  HttpMethodOptions,
  HttpMethodConnect,
  HttpMethodHead,
  HttpMethodPut,
  HttpMethodDelete,
  HttpMethodTrace,
  HttpMethodMax
};

// The answer's status as the driver reports it: an index, not the number on the wire.
enum EFI_HTTP_STATUS_CODE : UINT32 {
  // Stands for a status the driver has no index for. It maps to 0 in HTTP_STATUS_NUMBERS, which is
  // no HTTP status, so a caller can tell it from an answer.
  HTTP_STATUS_UNSUPPORTED_STATUS = 0,
  HTTP_STATUS_100_CONTINUE,
  HTTP_STATUS_101_SWITCHING_PROTOCOLS,
  HTTP_STATUS_200_OK,
  HTTP_STATUS_201_CREATED,
  HTTP_STATUS_202_ACCEPTED,
  HTTP_STATUS_203_NON_AUTHORITATIVE_INFORMATION,
  HTTP_STATUS_204_NO_CONTENT,
  HTTP_STATUS_205_RESET_CONTENT,
  HTTP_STATUS_206_PARTIAL_CONTENT,
  HTTP_STATUS_300_MULTIPLE_CHOICES,
  HTTP_STATUS_301_MOVED_PERMANENTLY,
  HTTP_STATUS_302_FOUND,
  HTTP_STATUS_303_SEE_OTHER,
  HTTP_STATUS_304_NOT_MODIFIED,
  HTTP_STATUS_305_USE_PROXY,
  HTTP_STATUS_307_TEMPORARY_REDIRECT,
  HTTP_STATUS_400_BAD_REQUEST,
  HTTP_STATUS_401_UNAUTHORIZED,
  HTTP_STATUS_402_PAYMENT_REQUIRED,
  HTTP_STATUS_403_FORBIDDEN,
  HTTP_STATUS_404_NOT_FOUND,
  HTTP_STATUS_405_METHOD_NOT_ALLOWED,
  HTTP_STATUS_406_NOT_ACCEPTABLE,
  HTTP_STATUS_407_PROXY_AUTHENTICATION_REQUIRED,
  HTTP_STATUS_408_REQUEST_TIME_OUT,
  HTTP_STATUS_409_CONFLICT,
  HTTP_STATUS_410_GONE,
  HTTP_STATUS_411_LENGTH_REQUIRED,
  HTTP_STATUS_412_PRECONDITION_FAILED,
  HTTP_STATUS_413_REQUEST_ENTITY_TOO_LARGE,
  HTTP_STATUS_414_REQUEST_URI_TOO_LARGE,
  HTTP_STATUS_415_UNSUPPORTED_MEDIA_TYPE,
  HTTP_STATUS_416_REQUESTED_RANGE_NOT_SATISFIED,
  HTTP_STATUS_417_EXPECTATION_FAILED,
  HTTP_STATUS_500_INTERNAL_SERVER_ERROR,
  HTTP_STATUS_501_NOT_IMPLEMENTED,
  HTTP_STATUS_502_BAD_GATEWAY,
  HTTP_STATUS_503_SERVICE_UNAVAILABLE,
  HTTP_STATUS_504_GATEWAY_TIME_OUT,
  HTTP_STATUS_505_HTTP_VERSION_NOT_SUPPORTED,
  // Comes last, after 505, so that the older statuses keep their indices. The enumerators are
  // therefore not in numeric order: a range test for redirects on the index (10 to 16) misses 41.
  // Translate through HTTP_STATUS_NUMBERS first, then compare with 300 to 399.
  HTTP_STATUS_308_PERMANENT_REDIRECT
};
static_assert(HTTP_STATUS_201_CREATED == 4 && HTTP_STATUS_400_BAD_REQUEST == 17 &&
              HTTP_STATUS_413_REQUEST_ENTITY_TOO_LARGE == 30 && HTTP_STATUS_503_SERVICE_UNAVAILABLE == 38 &&
              HTTP_STATUS_308_PERMANENT_REDIRECT == 41);

// The number on the wire of each status the driver reports, indexed by EFI_HTTP_STATUS_CODE.
constexpr UINT16 HTTP_STATUS_NUMBERS[] = {0,   100, 101, 200, 201, 202, 203, 204, 205, 206, 300, 301, 302, 303,
                                          304, 305, 307, 400, 401, 402, 403, 404, 405, 406, 407, 408, 409, 410,
                                          411, 412, 413, 414, 415, 416, 417, 500, 501, 502, 503, 504, 505, 308};
// Ties the table's length to the last enumerator: indices 0 to 41 need 42 entries. It counts
// entries but doesn't check their order, so a new status must go in the same place in both lists.
// An index taken from a driver still needs a bounds check before the lookup.
static_assert(sizeof HTTP_STATUS_NUMBERS / sizeof HTTP_STATUS_NUMBERS[0] == HTTP_STATUS_308_PERMANENT_REDIRECT + 1);

// With UseDefaultAddress set, the driver uses the interface's configured address and ignores
// LocalAddress and LocalSubnet. The byte addresses follow the BOOLEAN directly and end at offset
// 9; one byte of padding then brings LocalPort to 10.
struct EFI_HTTPv4_ACCESS_POINT {
  BOOLEAN UseDefaultAddress;
  EFI_IPv4_ADDRESS LocalAddress;
  // A subnet mask, not a network address.
  EFI_IPv4_ADDRESS LocalSubnet;
  // Zero lets the driver choose the local port.
  UINT16 LocalPort;
};
static_assert(sizeof(EFI_HTTPv4_ACCESS_POINT) == 12 && offsetof(EFI_HTTPv4_ACCESS_POINT, LocalAddress) == 1 &&
              offsetof(EFI_HTTPv4_ACCESS_POINT, LocalSubnet) == 5 &&
              offsetof(EFI_HTTPv4_ACCESS_POINT, LocalPort) == 10);

struct EFI_HTTPv6_ACCESS_POINT {
  EFI_IPv6_ADDRESS LocalAddress;
  UINT16 LocalPort;
};
static_assert(sizeof(EFI_HTTPv6_ACCESS_POINT) == 18 && offsetof(EFI_HTTPv6_ACCESS_POINT, LocalPort) == 16);

// LocalAddressIsIPv6 says which pointer of AccessPoint is valid. The two share storage, so a wrong
// flag makes the driver read an 18-byte IPv6 record where a 12-byte IPv4 one lies. The access
// point is held by pointer and must exist when Configure is called.
struct EFI_HTTP_CONFIG_DATA {
  EFI_HTTP_VERSION HttpVersion;
  UINT32 TimeOutMillisec;
  BOOLEAN LocalAddressIsIPv6;
  union {
    EFI_HTTPv4_ACCESS_POINT *IPv4Node;
    EFI_HTTPv6_ACCESS_POINT *IPv6Node;
  } AccessPoint;
};
static_assert(sizeof(EFI_HTTP_CONFIG_DATA) == 24 && offsetof(EFI_HTTP_CONFIG_DATA, TimeOutMillisec) == 4 &&
              offsetof(EFI_HTTP_CONFIG_DATA, LocalAddressIsIPv6) == 8 &&
              offsetof(EFI_HTTP_CONFIG_DATA, AccessPoint) == 16);

struct EFI_HTTP_REQUEST_DATA {
  EFI_HTTP_METHOD Method;
  // The URL is CHAR16, while header names and values are CHAR8; text taken from a URI device path
  // node has to be widened first.
  CHAR16 *Url;
};
static_assert(sizeof(EFI_HTTP_REQUEST_DATA) == 16 && offsetof(EFI_HTTP_REQUEST_DATA, Url) == 8);

struct EFI_HTTP_RESPONSE_DATA {
  EFI_HTTP_STATUS_CODE StatusCode;
};
static_assert(sizeof(EFI_HTTP_RESPONSE_DATA) == 4);

// Both strings are NUL-terminated. The name stands without its colon.
struct EFI_HTTP_HEADER {
  CHAR8 *FieldName;
  CHAR8 *FieldValue;
};
static_assert(sizeof(EFI_HTTP_HEADER) == 16 && offsetof(EFI_HTTP_HEADER, FieldValue) == 8);

// Serves both directions: Request reads Data.Request, Response fills what Data.Response points to.
// To fetch more of a body after the first Response, pass a null Data.Response with no headers and
// only a body buffer.
struct EFI_HTTP_MESSAGE {
  union {
    EFI_HTTP_REQUEST_DATA *Request;
    EFI_HTTP_RESPONSE_DATA *Response;
  } Data;
  UINTN HeaderCount;
  // For a request the caller supplies the array. For a response the driver allocates the array and
  // its strings, and the caller frees them.
  EFI_HTTP_HEADER *Headers;
  // In bytes. For a response it holds the size of Body on entry and the bytes received on
  // completion, so set it again before each further Response: after a short piece it would
  // otherwise describe a smaller buffer than there is.
  UINTN BodyLength;
  VOID *Body;
};
static_assert(sizeof(EFI_HTTP_MESSAGE) == 40 && offsetof(EFI_HTTP_MESSAGE, HeaderCount) == 8 &&
              offsetof(EFI_HTTP_MESSAGE, Headers) == 16 && offsetof(EFI_HTTP_MESSAGE, BodyLength) == 24 &&
              offsetof(EFI_HTTP_MESSAGE, Body) == 32);

// One pending operation. A success returned by Request or Response means only that the token was
// queued; the outcome is in Status once Event is signalled. Until then the token, its message and
// the buffers must stay in place, because the driver still writes to them.
struct EFI_HTTP_TOKEN {
  EFI_EVENT Event;
  EFI_STATUS Status;
  EFI_HTTP_MESSAGE *Message;
};
static_assert(sizeof(EFI_HTTP_TOKEN) == 24 && offsetof(EFI_HTTP_TOKEN, Status) == 8 &&
              offsetof(EFI_HTTP_TOKEN, Message) == 16);

// Configure comes first, then Request, then Response until the body is complete. Each of the two
// transfers takes its own token and finishes through that token's event.
struct EFI_HTTP_PROTOCOL {
  EFI_STATUS(EFIAPI *GetModeData)(EFI_HTTP_PROTOCOL *This, EFI_HTTP_CONFIG_DATA *HttpConfigData);
  // A null HttpConfigData resets the instance and drops its pending tokens.
  EFI_STATUS(EFIAPI *Configure)(EFI_HTTP_PROTOCOL *This, EFI_HTTP_CONFIG_DATA *HttpConfigData);
  EFI_STATUS(EFIAPI *Request)(EFI_HTTP_PROTOCOL *This, EFI_HTTP_TOKEN *Token);
  // A null Token cancels all pending tokens of this instance.
  EFI_STATUS(EFIAPI *Cancel)(EFI_HTTP_PROTOCOL *This, EFI_HTTP_TOKEN *Token);
  EFI_STATUS(EFIAPI *Response)(EFI_HTTP_PROTOCOL *This, EFI_HTTP_TOKEN *Token);
  // Lets the driver process packets at once. A loop that waits for a token calls it on each turn,
  // so that progress doesn't depend on the driver's timer alone.
  EFI_STATUS(EFIAPI *Poll)(EFI_HTTP_PROTOCOL *This);
};
static_assert(sizeof(EFI_HTTP_PROTOCOL) == 48 && offsetof(EFI_HTTP_PROTOCOL, Configure) == 8 &&
              offsetof(EFI_HTTP_PROTOCOL, Request) == 16 && offsetof(EFI_HTTP_PROTOCOL, Cancel) == 24 &&
              offsetof(EFI_HTTP_PROTOCOL, Response) == 32 && offsetof(EFI_HTTP_PROTOCOL, Poll) == 40);

// ---- IPv4 configuration --------------------------------------------------------------------

constexpr EFI_GUID EFI_IP4_CONFIG2_PROTOCOL_GUID = {
    0x5B446ED1, 0xE30B, 0x4FAA, {0x87, 0x1A, 0x36, 0x54, 0xEC, 0xA3, 0x60, 0x80}};

// Selects what SetData and GetData carry, and so the type behind their VOID pointer. Interface
// information can only be read. Gateway and DNS server data are plain arrays of EFI_IPv4_ADDRESS,
// counted through the data size: two servers make 8 bytes.
enum EFI_IP4_CONFIG2_DATA_TYPE : UINT32 {
  Ip4Config2DataTypeInterfaceInfo,
  Ip4Config2DataTypePolicy,
  Ip4Config2DataTypeManualAddress,
  Ip4Config2DataTypeGateway,
  Ip4Config2DataTypeDnsServer,
  Ip4Config2DataTypeMaximum
};

// Set the static policy before writing an address, a gateway or DNS servers; under DHCP those
// writes are refused, as the values come from the lease.
enum EFI_IP4_CONFIG2_POLICY : UINT32 { Ip4Config2PolicyStatic, Ip4Config2PolicyDhcp, Ip4Config2PolicyMax };
static_assert(sizeof(EFI_IP4_CONFIG2_POLICY) == 4);

struct EFI_IP4_CONFIG2_MANUAL_ADDRESS {
  EFI_IPv4_ADDRESS Address;
  EFI_IPv4_ADDRESS SubnetMask;
};
static_assert(sizeof(EFI_IP4_CONFIG2_MANUAL_ADDRESS) == 8 && offsetof(EFI_IP4_CONFIG2_MANUAL_ADDRESS, SubnetMask) == 4);

// One route: the destination's subnet, its mask and the gateway that leads there.
struct EFI_IP4_ROUTE_TABLE {
  EFI_IPv4_ADDRESS SubnetAddress;
  EFI_IPv4_ADDRESS SubnetMask;
  EFI_IPv4_ADDRESS GatewayAddress;
};
static_assert(sizeof(EFI_IP4_ROUTE_TABLE) == 12);

struct EFI_IP4_CONFIG2_INTERFACE_INFO {
  CHAR16 Name[32];
  // One byte before a UINT32: three bytes of padding follow, which put HwAddressSize at 68.
  UINT8 IfType;
  // The number of valid bytes in HwAddress; the array always takes 32.
  UINT32 HwAddressSize;
  EFI_MAC_ADDRESS HwAddress;
  EFI_IPv4_ADDRESS StationAddress;
  EFI_IPv4_ADDRESS SubnetMask;
  // Can be zero, so check it before following RouteTable.
  UINT32 RouteTableSize;
  EFI_IP4_ROUTE_TABLE *RouteTable;
};
static_assert(sizeof(EFI_IP4_CONFIG2_INTERFACE_INFO) == 128 && offsetof(EFI_IP4_CONFIG2_INTERFACE_INFO, IfType) == 64 &&
              offsetof(EFI_IP4_CONFIG2_INTERFACE_INFO, HwAddressSize) == 68 &&
              offsetof(EFI_IP4_CONFIG2_INTERFACE_INFO, HwAddress) == 72 &&
              offsetof(EFI_IP4_CONFIG2_INTERFACE_INFO, StationAddress) == 104 &&
              offsetof(EFI_IP4_CONFIG2_INTERFACE_INFO, SubnetMask) == 108 &&
              offsetof(EFI_IP4_CONFIG2_INTERFACE_INFO, RouteTableSize) == 112 &&
              offsetof(EFI_IP4_CONFIG2_INTERFACE_INFO, RouteTable) == 120);

struct EFI_IP4_CONFIG2_PROTOCOL {
  // Can return EFI_NOT_READY for a manual address: the setting is then still in progress, and an
  // event registered beforehand with RegisterDataNotify tells when it is done.
  EFI_STATUS(EFIAPI *SetData)
  (EFI_IP4_CONFIG2_PROTOCOL *This, EFI_IP4_CONFIG2_DATA_TYPE DataType, UINTN DataSize, VOID *Data);
  // DataSize holds the buffer's size on entry. When that is too small, the call returns
  // EFI_BUFFER_TOO_SMALL with the needed size in it, so callers ask once with 0, allocate, and ask
  // again.
  EFI_STATUS(EFIAPI *GetData)
  (EFI_IP4_CONFIG2_PROTOCOL *This, EFI_IP4_CONFIG2_DATA_TYPE DataType, UINTN *DataSize, VOID *Data);
  EFI_STATUS(EFIAPI *RegisterDataNotify)
  (EFI_IP4_CONFIG2_PROTOCOL *This, EFI_IP4_CONFIG2_DATA_TYPE DataType, EFI_EVENT Event);
  // Takes the same type and event as the registration; do this before closing the event.
  EFI_STATUS(EFIAPI *UnregisterDataNotify)
  (EFI_IP4_CONFIG2_PROTOCOL *This, EFI_IP4_CONFIG2_DATA_TYPE DataType, EFI_EVENT Event);
};
static_assert(sizeof(EFI_IP4_CONFIG2_PROTOCOL) == 32 && offsetof(EFI_IP4_CONFIG2_PROTOCOL, GetData) == 8 &&
              offsetof(EFI_IP4_CONFIG2_PROTOCOL, RegisterDataNotify) == 16 &&
              offsetof(EFI_IP4_CONFIG2_PROTOCOL, UnregisterDataNotify) == 24);

// ---- PXE base code -------------------------------------------------------------------------

constexpr EFI_GUID EFI_PXE_BASE_CODE_PROTOCOL_GUID = {
    0x03C4E603, 0xAC28, 0x11D3, {0x9A, 0x2D, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};

// These three bounds are part of the layout: they size IpList, ArpCache and RouteTable inside the
// mode record, so changing one moves the members behind it.
constexpr UINTN EFI_PXE_BASE_CODE_MAX_IPCNT = 8;
constexpr UINTN EFI_PXE_BASE_CODE_MAX_ARP_ENTRIES = 8;
constexpr UINTN EFI_PXE_BASE_CODE_MAX_ROUTE_ENTRIES = 8;

// A DHCPv4 packet as BOOTP lays it out: the boot server's address in BootpSiAddr, the boot
// file's name in BootpBootFile.
struct EFI_PXE_BASE_CODE_DHCPV4_PACKET {
  UINT8 BootpOpcode;
  UINT8 BootpHwType;
  UINT8 BootpHwAddrLen;
  UINT8 BootpGateHops;
  // The multi-byte members hold the packet's bytes in network order. Swap them before using them
  // as numbers on a little-endian machine.
  UINT32 BootpIdent;
  UINT16 BootpSeconds;
  UINT16 BootpFlags;
  UINT8 BootpCiAddr[4];
  UINT8 BootpYiAddr[4];
  // Byte arrays keep the four addresses in network order, so they can be copied to an
  // EFI_IPv4_ADDRESS without swapping.
  UINT8 BootpSiAddr[4];
  UINT8 BootpGiAddr[4];
  UINT8 BootpHwAddr[16];
  UINT8 BootpSrvName[64];
  // Limit the scan for a terminator to these 128 bytes; a name that fills the field would
  // otherwise run on into DhcpMagik and the options.
  UINT8 BootpBootFile[128];
  UINT32 DhcpMagik;
  // Only the first 56 option bytes have a place here. Options start at offset 240, and the union
  // below extends to 1472, so longer ones are reached through Raw, which leaves 1232 bytes for
  // them.
  UINT8 DhcpOptions[56];
};
static_assert(sizeof(EFI_PXE_BASE_CODE_DHCPV4_PACKET) == 296 &&
              offsetof(EFI_PXE_BASE_CODE_DHCPV4_PACKET, BootpIdent) == 4 &&
              offsetof(EFI_PXE_BASE_CODE_DHCPV4_PACKET, BootpSeconds) == 8 &&
              offsetof(EFI_PXE_BASE_CODE_DHCPV4_PACKET, BootpCiAddr) == 12 &&
              offsetof(EFI_PXE_BASE_CODE_DHCPV4_PACKET, BootpYiAddr) == 16 &&
              offsetof(EFI_PXE_BASE_CODE_DHCPV4_PACKET, BootpSiAddr) == 20 &&
              offsetof(EFI_PXE_BASE_CODE_DHCPV4_PACKET, BootpGiAddr) == 24 &&
              offsetof(EFI_PXE_BASE_CODE_DHCPV4_PACKET, BootpHwAddr) == 28 &&
              offsetof(EFI_PXE_BASE_CODE_DHCPV4_PACKET, BootpSrvName) == 44 &&
              offsetof(EFI_PXE_BASE_CODE_DHCPV4_PACKET, BootpBootFile) == 108 &&
              offsetof(EFI_PXE_BASE_CODE_DHCPV4_PACKET, DhcpMagik) == 236 &&
              offsetof(EFI_PXE_BASE_CODE_DHCPV4_PACKET, DhcpOptions) == 240);

// The DHCPv6 form is not read here: the raw bytes stand for it.
union EFI_PXE_BASE_CODE_PACKET {
  // Fixes the size at 1472 bytes whichever form the packet has; the DHCPv4 view covers only the
  // first 296. The alignment of 4 comes from that view's UINT32 members.
  UINT8 Raw[1472];
  EFI_PXE_BASE_CODE_DHCPV4_PACKET Dhcpv4;
};
static_assert(sizeof(EFI_PXE_BASE_CODE_PACKET) == 1472 && alignof(EFI_PXE_BASE_CODE_PACKET) == 4);

struct EFI_PXE_BASE_CODE_IP_FILTER {
  UINT8 Filters;
  // The number of valid entries in IpList, at most EFI_PXE_BASE_CODE_MAX_IPCNT.
  UINT8 IpCnt;
  UINT16 reserved;
  EFI_IP_ADDRESS IpList[EFI_PXE_BASE_CODE_MAX_IPCNT];
};
static_assert(sizeof(EFI_PXE_BASE_CODE_IP_FILTER) == 132 && offsetof(EFI_PXE_BASE_CODE_IP_FILTER, IpList) == 4);

struct EFI_PXE_BASE_CODE_ARP_ENTRY {
  EFI_IP_ADDRESS IpAddr;
  EFI_MAC_ADDRESS MacAddr;
};
static_assert(sizeof(EFI_PXE_BASE_CODE_ARP_ENTRY) == 48);

struct EFI_PXE_BASE_CODE_ROUTE_ENTRY {
  EFI_IP_ADDRESS IpAddr;
  EFI_IP_ADDRESS SubnetMask;
  EFI_IP_ADDRESS GwAddr;
};
static_assert(sizeof(EFI_PXE_BASE_CODE_ROUTE_ENTRY) == 48);

struct EFI_PXE_BASE_CODE_ICMP_ERROR {
  UINT8 Type;
  UINT8 Code;
  UINT16 Checksum;
  // Which member applies depends on the ICMP Type above. All of them take 4 bytes, so Data starts
  // at offset 8 in each case.
  union {
    UINT32 reserved;
    UINT32 Mtu;
    UINT32 Pointer;
    struct {
      UINT16 Identifier;
      UINT16 Sequence;
    } Echo;
  } u;
  // Ends at offset 502; two bytes of padding round the record up to 504, which is what puts
  // TftpError at 10296 in the mode record.
  UINT8 Data[494];
};
static_assert(sizeof(EFI_PXE_BASE_CODE_ICMP_ERROR) == 504 && offsetof(EFI_PXE_BASE_CODE_ICMP_ERROR, u) == 4 &&
              offsetof(EFI_PXE_BASE_CODE_ICMP_ERROR, Data) == 8);

struct EFI_PXE_BASE_CODE_TFTP_ERROR {
  UINT8 ErrorCode;
  CHAR8 ErrorString[127];
};
static_assert(sizeof(EFI_PXE_BASE_CODE_TFTP_ERROR) == 128);

// The base code's state, kept by the driver and read by the caller through the protocol's Mode
// pointer. The nested records are embedded, not pointed to, so a wrong size in one shifts
// everything behind it; the long assertion below catches that.
struct EFI_PXE_BASE_CODE_MODE {
  BOOLEAN Started;
  BOOLEAN IPv6Available;
  BOOLEAN IPv6Supported;
  BOOLEAN UsingIPv6;
  BOOLEAN BisSupported;
  BOOLEAN BisDetected;
  BOOLEAN AutoArp;
  BOOLEAN SendGUID;
  // The valid and received flags from here on say whether the matching packet or error record
  // means anything. Test DhcpAckReceived before reading DhcpAck, for instance, and
  // ProxyOfferReceived before ProxyOffer.
  BOOLEAN DhcpDiscoverValid;
  BOOLEAN DhcpAckReceived;
  BOOLEAN ProxyOfferReceived;
  BOOLEAN PxeDiscoverValid;
  BOOLEAN PxeReplyReceived;
  BOOLEAN PxeBisReplyReceived;
  BOOLEAN IcmpErrorReceived;
  BOOLEAN TftpErrorReceived;
  BOOLEAN MakeCallbacks;
  UINT8 TTL;
  // Ends at offset 19; one byte of padding aligns StationIp to 20.
  UINT8 ToS;
  // UsingIPv6 decides whether the v4 or the v6 member of these addresses is meant, and likewise
  // the form of the packets below.
  EFI_IP_ADDRESS StationIp;
  EFI_IP_ADDRESS SubnetMask;
  EFI_PXE_BASE_CODE_PACKET DhcpDiscover;
  EFI_PXE_BASE_CODE_PACKET DhcpAck;
  EFI_PXE_BASE_CODE_PACKET ProxyOffer;
  EFI_PXE_BASE_CODE_PACKET PxeDiscover;
  EFI_PXE_BASE_CODE_PACKET PxeReply;
  EFI_PXE_BASE_CODE_PACKET PxeBisReply;
  EFI_PXE_BASE_CODE_IP_FILTER IpFilter;
  // The number of entries in use; the array itself always has 8.
  UINT32 ArpCacheEntries;
  EFI_PXE_BASE_CODE_ARP_ENTRY ArpCache[EFI_PXE_BASE_CODE_MAX_ARP_ENTRIES];
  UINT32 RouteTableEntries;
  EFI_PXE_BASE_CODE_ROUTE_ENTRY RouteTable[EFI_PXE_BASE_CODE_MAX_ROUTE_ENTRIES];
  EFI_PXE_BASE_CODE_ICMP_ERROR IcmpError;
  EFI_PXE_BASE_CODE_TFTP_ERROR TftpError;
};
static_assert(
    offsetof(EFI_PXE_BASE_CODE_MODE, DhcpAckReceived) == 9 &&
    offsetof(EFI_PXE_BASE_CODE_MODE, ProxyOfferReceived) == 10 &&
    offsetof(EFI_PXE_BASE_CODE_MODE, PxeReplyReceived) == 12 && offsetof(EFI_PXE_BASE_CODE_MODE, ToS) == 18 &&
    offsetof(EFI_PXE_BASE_CODE_MODE, StationIp) == 20 && offsetof(EFI_PXE_BASE_CODE_MODE, SubnetMask) == 36 &&
    offsetof(EFI_PXE_BASE_CODE_MODE, DhcpDiscover) == 52 && offsetof(EFI_PXE_BASE_CODE_MODE, DhcpAck) == 1524 &&
    offsetof(EFI_PXE_BASE_CODE_MODE, ProxyOffer) == 2996 && offsetof(EFI_PXE_BASE_CODE_MODE, PxeDiscover) == 4468 &&
    offsetof(EFI_PXE_BASE_CODE_MODE, PxeReply) == 5940 && offsetof(EFI_PXE_BASE_CODE_MODE, PxeBisReply) == 7412 &&
    offsetof(EFI_PXE_BASE_CODE_MODE, IpFilter) == 8884 && offsetof(EFI_PXE_BASE_CODE_MODE, ArpCacheEntries) == 9016 &&
    offsetof(EFI_PXE_BASE_CODE_MODE, ArpCache) == 9020 && offsetof(EFI_PXE_BASE_CODE_MODE, RouteTableEntries) == 9404 &&
    offsetof(EFI_PXE_BASE_CODE_MODE, RouteTable) == 9408 && offsetof(EFI_PXE_BASE_CODE_MODE, IcmpError) == 9792 &&
    offsetof(EFI_PXE_BASE_CODE_MODE, TftpError) == 10296 && sizeof(EFI_PXE_BASE_CODE_MODE) == 10424);

// The first and last enumerators are bounds, not operations: valid values run from 1 to 7. The
// MTFTP ones are the multicast variants and need an EFI_PXE_BASE_CODE_MTFTP_INFO.
enum EFI_PXE_BASE_CODE_TFTP_OPCODE : UINT32 {
  EFI_PXE_BASE_CODE_TFTP_FIRST,
  EFI_PXE_BASE_CODE_TFTP_GET_FILE_SIZE,
  EFI_PXE_BASE_CODE_TFTP_READ_FILE,
  EFI_PXE_BASE_CODE_TFTP_WRITE_FILE,
  EFI_PXE_BASE_CODE_TFTP_READ_DIRECTORY,
  EFI_PXE_BASE_CODE_MTFTP_GET_FILE_SIZE,
  EFI_PXE_BASE_CODE_MTFTP_READ_FILE,
  EFI_PXE_BASE_CODE_MTFTP_READ_DIRECTORY,
  EFI_PXE_BASE_CODE_MTFTP_LAST
};

struct EFI_PXE_BASE_CODE_MTFTP_INFO {
  EFI_IP_ADDRESS MCastIp;
  UINT16 CPort;
  UINT16 SPort;
  UINT16 ListenTimeout;
  UINT16 TransmitTimeout;
};
static_assert(sizeof(EFI_PXE_BASE_CODE_MTFTP_INFO) == 24 && offsetof(EFI_PXE_BASE_CODE_MTFTP_INFO, CPort) == 16 &&
              offsetof(EFI_PXE_BASE_CODE_MTFTP_INFO, TransmitTimeout) == 22);

// Only Mtftp and Mode are used here; the other members keep their places.
struct EFI_PXE_BASE_CODE_PROTOCOL {
  UINT64 Revision;
  VOID *Start;
  VOID *Stop;
  VOID *Dhcp;
  VOID *Discover;
  // BufferSize holds the buffer's size on entry and the file's size on return; the GET_FILE_SIZE
  // operation answers through it alone. Filename is an 8-bit string, unlike the CHAR16 names of
  // the file protocol. The typed signature fills the same 8 bytes as the VOID pointers around it.
  EFI_STATUS(EFIAPI *Mtftp)
  (EFI_PXE_BASE_CODE_PROTOCOL *This, EFI_PXE_BASE_CODE_TFTP_OPCODE Operation, VOID *BufferPtr, BOOLEAN Overwrite,
   UINT64 *BufferSize, UINTN *BlockSize, EFI_IP_ADDRESS *ServerIp, UINT8 *Filename, EFI_PXE_BASE_CODE_MTFTP_INFO *Info,
   BOOLEAN DontUseBuffer);
  VOID *UdpWrite;
  VOID *UdpRead;
  VOID *SetIpFilter;
  VOID *Arp;
  VOID *SetParameters;
  VOID *SetStationIp;
  VOID *SetPackets;
  EFI_PXE_BASE_CODE_MODE *Mode;
};
static_assert(sizeof(EFI_PXE_BASE_CODE_PROTOCOL) == 112 && offsetof(EFI_PXE_BASE_CODE_PROTOCOL, Mtftp) == 40 &&
              offsetof(EFI_PXE_BASE_CODE_PROTOCOL, SetPackets) == 96 &&
              offsetof(EFI_PXE_BASE_CODE_PROTOCOL, Mode) == 104);
