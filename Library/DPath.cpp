// Device path byte size, pool copy and node text forms.
#include "Library/DPath.h"

#include "Library/Init.h"
#include "Library/Mem.h"
#include "Library/Handle.h"
#include "Library/Str.h"

static constexpr CHAR8 LibModuleFile[] = "Library/DPath.cpp";

// Walks node by node to the end node. Two kinds of malformed path are stopped safely:
// a node with Length below 4 ends the walk as if it were the end node (so 01 04 00 00 ends the
// path after 0 bytes plus 4), and a path with no end within DEVICE_PATH_MAX_BYTES gives 0, a
// size no valid path has. A null DevPath is reported and gives 0: nothing to measure.
UINTN DevicePathByteSize(const EFI_DEVICE_PATH_PROTOCOL *DevPath) {
  if (!LIB_CHECK_NOT_NULL(DevPath)) {
    return 0;
  }
  UINTN Offset = 0;
  for (;;) {
    const EFI_DEVICE_PATH_PROTOCOL *Node = (const EFI_DEVICE_PATH_PROTOCOL *)((const UINT8 *)DevPath + Offset);
    if (IsDevicePathStop(Node)) {
      return Offset + sizeof(EFI_DEVICE_PATH_PROTOCOL);
    }
    Offset += DevicePathNodeLength(Node);
    if (Offset + sizeof(EFI_DEVICE_PATH_PROTOCOL) > DEVICE_PATH_MAX_BYTES) {
      return 0;
    }
  }
}

// A null DevPath is reported and gives null, as does a malformed path (size 0): a caller
// cannot tell a failed copy from a missing one, and must not use either.
EFI_DEVICE_PATH_PROTOCOL *CloneDevicePath(const EFI_DEVICE_PATH_PROTOCOL *DevPath) {
  if (!LIB_CHECK(DevPath != nullptr, "DevPath")) {
    return nullptr;
  }
  const UINTN Size = DevicePathByteSize(DevPath);
  if (Size == 0) {
    return nullptr;
  }
  EFI_DEVICE_PATH_PROTOCOL *Copy = (EFI_DEVICE_PATH_PROTOCOL *)AllocatePool(Size);
  if (Copy != nullptr) {
    MoveBytes(Copy, DevPath, Size);
  }
  return Copy;
}

// ---- Node text forms -----------------------------------------------------------------------

namespace {

// A GUID taken out of a node into an aligned record, for "%g" and GuidsDiffer.
EFI_GUID ReadGuid(const UINT8 *At) {
  EFI_GUID Guid;
  Guid.Data1 = ReadUint32(At);
  Guid.Data2 = ReadUint16(At + 4);
  Guid.Data3 = ReadUint16(At + 6);
  for (UINTN Index = 0; Index < sizeof(Guid.Data4); ++Index) {
    Guid.Data4[Index] = At[8 + Index];
  }
  return Guid;
}

const UINT8 *NodeBytes(const EFI_DEVICE_PATH_PROTOCOL *DevPath) { return (const UINT8 *)DevPath; }

// The argument checks of a text function. Line is the caller's, so that a report names the
// function that was called with null. Both are reported when both are null.
bool NodeArgumentsHold(const STRING_BUFFER *Str, const EFI_DEVICE_PATH_PROTOCOL *DevPath, UINTN Line) {
  const bool HaveStr = LibCheck(Str != nullptr, LibModuleFile, Line, "Str != ((void *) 0)");
  const bool HaveNode = LibCheck(DevPath != nullptr, LibModuleFile, Line, "DevPath != ((void *) 0)");
  return HaveStr && HaveNode;
}

// The prologue of a node's text: the argument checks, then whether the node's Length covers the first Needed bytes, the
// fields its text shows. A node's text starts with its Name, appended here when Opens is set, so that the function
// appends only the rest: 'Pci' here, '(0|1)' there. A shorter node appends Name followed by "(?)" instead: a 5-byte PCI
// node, which lacks its device number at offset 5, gives 'Pci(?)'. The fields it does have are not shown, so that a
// short node never passes for a well-formed one. After a failed check nothing is appended.
bool NodeTextOpens(STRING_BUFFER *Str, const EFI_DEVICE_PATH_PROTOCOL *DevPath, UINTN Line, UINTN Needed,
                   const CHAR16 *Name, bool Opens = true) {
  if (!NodeArgumentsHold(Str, DevPath, Line)) {
    return false;
  }
  if (DevicePathNodeLength(DevPath) < Needed) {
    AppendFormat(Str, u"%s(?)", Name);
    return false;
  }
  if (Opens) {
    AppendFormat(Str, u"%s", Name);
  }
  return true;
}

// Characters of the CHAR8 string at offset At before its terminator or the node's end,
// whichever comes first; 0 when At lies at or past the end. An unterminated description in
// a 12-byte BBS node ('abcd' from offset 8) thus counts 4.
UINTN NodeStringLength(const UINT8 *Node, UINTN Length, UINTN At) {
  UINTN Count = 0;
  while (At + Count < Length && Node[At + Count] != 0) {
    ++Count;
  }
  return Count;
}

// A CHAR8 string of the node followed by Tail, or "NULL" and Tail for an empty string.
// The precision bounds the engine's read to the Count characters measured above.
VOID AppendNodeStringOrNull(STRING_BUFFER *Str, const UINT8 *Node, UINTN At, UINTN Count, const CHAR16 *Tail) {
  if (Count == 0) {
    AppendFormat(Str, u"NULL%s", Tail);
  } else {
    AppendFormat(Str, u"%.*a%s", Count, (const CHAR8 *)(Node + At), Tail);
  }
}

// An ACPI id and a comma: 'PNP0A03,' for 0x0A0341D0, whose low 16 bits are the compressed
// letters PNP; any other id in eight hex digits, '12345678,'.
VOID AppendEisaId(STRING_BUFFER *Str, UINT32 Id) {
  if ((Id & 0xFFFF) == PNP_EISA_ID_CONST) {
    AppendFormat(Str, u"PNP%04x,", Id >> 16);
  } else {
    AppendFormat(Str, u"%08x,", Id);
  }
}

// Bytes of the node from At, Count of them, each as two hex digits.
VOID AppendHexBytes(STRING_BUFFER *Str, const UINT8 *Node, UINTN At, UINTN Count) {
  for (UINTN Index = 0; Index < Count; ++Index) {
    AppendFormat(Str, u"%02x", Node[At + Index]);
  }
}

// The three words of the SAS topology for T = 1 or 2: 'SATA,External,Expanded,'.
VOID AppendSasTopologyWords(STRING_BUFFER *Str, UINT16 Topology) {
  AppendFormat(Str, u"%s,%s,%s,", (Topology & 0x10) != 0 ? u"SATA" : u"SAS",
               (Topology & 0x20) != 0 ? u"External" : u"Internal", (Topology & 0x40) != 0 ? u"Expanded" : u"Direct");
}

VOID SasText(STRING_BUFFER *Str, const EFI_DEVICE_PATH_PROTOCOL *DevPath) {
  if (!NodeTextOpens(Str, DevPath, __LINE__, sizeof(SAS_DEVICE_PATH), u"SAS")) {
    return;
  }
  const UINT8 *Node = NodeBytes(DevPath);
  const UINT16 Topology = ReadUint16(Node + offsetof(SAS_DEVICE_PATH, DeviceTopology));
  AppendFormat(Str, u"(%lx,%lx,%x,", ReadUint64(Node + offsetof(SAS_DEVICE_PATH, SasAddress)),
               ReadUint64(Node + offsetof(SAS_DEVICE_PATH, Lun)),
               ReadUint16(Node + offsetof(SAS_DEVICE_PATH, RelativeTargetPort)));
  switch (Topology & 0x0F) {
    case 0:
      AppendFormat(Str, u"NoTopology,0,0,0,");
      break;
    case 1:
      AppendSasTopologyWords(Str, Topology);
      AppendFormat(Str, u"0,");
      break;
    case 2:
      AppendSasTopologyWords(Str, Topology);
      AppendFormat(Str, u"%x,", (Topology >> 8) & 0xFF);
      break;
    default:
      AppendFormat(Str, u"0,0,0,0,");
      break;
  }
  AppendFormat(Str, u"%x)", ReadUint32(Node + offsetof(SAS_DEVICE_PATH, Reserved)));
}

// Map value 3 (both kinds at once) has no text: the node appends nothing at all.
VOID UartFlowControlText(STRING_BUFFER *Str, const EFI_DEVICE_PATH_PROTOCOL *DevPath) {
  constexpr const CHAR16 *Name = u"UartFlowCtrl";
  if (!NodeTextOpens(Str, DevPath, __LINE__, sizeof(UART_FLOW_CONTROL_DEVICE_PATH), Name, false)) {
    return;
  }
  constexpr const CHAR16 *FlowNames[] = {u"None", u"Hardware", u"XonXoff"};
  const UINT32 Map = ReadUint32(NodeBytes(DevPath) + offsetof(UART_FLOW_CONTROL_DEVICE_PATH, FlowControlMap)) & 3;
  if (Map < sizeof(FlowNames) / sizeof(FlowNames[0])) {
    AppendFormat(Str, u"%s(%s)", Name, FlowNames[Map]);
  }
}

// The messaging vendor GUIDs with a text of their own. A null Text marks the two whose text
// depends on the node's further fields.
struct MESSAGING_VENDOR_TEXT {
  const EFI_GUID *Guid;
  const CHAR16 *Text;
};

// Deliberate, do not "fix": "VenUft8()" (sic) is the text form that callers and stored paths compare against.
constexpr MESSAGING_VENDOR_TEXT MessagingVendorTexts[] = {
    {&DEVICE_PATH_MESSAGING_PC_ANSI, u"VenPcAnsi()"},        {&DEVICE_PATH_MESSAGING_VT_100, u"VenVt100()"},
    {&DEVICE_PATH_MESSAGING_VT_100_PLUS, u"VenVt100Plus()"}, {&DEVICE_PATH_MESSAGING_VT_UTF8, u"VenUft8()"},
    {&DEVICE_PATH_MESSAGING_UART_FLOW_CONTROL, nullptr},     {&DEVICE_PATH_MESSAGING_SAS, nullptr},
    {&EFI_DEBUGPORT_PROTOCOL_GUID, u"DebugPort()"},
};

// Whether Guid is one of the list; if so its text has been appended.
bool AppendMessagingVendorText(STRING_BUFFER *Str, const EFI_DEVICE_PATH_PROTOCOL *DevPath, const EFI_GUID *Guid) {
  for (const MESSAGING_VENDOR_TEXT &Entry : MessagingVendorTexts) {
    if (GuidsDiffer(Guid, Entry.Guid) != 0) {
      continue;
    }
    if (Entry.Text != nullptr) {
      AppendFormat(Str, u"%s", Entry.Text);
    } else if (Entry.Guid == &DEVICE_PATH_MESSAGING_SAS) {
      SasText(Str, DevPath);
    } else {
      UartFlowControlText(Str, DevPath);
    }
    return true;
  }
  return false;
}

} // namespace

VOID PciNodeText(STRING_BUFFER *Str, const EFI_DEVICE_PATH_PROTOCOL *DevPath) {
  if (!NodeTextOpens(Str, DevPath, __LINE__, sizeof(PCI_DEVICE_PATH), u"Pci")) {
    return;
  }
  const UINT8 *Node = NodeBytes(DevPath);
  AppendFormat(Str, u"(%x|%x)", Node[offsetof(PCI_DEVICE_PATH, Device)], Node[offsetof(PCI_DEVICE_PATH, Function)]);
}

VOID PcCardNodeText(STRING_BUFFER *Str, const EFI_DEVICE_PATH_PROTOCOL *DevPath) {
  if (!NodeTextOpens(Str, DevPath, __LINE__, sizeof(PCCARD_DEVICE_PATH), u"Pccard")) {
    return;
  }
  AppendFormat(Str, u"(Function%x)", NodeBytes(DevPath)[offsetof(PCCARD_DEVICE_PATH, FunctionNumber)]);
}

VOID MemMapNodeText(STRING_BUFFER *Str, const EFI_DEVICE_PATH_PROTOCOL *DevPath) {
  if (!NodeTextOpens(Str, DevPath, __LINE__, sizeof(MEMMAP_DEVICE_PATH), u"MemMap")) {
    return;
  }
  const UINT8 *Node = NodeBytes(DevPath);
  AppendFormat(Str, u"(%d:%lx-%lx)", ReadUint32(Node + offsetof(MEMMAP_DEVICE_PATH, MemoryType)),
               ReadUint64(Node + offsetof(MEMMAP_DEVICE_PATH, StartingAddress)),
               ReadUint64(Node + offsetof(MEMMAP_DEVICE_PATH, EndingAddress)));
}

// Serves the hardware, messaging and media vendor nodes. Only a messaging node (Type exactly
// 3) is matched against the list of known GUIDs; every other one gets the generic form with
// its data bytes, e.g. 'VenMsg(<GUID>,0102)'. A node shorter than its GUID gives
// 'VenHw(?)', 'VenMsg(?)', ...; a known messaging GUID whose node lacks the fields of its
// text gives 'UartFlowCtrl(?)' or 'SAS(?)'.
VOID VendorNodeText(STRING_BUFFER *Str, const EFI_DEVICE_PATH_PROTOCOL *DevPath) {
  if (!NodeArgumentsHold(Str, DevPath, __LINE__)) {
    return;
  }
  const CHAR16 *Kind = u"?";
  switch (DevPath->Type & 0x7F) {
    case HARDWARE_DEVICE_PATH:
      Kind = u"Hw";
      break;
    case MESSAGING_DEVICE_PATH:
      Kind = u"Msg";
      break;
    case MEDIA_DEVICE_PATH:
      Kind = u"Media";
      break;
    default:
      break;
  }
  const UINTN Length = DevicePathNodeLength(DevPath);
  if (Length < sizeof(VENDOR_DEVICE_PATH)) {
    AppendFormat(Str, u"Ven%s(?)", Kind);
    return;
  }
  const UINT8 *Node = NodeBytes(DevPath);
  const EFI_GUID Guid = ReadGuid(Node + offsetof(VENDOR_DEVICE_PATH, Guid));
  if (DevPath->Type == MESSAGING_DEVICE_PATH && AppendMessagingVendorText(Str, DevPath, &Guid)) {
    return;
  }
  AppendFormat(Str, u"Ven%s(%g", Kind, &Guid);
  const UINTN DataBytes = Length - sizeof(VENDOR_DEVICE_PATH);
  if (DataBytes != 0) {
    AppendFormat(Str, u",");
    AppendHexBytes(Str, Node, sizeof(VENDOR_DEVICE_PATH), DataBytes);
  }
  AppendFormat(Str, u")");
}

VOID ControllerNodeText(STRING_BUFFER *Str, const EFI_DEVICE_PATH_PROTOCOL *DevPath) {
  if (!NodeTextOpens(Str, DevPath, __LINE__, sizeof(CONTROLLER_DEVICE_PATH), u"Ctrl")) {
    return;
  }
  AppendFormat(Str, u"(%d)", ReadUint32(NodeBytes(DevPath) + offsetof(CONTROLLER_DEVICE_PATH, ControllerNumber)));
}

// 'Acpi(PNP0A03,0)' for HID 0x0A0341D0 and UID 0; 'Acpi(00001234,0)' for HID 0x1234.
VOID AcpiNodeText(STRING_BUFFER *Str, const EFI_DEVICE_PATH_PROTOCOL *DevPath) {
  if (!NodeTextOpens(Str, DevPath, __LINE__, sizeof(ACPI_HID_DEVICE_PATH), u"Acpi")) {
    return;
  }
  const UINT8 *Node = NodeBytes(DevPath);
  const UINT32 Hid = ReadUint32(Node + offsetof(ACPI_HID_DEVICE_PATH, HID));
  const UINT32 Uid = ReadUint32(Node + offsetof(ACPI_HID_DEVICE_PATH, UID));
  if ((Hid & 0xFFFF) == PNP_EISA_ID_CONST) {
    AppendFormat(Str, u"(PNP%04x,%x)", Hid >> 16, Uid);
  } else {
    AppendFormat(Str, u"(%08x,%x)", Hid, Uid);
  }
}

// The text runs HID, CID, UID, HID string, CID string, UID string, although the strings lie
// in the node as HID, UID, CID. A node below 20 bytes is reported as short; it is still
// shown when it holds the three numbers (16 bytes): each string then ends at the node's end
// at the latest, and a string that starts at or past it is empty ("NULL"). Below 16 bytes
// the node gives 'AcpiEx(?)'.
VOID AcpiExNodeText(STRING_BUFFER *Str, const EFI_DEVICE_PATH_PROTOCOL *DevPath) {
  if (!NodeArgumentsHold(Str, DevPath, __LINE__)) {
    return;
  }
  const UINTN Length = DevicePathNodeLength(DevPath);
  // Deliberate, do not "fix": this check text, macro spelling and all, is compared byte for byte.
  LIB_CHECK(Length >= sizeof(ACPI_EXTENDED_HID_DEVICE_PATH_WITH_STR),
            "( (((EFI_DEVICE_PATH_PROTOCOL *) DevPath)->Length[0]) | "
            "(((EFI_DEVICE_PATH_PROTOCOL *) DevPath)->Length[1] << 8) ) >= "
            "sizeof (ACPI_EXTENDED_HID_DEVICE_PATH_WITH_STR)");
  if (!NodeTextOpens(Str, DevPath, __LINE__, sizeof(ACPI_EXTENDED_HID_DEVICE_PATH), u"AcpiEx")) {
    return;
  }
  const UINT8 *Node = NodeBytes(DevPath);
  const UINTN HidStrAt = sizeof(ACPI_EXTENDED_HID_DEVICE_PATH);
  const UINTN HidStrCount = NodeStringLength(Node, Length, HidStrAt);
  const UINTN UidStrAt = HidStrAt + HidStrCount + 1;
  const UINTN UidStrCount = NodeStringLength(Node, Length, UidStrAt);
  const UINTN CidStrAt = UidStrAt + UidStrCount + 1;
  const UINTN CidStrCount = NodeStringLength(Node, Length, CidStrAt);

  AppendFormat(Str, u"(");
  AppendEisaId(Str, ReadUint32(Node + offsetof(ACPI_EXTENDED_HID_DEVICE_PATH, HID)));
  AppendEisaId(Str, ReadUint32(Node + offsetof(ACPI_EXTENDED_HID_DEVICE_PATH, CID)));
  AppendFormat(Str, u"%x,", ReadUint32(Node + offsetof(ACPI_EXTENDED_HID_DEVICE_PATH, UID)));
  AppendNodeStringOrNull(Str, Node, HidStrAt, HidStrCount, u",");
  AppendNodeStringOrNull(Str, Node, CidStrAt, CidStrCount, u",");
  AppendNodeStringOrNull(Str, Node, UidStrAt, UidStrCount, u")");
}

// The first ADR value, then one more for every whole 4 bytes after offset 8: a 16-byte node
// shows three values, an 8-byte node one; bytes short of a whole value at the end are not
// shown. A node below 8 bytes, which lacks even the first value, gives 'AcpiAdr(?)'.
VOID AcpiAdrNodeText(STRING_BUFFER *Str, const EFI_DEVICE_PATH_PROTOCOL *DevPath) {
  if (!NodeTextOpens(Str, DevPath, __LINE__, sizeof(ACPI_ADR_DEVICE_PATH), u"AcpiAdr")) {
    return;
  }
  const UINT8 *Node = NodeBytes(DevPath);
  const UINTN Length = DevicePathNodeLength(DevPath);
  AppendFormat(Str, u"(%x", ReadUint32(Node + offsetof(ACPI_ADR_DEVICE_PATH, ADR)));
  for (UINTN At = sizeof(ACPI_ADR_DEVICE_PATH); At + sizeof(UINT32) <= Length; At += sizeof(UINT32)) {
    AppendFormat(Str, u",%x", ReadUint32(Node + At));
  }
  AppendFormat(Str, u")");
}

VOID AtaNodeText(STRING_BUFFER *Str, const EFI_DEVICE_PATH_PROTOCOL *DevPath) {
  if (!NodeTextOpens(Str, DevPath, __LINE__, offsetof(ATAPI_DEVICE_PATH, Lun), u"Ata")) {
    return;
  }
  const UINT8 *Node = NodeBytes(DevPath);
  AppendFormat(Str, u"(%s,%s)", Node[offsetof(ATAPI_DEVICE_PATH, PrimarySecondary)] != 0 ? u"Secondary" : u"Primary",
               Node[offsetof(ATAPI_DEVICE_PATH, SlaveMaster)] != 0 ? u"Slave" : u"Master");
}

VOID ScsiNodeText(STRING_BUFFER *Str, const EFI_DEVICE_PATH_PROTOCOL *DevPath) {
  if (!NodeTextOpens(Str, DevPath, __LINE__, sizeof(SCSI_DEVICE_PATH), u"Scsi")) {
    return;
  }
  const UINT8 *Node = NodeBytes(DevPath);
  AppendFormat(Str, u"(Pun%x,Lun%x)", ReadUint16(Node + offsetof(SCSI_DEVICE_PATH, Pun)),
               ReadUint16(Node + offsetof(SCSI_DEVICE_PATH, Lun)));
}

VOID FibreNodeText(STRING_BUFFER *Str, const EFI_DEVICE_PATH_PROTOCOL *DevPath) {
  if (!NodeTextOpens(Str, DevPath, __LINE__, sizeof(FIBRECHANNEL_DEVICE_PATH), u"Fibre")) {
    return;
  }
  const UINT8 *Node = NodeBytes(DevPath);
  AppendFormat(Str, u"(Wwn%lx,Lun%lx)", ReadUint64(Node + offsetof(FIBRECHANNEL_DEVICE_PATH, WWN)),
               ReadUint64(Node + offsetof(FIBRECHANNEL_DEVICE_PATH, Lun)));
}

// The 1394 GUID is a 64-bit number, shown in hex: '1394(123456789ABCDEF0)'.
VOID Ieee1394NodeText(STRING_BUFFER *Str, const EFI_DEVICE_PATH_PROTOCOL *DevPath) {
  if (!NodeTextOpens(Str, DevPath, __LINE__, sizeof(F1394_DEVICE_PATH), u"1394")) {
    return;
  }
  AppendFormat(Str, u"(%lx)", ReadUint64(NodeBytes(DevPath) + offsetof(F1394_DEVICE_PATH, Guid)));
}

VOID UsbNodeText(STRING_BUFFER *Str, const EFI_DEVICE_PATH_PROTOCOL *DevPath) {
  if (!NodeTextOpens(Str, DevPath, __LINE__, sizeof(USB_DEVICE_PATH), u"Usb")) {
    return;
  }
  const UINT8 *Node = NodeBytes(DevPath);
  AppendFormat(Str, u"(%x,%x)", Node[offsetof(USB_DEVICE_PATH, ParentPortNumber)],
               Node[offsetof(USB_DEVICE_PATH, InterfaceNumber)]);
}

// The serial number that follows the three numbers is not shown; the text ends with the
// letters WWID in double quotes: 'UsbWwid(1234,5678,0,"WWID")'.
VOID UsbWwidNodeText(STRING_BUFFER *Str, const EFI_DEVICE_PATH_PROTOCOL *DevPath) {
  if (!NodeTextOpens(Str, DevPath, __LINE__, sizeof(USB_WWID_DEVICE_PATH), u"UsbWwid")) {
    return;
  }
  const UINT8 *Node = NodeBytes(DevPath);
  AppendFormat(Str, u"(%x,%x,%x,\"WWID\")", ReadUint16(Node + offsetof(USB_WWID_DEVICE_PATH, VendorId)),
               ReadUint16(Node + offsetof(USB_WWID_DEVICE_PATH, ProductId)),
               ReadUint16(Node + offsetof(USB_WWID_DEVICE_PATH, InterfaceNumber)));
}

VOID LogicalUnitNodeText(STRING_BUFFER *Str, const EFI_DEVICE_PATH_PROTOCOL *DevPath) {
  if (!NodeTextOpens(Str, DevPath, __LINE__, sizeof(DEVICE_LOGICAL_UNIT_DEVICE_PATH), u"Unit")) {
    return;
  }
  AppendFormat(Str, u"(%x)", NodeBytes(DevPath)[offsetof(DEVICE_LOGICAL_UNIT_DEVICE_PATH, Lun)]);
}

VOID UsbClassNodeText(STRING_BUFFER *Str, const EFI_DEVICE_PATH_PROTOCOL *DevPath) {
  if (!NodeTextOpens(Str, DevPath, __LINE__, sizeof(USB_CLASS_DEVICE_PATH), u"Usb Class")) {
    return;
  }
  const UINT8 *Node = NodeBytes(DevPath);
  // Deliberate, do not "fix": "Usb Class(" with its space is the text form callers compare against.
  AppendFormat(
      Str, u"(%x,%x,%x,%x,%x)", ReadUint16(Node + offsetof(USB_CLASS_DEVICE_PATH, VendorId)),
      ReadUint16(Node + offsetof(USB_CLASS_DEVICE_PATH, ProductId)), Node[offsetof(USB_CLASS_DEVICE_PATH, DeviceClass)],
      Node[offsetof(USB_CLASS_DEVICE_PATH, DeviceSubClass)], Node[offsetof(USB_CLASS_DEVICE_PATH, DeviceProtocol)]);
}

// With bit 15 of the port multiplier port set the device hangs directly off the HBA port, and
// the port multiplier port is left out: 'Sata(1,0)' rather than 'Sata(1,8000,0)'.
VOID SataNodeText(STRING_BUFFER *Str, const EFI_DEVICE_PATH_PROTOCOL *DevPath) {
  if (!NodeTextOpens(Str, DevPath, __LINE__, sizeof(SATA_DEVICE_PATH), u"Sata")) {
    return;
  }
  const UINT8 *Node = NodeBytes(DevPath);
  const UINT16 HbaPort = ReadUint16(Node + offsetof(SATA_DEVICE_PATH, HBAPortNumber));
  const UINT16 MultiplierPort = ReadUint16(Node + offsetof(SATA_DEVICE_PATH, PortMultiplierPortNumber));
  const UINT16 Lun = ReadUint16(Node + offsetof(SATA_DEVICE_PATH, Lun));
  if ((MultiplierPort & SATA_HBA_DIRECT_CONNECT_FLAG) != 0) {
    AppendFormat(Str, u"(%x,%x)", HbaPort, Lun);
  } else {
    AppendFormat(Str, u"(%x,%x,%x)", HbaPort, MultiplierPort, Lun);
  }
}

VOID I2oNodeText(STRING_BUFFER *Str, const EFI_DEVICE_PATH_PROTOCOL *DevPath) {
  if (!NodeTextOpens(Str, DevPath, __LINE__, sizeof(I2O_DEVICE_PATH), u"I2O")) {
    return;
  }
  AppendFormat(Str, u"(%x)", ReadUint32(NodeBytes(DevPath) + offsetof(I2O_DEVICE_PATH, Tid)));
}

// Interface types 0 and 1 (Ethernet) have 6 address bytes; every other type shows all 32.
// The node must reach its interface type byte (37 bytes), else it gives 'Mac(?)'; the
// 32 address bytes then lie inside it whatever the type says.
VOID MacNodeText(STRING_BUFFER *Str, const EFI_DEVICE_PATH_PROTOCOL *DevPath) {
  if (!NodeTextOpens(Str, DevPath, __LINE__, sizeof(MAC_ADDR_DEVICE_PATH), u"Mac")) {
    return;
  }
  const UINT8 *Node = NodeBytes(DevPath);
  const UINT8 IfType = Node[offsetof(MAC_ADDR_DEVICE_PATH, IfType)];
  const UINTN Count = IfType <= 1 ? 6 : sizeof(MAC_ADDR_DEVICE_PATH::MacAddress);
  AppendFormat(Str, u"(");
  AppendHexBytes(Str, Node, offsetof(MAC_ADDR_DEVICE_PATH, MacAddress), Count);
  AppendFormat(Str, u")");
}

// Only the remote address and port are shown, so a node needs 16 bytes of either layout.
VOID Ipv4NodeText(STRING_BUFFER *Str, const EFI_DEVICE_PATH_PROTOCOL *DevPath) {
  if (!NodeTextOpens(Str, DevPath, __LINE__, offsetof(IPv4_DEVICE_PATH, Protocol), u"IPv4")) {
    return;
  }
  const UINT8 *Remote = NodeBytes(DevPath) + offsetof(IPv4_DEVICE_PATH, RemoteIpAddress);
  AppendFormat(Str, u"(%d.%d.%d.%d:%d)", Remote[0], Remote[1], Remote[2], Remote[3],
               ReadUint16(NodeBytes(DevPath) + offsetof(IPv4_DEVICE_PATH, RemotePort)));
}

// Only the remote address is shown, so a node needs 36 bytes of either layout.
VOID Ipv6NodeText(STRING_BUFFER *Str, const EFI_DEVICE_PATH_PROTOCOL *DevPath) {
  if (!NodeTextOpens(Str, DevPath, __LINE__, offsetof(IPv6_DEVICE_PATH, LocalPort), u"IPv6")) {
    return;
  }
  const UINT8 *R = NodeBytes(DevPath) + offsetof(IPv6_DEVICE_PATH, RemoteIpAddress);
  AppendFormat(Str, u"(%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x)", R[0], R[1], R[2],
               R[3], R[4], R[5], R[6], R[7], R[8], R[9], R[10], R[11], R[12], R[13], R[14], R[15]);
}

VOID InfinibandNodeText(STRING_BUFFER *Str, const EFI_DEVICE_PATH_PROTOCOL *DevPath) {
  if (!NodeTextOpens(Str, DevPath, __LINE__, sizeof(INFINIBAND_DEVICE_PATH), u"Infiniband")) {
    return;
  }
  const UINT8 *Node = NodeBytes(DevPath);
  const EFI_GUID PortGid = ReadGuid(Node + offsetof(INFINIBAND_DEVICE_PATH, PortGid));
  AppendFormat(Str, u"(%x,%g,%lx,%lx,%lx)", ReadUint32(Node + offsetof(INFINIBAND_DEVICE_PATH, ResourceFlags)),
               &PortGid, ReadUint64(Node + offsetof(INFINIBAND_DEVICE_PATH, ServiceId)),
               ReadUint64(Node + offsetof(INFINIBAND_DEVICE_PATH, TargetPortId)),
               ReadUint64(Node + offsetof(INFINIBAND_DEVICE_PATH, DeviceId)));
}

// Zero in the baud rate, data bits, parity or stop bits means the default: 'Uart(DEFAULT,D,D,D)'.
// Values without a letter show 'x': parity 9 and stop bits 7 give 'Uart(9600,x,8,x)'.
VOID UartNodeText(STRING_BUFFER *Str, const EFI_DEVICE_PATH_PROTOCOL *DevPath) {
  if (!NodeTextOpens(Str, DevPath, __LINE__, sizeof(UART_DEVICE_PATH), u"Uart")) {
    return;
  }
  constexpr CHAR16 ParityLetters[] = u"DNEOMS";
  constexpr const CHAR16 *StopBitTexts[] = {u"D)", u"1)", u"1.5)", u"2)"};
  const UINT8 *Node = NodeBytes(DevPath);
  const UINT64 BaudRate = ReadUint64(Node + offsetof(UART_DEVICE_PATH, BaudRate));
  const UINT8 DataBits = Node[offsetof(UART_DEVICE_PATH, DataBits)];
  const UINT8 Parity = Node[offsetof(UART_DEVICE_PATH, Parity)];
  const UINT8 StopBits = Node[offsetof(UART_DEVICE_PATH, StopBits)];
  const CHAR16 ParityLetter = Parity < sizeof(ParityLetters) / sizeof(CHAR16) - 1 ? ParityLetters[Parity] : u'x';

  if (BaudRate == 0) {
    AppendFormat(Str, u"(DEFAULT,%c,", ParityLetter);
  } else {
    AppendFormat(Str, u"(%ld,%c,", BaudRate, ParityLetter);
  }
  if (DataBits == 0) {
    AppendFormat(Str, u"D,");
  } else {
    AppendFormat(Str, u"%d,", DataBits);
  }
  AppendFormat(Str, u"%s", StopBits < sizeof(StopBitTexts) / sizeof(StopBitTexts[0]) ? StopBitTexts[StopBits] : u"x)");
}

// 'iSCSI(iqn.x,1,0,None,None,CHAP_BI,TCP)': target name, portal group tag, logical unit,
// header digest, data digest, authentication, protocol. The target name runs to its
// terminator or the node's end, whichever comes first.
VOID IscsiNodeText(STRING_BUFFER *Str, const EFI_DEVICE_PATH_PROTOCOL *DevPath) {
  if (!NodeTextOpens(Str, DevPath, __LINE__, sizeof(ISCSI_DEVICE_PATH), u"iSCSI")) {
    return;
  }
  const UINT8 *Node = NodeBytes(DevPath);
  const UINT16 Options = ReadUint16(Node + offsetof(ISCSI_DEVICE_PATH, LoginOption));
  const UINTN NameCount = NodeStringLength(Node, DevicePathNodeLength(DevPath), sizeof(ISCSI_DEVICE_PATH));
  AppendFormat(Str, u"(%.*a,%x,%lx,", NameCount, (const CHAR8 *)(Node + sizeof(ISCSI_DEVICE_PATH)),
               ReadUint16(Node + offsetof(ISCSI_DEVICE_PATH, TargetPortalGroupTag)),
               ReadUint64(Node + offsetof(ISCSI_DEVICE_PATH, Lun)));
  AppendFormat(Str, u"%s,", (Options & ISCSI_LOGIN_OPTION_HEADER_DIGEST_CRC32C) != 0 ? u"CRC32C" : u"None");
  AppendFormat(Str, u"%s,", (Options & ISCSI_LOGIN_OPTION_DATA_DIGEST_CRC32C) != 0 ? u"CRC32C" : u"None");
  const CHAR16 *Authentication = u"CHAP_BI";
  if ((Options & ISCSI_LOGIN_OPTION_AUTH_NONE) != 0) {
    Authentication = u"None";
  } else if ((Options & ISCSI_LOGIN_OPTION_CHAP_UNI) != 0) {
    Authentication = u"CHAP_UNI";
  }
  AppendFormat(Str, u"%s,", Authentication);
  const UINT16 Protocol = ReadUint16(Node + offsetof(ISCSI_DEVICE_PATH, NetworkProtocol));
  AppendFormat(Str, u"%s)", Protocol == 0 ? u"TCP" : u"reserved");
}

// An MBR partition shows its disk signature ('HD(Part1,Sig12345678)'), a GPT partition its
// GUID; any other signature type shows the MBR type and the signature type in two digits.
VOID HardDriveNodeText(STRING_BUFFER *Str, const EFI_DEVICE_PATH_PROTOCOL *DevPath) {
  if (!NodeTextOpens(Str, DevPath, __LINE__, sizeof(HARDDRIVE_DEVICE_PATH), u"HD")) {
    return;
  }
  const UINT8 *Node = NodeBytes(DevPath);
  const UINT32 Partition = ReadUint32(Node + offsetof(HARDDRIVE_DEVICE_PATH, PartitionNumber));
  const UINT8 SignatureType = Node[offsetof(HARDDRIVE_DEVICE_PATH, SignatureType)];
  const UINT8 *Signature = Node + offsetof(HARDDRIVE_DEVICE_PATH, Signature);
  if (SignatureType == SIGNATURE_TYPE_MBR) {
    AppendFormat(Str, u"(Part%d,Sig%08x)", Partition, ReadUint32(Signature));
  } else if (SignatureType == SIGNATURE_TYPE_GUID) {
    const EFI_GUID Guid = ReadGuid(Signature);
    AppendFormat(Str, u"(Part%d,Sig%g)", Partition, &Guid);
  } else {
    AppendFormat(Str, u"(Part%d,MBRType=%02x,SigType=%02x)", Partition, Node[offsetof(HARDDRIVE_DEVICE_PATH, MBRType)],
                 SignatureType);
  }
}

// Only the boot entry is shown, so 8 bytes are enough.
VOID CdromNodeText(STRING_BUFFER *Str, const EFI_DEVICE_PATH_PROTOCOL *DevPath) {
  if (!NodeTextOpens(Str, DevPath, __LINE__, offsetof(CDROM_DEVICE_PATH, PartitionStart), u"CDROM")) {
    return;
  }
  AppendFormat(Str, u"(Entry%x)", ReadUint32(NodeBytes(DevPath) + offsetof(CDROM_DEVICE_PATH, BootEntry)));
}

// The path text is copied into a zero-filled pool block one character longer than the copy,
// so that it ends even when the node's text does not, and trimmed of blanks at both ends:
// '  \EFI\BOOT ' gives '\EFI\BOOT'. Only whole characters are copied: a node with an odd
// number of text bytes (a 9-byte node: two characters and a stray byte) drops the last
// byte, which is no character, and keeps every read of the block inside it. A node below 4
// bytes gives 'FilePath(?)'. When the block cannot be allocated nothing is appended: the
// string the caller has stays as it was.
VOID FilePathNodeText(STRING_BUFFER *Str, const EFI_DEVICE_PATH_PROTOCOL *DevPath) {
  if (!NodeTextOpens(Str, DevPath, __LINE__, sizeof(FILEPATH_DEVICE_PATH), u"FilePath", false)) {
    return;
  }
  const UINTN TextBytes = (DevicePathNodeLength(DevPath) - sizeof(FILEPATH_DEVICE_PATH)) & ~(UINTN)(sizeof(CHAR16) - 1);
  CHAR16 *Path = (CHAR16 *)AllocateZeroedPool(TextBytes + sizeof(CHAR16));
  if (Path == nullptr) {
    return;
  }
  MoveBytes(Path, NodeBytes(DevPath) + sizeof(FILEPATH_DEVICE_PATH), TextBytes);
  WideStrTrim(Path, u' ');
  AppendFormat(Str, u"%s", Path);
  ReleasePool(Path);
}

VOID MediaProtocolNodeText(STRING_BUFFER *Str, const EFI_DEVICE_PATH_PROTOCOL *DevPath) {
  if (!NodeTextOpens(Str, DevPath, __LINE__, sizeof(MEDIA_GUID_DEVICE_PATH), u"Media")) {
    return;
  }
  const EFI_GUID Guid = ReadGuid(NodeBytes(DevPath) + offsetof(MEDIA_GUID_DEVICE_PATH, Guid));
  AppendFormat(Str, u"(%g)", &Guid);
}

VOID FvNodeText(STRING_BUFFER *Str, const EFI_DEVICE_PATH_PROTOCOL *DevPath) {
  if (!NodeTextOpens(Str, DevPath, __LINE__, sizeof(MEDIA_GUID_DEVICE_PATH), u"Fv")) {
    return;
  }
  const EFI_GUID Guid = ReadGuid(NodeBytes(DevPath) + offsetof(MEDIA_GUID_DEVICE_PATH, Guid));
  AppendFormat(Str, u"(%g)", &Guid);
}

// The file's GUID alone; a node too short for it gives 'FvFile(?)'.
VOID FvFileNodeText(STRING_BUFFER *Str, const EFI_DEVICE_PATH_PROTOCOL *DevPath) {
  if (!NodeTextOpens(Str, DevPath, __LINE__, sizeof(MEDIA_GUID_DEVICE_PATH), u"FvFile", false)) {
    return;
  }
  const EFI_GUID Guid = ReadGuid(NodeBytes(DevPath) + offsetof(MEDIA_GUID_DEVICE_PATH, Guid));
  AppendFormat(Str, u"%g", &Guid);
}

// The two offsets lie at 8 and 16, after the node's reserved 32-bit word at 4.
VOID OffsetNodeText(STRING_BUFFER *Str, const EFI_DEVICE_PATH_PROTOCOL *DevPath) {
  if (!NodeTextOpens(Str, DevPath, __LINE__, sizeof(MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH), u"Offset")) {
    return;
  }
  const UINT8 *Node = NodeBytes(DevPath);
  AppendFormat(Str, u"(%lx,%lx)", ReadUint64(Node + offsetof(MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH, StartingOffset)),
               ReadUint64(Node + offsetof(MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH, EndingOffset)));
}

// 'BBS-Harddrive(SATA disk)'. The description runs to its terminator or the node's end,
// whichever comes first; a device type without a word shows '?': 'BBS-?(...)'.
VOID BbsNodeText(STRING_BUFFER *Str, const EFI_DEVICE_PATH_PROTOCOL *DevPath) {
  if (!NodeTextOpens(Str, DevPath, __LINE__, sizeof(BBS_BBS_DEVICE_PATH), u"BBS")) {
    return;
  }
  constexpr const CHAR16 *TypeWords[] = {u"?", u"Floppy", u"Harddrive", u"CDROM", u"PCMCIA", u"Usb", u"Net"};
  const UINT8 *Node = NodeBytes(DevPath);
  const UINT16 DeviceType = ReadUint16(Node + offsetof(BBS_BBS_DEVICE_PATH, DeviceType));
  const CHAR16 *Word = u"?";
  if (DeviceType == 0x80) {
    Word = u"BEV";
  } else if (DeviceType < sizeof(TypeWords) / sizeof(TypeWords[0])) {
    Word = TypeWords[DeviceType];
  }
  const UINTN DescriptionCount = NodeStringLength(Node, DevicePathNodeLength(DevPath), sizeof(BBS_BBS_DEVICE_PATH));
  AppendFormat(Str, u"-%s(%.*a)", Word, DescriptionCount, (const CHAR8 *)(Node + sizeof(BBS_BBS_DEVICE_PATH)));
}

// The separator between the instances of a path; the node itself is not read.
VOID EndInstanceNodeText(STRING_BUFFER *Str, const EFI_DEVICE_PATH_PROTOCOL *DevPath) {
  (VOID) DevPath;
  if (!LIB_CHECK_NOT_NULL(Str)) {
    return;
  }
  AppendFormat(Str, u",");
}

// The rows in their fixed order; a caller looks a node up by Type and SubType and stops at
// the row whose Function is null.
constexpr DEVICE_PATH_TEXT_ENTRY DevicePathTextTable[DEVICE_PATH_TEXT_ROWS + 1] = {
    {HARDWARE_DEVICE_PATH, HW_PCI_DP, PciNodeText},
    {HARDWARE_DEVICE_PATH, HW_PCCARD_DP, PcCardNodeText},
    {HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, MemMapNodeText},
    {HARDWARE_DEVICE_PATH, HW_VENDOR_DP, VendorNodeText},
    {HARDWARE_DEVICE_PATH, HW_CONTROLLER_DP, ControllerNodeText},
    {ACPI_DEVICE_PATH, ACPI_DP, AcpiNodeText},
    {ACPI_DEVICE_PATH, ACPI_EXTENDED_DP, AcpiExNodeText},
    {ACPI_DEVICE_PATH, ACPI_ADR_DP, AcpiAdrNodeText},
    {MESSAGING_DEVICE_PATH, MSG_ATAPI_DP, AtaNodeText},
    {MESSAGING_DEVICE_PATH, MSG_SCSI_DP, ScsiNodeText},
    {MESSAGING_DEVICE_PATH, MSG_FIBRECHANNEL_DP, FibreNodeText},
    {MESSAGING_DEVICE_PATH, MSG_1394_DP, Ieee1394NodeText},
    {MESSAGING_DEVICE_PATH, MSG_USB_DP, UsbNodeText},
    {MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP, UsbWwidNodeText},
    {MESSAGING_DEVICE_PATH, MSG_DEVICE_LOGICAL_UNIT_DP, LogicalUnitNodeText},
    {MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP, UsbClassNodeText},
    {MESSAGING_DEVICE_PATH, MSG_SATA_DP, SataNodeText},
    {MESSAGING_DEVICE_PATH, MSG_I2O_DP, I2oNodeText},
    {MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, MacNodeText},
    {MESSAGING_DEVICE_PATH, MSG_IPv4_DP, Ipv4NodeText},
    {MESSAGING_DEVICE_PATH, MSG_IPv6_DP, Ipv6NodeText},
    {MESSAGING_DEVICE_PATH, MSG_INFINIBAND_DP, InfinibandNodeText},
    {MESSAGING_DEVICE_PATH, MSG_UART_DP, UartNodeText},
    {MESSAGING_DEVICE_PATH, MSG_VENDOR_DP, VendorNodeText},
    {MESSAGING_DEVICE_PATH, MSG_ISCSI_DP, IscsiNodeText},
    {MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, HardDriveNodeText},
    {MEDIA_DEVICE_PATH, MEDIA_CDROM_DP, CdromNodeText},
    {MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, VendorNodeText},
    {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, FilePathNodeText},
    {MEDIA_DEVICE_PATH, MEDIA_PROTOCOL_DP, MediaProtocolNodeText},
    {MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, FvNodeText},
    {MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, FvFileNodeText},
    {MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP, OffsetNodeText},
    {BBS_DEVICE_PATH, BBS_BBS_DP, BbsNodeText},
    {END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE, EndInstanceNodeText},
    {0, 0, nullptr},
};
