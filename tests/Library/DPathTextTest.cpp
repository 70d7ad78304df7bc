// Tests of the device path text forms: the table, every node kind, the choices inside the
// text functions, and malformed nodes placed so that a read past the node faults.
#include <string>
#include <utility>
#include <vector>

#include "Library/DPath.h"
#include "Library/IO.h"
#include "Library/Init.h"
#include "Library/Mem.h"
#include "tests/Library/CheckReports.h"
#include "tests/support/Fixture.h"

namespace {

constexpr char DPathFile[] = "Library/DPath.cpp";
constexpr char AcpiExShort[] =
    "( (((EFI_DEVICE_PATH_PROTOCOL *) DevPath)->Length[0]) | (((EFI_DEVICE_PATH_PROTOCOL *) DevPath)->Length[1] << 8) "
    ") >= sizeof (ACPI_EXTENDED_HID_DEVICE_PATH_WITH_STR)";

// ---- Node builder ---------------------------------------------------------------------------

using Bytes = std::vector<UINT8>;

Bytes U8(UINT8 Value) { return {Value}; }
Bytes U16(UINT16 Value) { return {(UINT8)Value, (UINT8)(Value >> 8)}; }
Bytes U32(UINT32 Value) { return {(UINT8)Value, (UINT8)(Value >> 8), (UINT8)(Value >> 16), (UINT8)(Value >> 24)}; }
Bytes U64(UINT64 Value) {
  Bytes Out = U32((UINT32)Value);
  const Bytes High = U32((UINT32)(Value >> 32));
  Out.insert(Out.end(), High.begin(), High.end());
  return Out;
}
Bytes operator+(Bytes First, const Bytes &Second) {
  First.insert(First.end(), Second.begin(), Second.end());
  return First;
}
Bytes Zeros(size_t Count) { return Bytes(Count, 0); }
Bytes GuidBytes(const EFI_GUID &Guid) {
  Bytes Out = U32(Guid.Data1);
  for (const Bytes &Part : {U16(Guid.Data2), U16(Guid.Data3), Bytes(Guid.Data4, Guid.Data4 + 8)}) {
    Out.insert(Out.end(), Part.begin(), Part.end());
  }
  return Out;
}
// A CHAR8 string, with its terminator unless Terminated is false.
Bytes Ascii(const std::string &Text, bool Terminated = true) {
  Bytes Out(Text.begin(), Text.end());
  if (Terminated) {
    Out.push_back(0);
  }
  return Out;
}
// A CHAR16 string in little-endian bytes, with its terminator unless Terminated is false.
Bytes Wide(const std::u16string &Text, bool Terminated = true) {
  Bytes Out;
  for (char16_t C : Text) {
    Out.push_back((UINT8)C);
    Out.push_back((UINT8)(C >> 8));
  }
  if (Terminated) {
    Out.insert(Out.end(), {0, 0});
  }
  return Out;
}

// A node of the given kind whose Length covers exactly its header and fields.
Bytes Node(UINT8 Type, UINT8 SubType, std::initializer_list<Bytes> Fields) {
  Bytes Out = {Type, SubType, 0, 0};
  for (const Bytes &Field : Fields) {
    Out.insert(Out.end(), Field.begin(), Field.end());
  }
  Out[2] = (UINT8)Out.size();
  Out[3] = (UINT8)(Out.size() >> 8);
  return Out;
}

// The node cut to Length bytes, its Length field saying so. Below 4 the header stays whole,
// since the Length field itself has to be read.
Bytes Cut(Bytes Whole, size_t Length) {
  Whole.resize(Length < 4 ? 4 : Length);
  Whole[2] = (UINT8)Length;
  Whole[3] = (UINT8)(Length >> 8);
  return Whole;
}

constexpr EFI_GUID TestGuid = {0x12345678, 0x9ABC, 0xDEF0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
const std::string TestGuidText = "12345678-9ABC-DEF0-0123-456789ABCDEF";

// A MAC address field: the given bytes, then zeros up to 32, then the interface type.
Bytes MacFields(const Bytes &Address, UINT8 IfType) {
  Bytes Out = Address;
  Out.resize(32, 0);
  Out.push_back(IfType);
  return Out;
}

Bytes Uart(UINT64 Baud, UINT8 DataBits, UINT8 Parity, UINT8 StopBits) {
  return Node(3, 14, {U32(0), U64(Baud), U8(DataBits), U8(Parity), U8(StopBits)});
}
Bytes Iscsi(UINT16 Protocol, UINT16 Options, const Bytes &Name) {
  return Node(3, 19, {U16(Protocol), U16(Options), U64(0x2A), U16(1), Name});
}
Bytes HardDrive(const Bytes &Signature, UINT8 MbrType, UINT8 SignatureType) {
  Bytes Sig = Signature;
  Sig.resize(16, 0);
  return Node(4, 1, {U32(1), U64(0x800), U64(0x100000), Sig, U8(MbrType), U8(SignatureType)});
}
Bytes Bbs(UINT16 DeviceType, const Bytes &Description) { return Node(5, 1, {U16(DeviceType), U16(0), Description}); }
Bytes AcpiEx(UINT32 Hid, UINT32 Uid, UINT32 Cid, const Bytes &Strings) {
  return Node(2, 2, {U32(Hid), U32(Uid), U32(Cid), Strings});
}
Bytes Vendor(UINT8 Type, const EFI_GUID &Guid, const Bytes &Data = {}) {
  return Node(Type, Type == 1 ? 4 : Type == 3 ? 10 : 3, {GuidBytes(Guid), Data});
}
Bytes Sas(UINT16 Topology) {
  return Vendor(3, DEVICE_PATH_MESSAGING_SAS, [&] {
    Bytes Data = U32(0x5A);
    for (const Bytes &Part : {U64(0x5000C50012345678), U64(0), U16(Topology), U16(3)}) {
      Data.insert(Data.end(), Part.begin(), Part.end());
    }
    return Data;
  }());
}

// ---- Fixture --------------------------------------------------------------------------------

struct TextRow {
  int Line;
  Bytes Node;
  std::string Expected;
};

class DPathTextTest : public SimTest {
protected:
  void SetUp() override {
    SimTest::SetUp();
    Fw.InstallCheckReporter();
    StartLibrary();
  }

  // The node is placed so that its last byte is the last mapped one: a read past it faults.
  const EFI_DEVICE_PATH_PROTOCOL *Place(const Bytes &NodeBytes) {
    return (const EFI_DEVICE_PATH_PROTOCOL *)Fw.PlaceBelow4G(NodeBytes.data(), NodeBytes.size());
  }

  // The text one function appends to an empty string; the string is released here.
  std::string RenderWith(DEVICE_PATH_TEXT_FUNCTION Function, const Bytes &NodeBytes) {
    STRING_BUFFER Str = {nullptr, 0, 0};
    Function(&Str, Place(NodeBytes));
    const std::string Text = Str.Text != nullptr ? Utf8(Str.Text) : std::string();
    if (Str.Text != nullptr) {
      ReleasePool(Str.Text);
    }
    return Text;
  }

  // The text of a node through the table row of its Type and SubType.
  std::string Render(const Bytes &NodeBytes) {
    for (const DEVICE_PATH_TEXT_ENTRY *Row = DevicePathTextTable; Row->Function != nullptr; ++Row) {
      if (Row->Type == NodeBytes[0] && Row->SubType == NodeBytes[1]) {
        return RenderWith(Row->Function, NodeBytes);
      }
    }
    ADD_FAILURE() << "no row for type " << (int)NodeBytes[0] << " subtype " << (int)NodeBytes[1];
    return {};
  }

  // Every row renders its text with no failed check.
  void ExpectTexts(const std::vector<TextRow> &Rows) {
    for (const TextRow &Row : Rows) {
      SCOPED_TRACE(testing::Message() << "line " << Row.Line);
      const size_t Mark = Fw.FailedChecks().size();
      EXPECT_EQ(Render(Row.Node), Row.Expected);
      EXPECT_EQ(ChecksSince(Fw, Mark, DPathFile), Expressions{});
    }
  }
};

// ---- The table ------------------------------------------------------------------------------

TEST_F(DPathTextTest, DevicePathTextTable) {
  // The stored order; the end-of-entire-path node (0x7F/0xFF) has no row.
  const std::vector<std::pair<int, int>> Expected = {
      {1, 1},  {1, 2},  {1, 3},  {1, 4},  {1, 5},  {2, 1}, {2, 2},  {2, 3},  {3, 1},  {3, 2}, {3, 3},   {3, 4},
      {3, 5},  {3, 16}, {3, 17}, {3, 15}, {3, 18}, {3, 6}, {3, 11}, {3, 12}, {3, 13}, {3, 9}, {3, 14},  {3, 10},
      {3, 19}, {4, 1},  {4, 2},  {4, 3},  {4, 4},  {4, 5}, {4, 7},  {4, 6},  {4, 8},  {5, 1}, {0x7F, 1}};
  ASSERT_EQ(Expected.size(), DEVICE_PATH_TEXT_ROWS);
  std::vector<std::pair<int, int>> Stored;
  for (UINTN Index = 0; Index < DEVICE_PATH_TEXT_ROWS; ++Index) {
    Stored.emplace_back(DevicePathTextTable[Index].Type, DevicePathTextTable[Index].SubType);
    EXPECT_NE(DevicePathTextTable[Index].Function, nullptr) << "row " << Index + 1;
  }
  EXPECT_EQ(Stored, Expected);
  const DEVICE_PATH_TEXT_ENTRY &End = DevicePathTextTable[DEVICE_PATH_TEXT_ROWS];
  EXPECT_EQ(End.Type, 0);
  EXPECT_EQ(End.SubType, 0);
  EXPECT_EQ(End.Function, nullptr);
  // One function serves the three vendor rows.
  for (UINTN Index : {3, 23, 27}) {
    EXPECT_EQ(DevicePathTextTable[Index].Function, &VendorNodeText) << "row " << Index + 1;
  }
}

// Null arguments are reported and nothing is appended; the end-of-instance node reads no node,
// so it checks only Str and appends its separator whatever DevPath is.
TEST_F(DPathTextTest, NullArguments) {
  const Bytes Any = Zeros(64);
  for (UINTN Index = 0; Index < DEVICE_PATH_TEXT_ROWS; ++Index) {
    const DEVICE_PATH_TEXT_ENTRY &Row = DevicePathTextTable[Index];
    SCOPED_TRACE(testing::Message() << "row " << Index + 1);
    const bool ReadsNode = Row.Function != EndInstanceNodeText;
    Bytes Valid = Any;
    Valid[0] = Row.Type;
    Valid[1] = Row.SubType;
    Valid[2] = 64;

    size_t Mark = Fw.FailedChecks().size();
    Row.Function(nullptr, Place(Valid));
    EXPECT_EQ(ChecksSince(Fw, Mark, DPathFile), Expressions{"Str != ((void *) 0)"});

    Mark = Fw.FailedChecks().size();
    STRING_BUFFER Str = {nullptr, 0, 0};
    Row.Function(&Str, nullptr);
    const Expressions NodeChecks = ReadsNode ? Expressions{"DevPath != ((void *) 0)"} : Expressions{};
    EXPECT_EQ(ChecksSince(Fw, Mark, DPathFile), NodeChecks);
    EXPECT_EQ(Utf8(Str.Text), ReadsNode ? "(null)" : ",");
    if (Str.Text != nullptr) {
      ReleasePool(Str.Text);
    }

    Mark = Fw.FailedChecks().size();
    Row.Function(nullptr, nullptr);
    Expressions BothChecks = {"Str != ((void *) 0)"};
    BothChecks.insert(BothChecks.end(), NodeChecks.begin(), NodeChecks.end());
    EXPECT_EQ(ChecksSince(Fw, Mark, DPathFile), BothChecks);
  }
}

// ---- One node of every row ------------------------------------------------------------------

TEST_F(DPathTextTest, EveryRow) {
  const std::string G = TestGuidText;
  ExpectTexts({
      {__LINE__, Node(1, 1, {U8(1), U8(3)}), "Pci(3|1)"},
      {__LINE__, Node(1, 2, {U8(0x0A)}), "Pccard(FunctionA)"},
      {__LINE__, Node(1, 3, {U32(11), U64(0xFED00000), U64(0x1FED003FF)}), "MemMap(11:FED00000-1FED003FF)"},
      {__LINE__, Vendor(1, TestGuid, {0xAB}), "VenHw(" + G + ",AB)"},
      {__LINE__, Node(1, 5, {U32(2)}), "Ctrl(2)"},
      {__LINE__, Node(2, 1, {U32(0x050141D0), U32(0)}), "Acpi(PNP0501,0)"},
      {__LINE__, AcpiEx(0x0A0841D0, 1, 0x0A0341D0, Ascii("HIDS") + Ascii("UIDS") + Ascii("CIDS")),
       "AcpiEx(PNP0A08,PNP0A03,1,HIDS,CIDS,UIDS)"},
      {__LINE__, Node(2, 3, {U32(0x80010100)}), "AcpiAdr(80010100)"},
      {__LINE__, Node(3, 1, {U8(1), U8(0), U16(0)}), "Ata(Secondary,Master)"},
      {__LINE__, Node(3, 2, {U16(2), U16(0x10)}), "Scsi(Pun2,Lun10)"},
      {__LINE__, Node(3, 3, {U32(0xFFFFFFFF), U64(0x5005076300C70A7B), U64(0x100000000)}),
       "Fibre(Wwn5005076300C70A7B,Lun100000000)"},
      {__LINE__, Node(3, 4, {U32(0xFFFFFFFF), U64(0x0011223344556677)}), "1394(11223344556677)"},
      {__LINE__, Node(3, 5, {U8(2), U8(1)}), "Usb(2,1)"},
      {__LINE__, Node(3, 16, {U16(1), U16(0x0781), U16(0x5567), Wide(u"SN1")}), "UsbWwid(781,5567,1,\"WWID\")"},
      {__LINE__, Node(3, 17, {U8(3)}), "Unit(3)"},
      {__LINE__, Node(3, 15, {U16(0x046D), U16(0xC52B), U8(3), U8(1), U8(2)}), "Usb Class(46D,C52B,3,1,2)"},
      {__LINE__, Node(3, 18, {U16(1), U16(2), U16(3)}), "Sata(1,2,3)"},
      {__LINE__, Node(3, 6, {U32(0x1F)}), "I2O(1F)"},
      {__LINE__, Node(3, 11, {MacFields({0x52, 0x54, 0x00, 0x12, 0x34, 0x56}, 1)}), "Mac(525400123456)"},
      {__LINE__, Node(3, 12, {U32(0x0100000A), Bytes{192, 168, 1, 10}, U16(68), U16(3260), U16(6), U8(0)}),
       "IPv4(192.168.1.10:3260)"},
      {__LINE__,
       Node(3, 13,
            {Zeros(16), Bytes{0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xAB, 0x01}, U16(0), U16(0), U16(6),
             U8(0)}),
       "IPv6(2001:0DB8:0000:0000:0000:0000:0000:AB01)"},
      {__LINE__, Node(3, 9, {U32(1), GuidBytes(TestGuid), U64(0x10), U64(0x20), U64(0x30)}),
       "Infiniband(1," + G + ",10,20,30)"},
      {__LINE__, Uart(115200, 8, 1, 1), "Uart(115200,N,8,1)"},
      {__LINE__, Vendor(3, TestGuid), "VenMsg(" + G + ")"},
      {__LINE__, Iscsi(0, 0, Ascii("iqn.2024-01.org.example:disk")),
       "iSCSI(iqn.2024-01.org.example:disk,1,2A,None,None,CHAP_BI,TCP)"},
      {__LINE__, HardDrive(GuidBytes(TestGuid), 2, 2), "HD(Part1,Sig" + G + ")"},
      {__LINE__, Node(4, 2, {U32(1), U64(0x100), U64(0x200)}), "CDROM(Entry1)"},
      {__LINE__, Vendor(4, TestGuid, {0x01, 0x02}), "VenMedia(" + G + ",0102)"},
      {__LINE__, Node(4, 4, {Wide(u"\\EFI\\BOOT\\BOOTX64.EFI")}), "\\EFI\\BOOT\\BOOTX64.EFI"},
      {__LINE__, Node(4, 5, {GuidBytes(TestGuid)}), "Media(" + G + ")"},
      {__LINE__, Node(4, 7, {GuidBytes(TestGuid)}), "Fv(" + G + ")"},
      {__LINE__, Node(4, 6, {GuidBytes(TestGuid)}), G},
      // The reserved word at 4 is not part of either offset.
      {__LINE__, Node(4, 8, {U32(0xAAAAAAAA), U64(0x1000), U64(0x1FFF)}), "Offset(1000,1FFF)"},
      {__LINE__, Bbs(2, Ascii("SATA disk")), "BBS-Harddrive(SATA disk)"},
      {__LINE__, Node(0x7F, 1, {}), ","},
      // The volume of a virtio disk on q35 under OVMF.
      {__LINE__, Node(2, 1, {U32(0x0A0341D0), U32(0)}), "Acpi(PNP0A03,0)"},
      {__LINE__, Node(1, 1, {U8(0), U8(2)}), "Pci(2|0)"},
  });
}

// The text goes after what the string holds, with no separator.
TEST_F(DPathTextTest, AppendsToTheString) {
  STRING_BUFFER Str = {nullptr, 0, 0};
  AppendFormat(&Str, u"Acpi(PNP0A03,0)/");
  PciNodeText(&Str, Place(Node(1, 1, {U8(0), U8(2)})));
  EXPECT_EQ(Utf8(Str.Text), "Acpi(PNP0A03,0)/Pci(2|0)");
  ReleasePool(Str.Text);
}

// ---- Choices inside the text functions ------------------------------------------------------

TEST_F(DPathTextTest, AcpiNodeText) {
  ExpectTexts({
      {__LINE__, Node(2, 1, {U32(0x0A0341D0), U32(0x1F)}), "Acpi(PNP0A03,1F)"},
      // Not PNP: all eight digits, leading zeros included.
      {__LINE__, Node(2, 1, {U32(0x00001234), U32(0)}), "Acpi(00001234,0)"},
      {__LINE__, Node(2, 1, {U32(0x41D00A03), U32(0)}), "Acpi(41D00A03,0)"},
  });
}

TEST_F(DPathTextTest, AcpiExNodeText) {
  ExpectTexts({
      {__LINE__, AcpiEx(0x0A0341D0, 0, 0x0A0341D0, Ascii("") + Ascii("") + Ascii("") + Zeros(1)),
       "AcpiEx(PNP0A03,PNP0A03,0,NULL,NULL,NULL)"},
      {__LINE__, AcpiEx(0x00012345, 0xAB, 0x0000ABCD, Ascii("") + Ascii("U") + Ascii("")),
       "AcpiEx(00012345,0000ABCD,AB,NULL,NULL,U)"},
      {__LINE__, AcpiEx(0x0A0341D0, 0, 0x0A0341D0, Ascii("") + Ascii("") + Ascii("CID")),
       "AcpiEx(PNP0A03,PNP0A03,0,NULL,CID,NULL)"},
  });
}

TEST_F(DPathTextTest, AcpiAdrNodeText) {
  ExpectTexts({
      {__LINE__, Node(2, 3, {U32(1), U32(2), U32(3)}), "AcpiAdr(1,2,3)"},
      {__LINE__, Node(2, 3, {U32(0x80010100), U32(0x80010200)}), "AcpiAdr(80010100,80010200)"},
  });
}

TEST_F(DPathTextTest, AtaNodeText) {
  ExpectTexts({
      {__LINE__, Node(3, 1, {U8(0), U8(1), U16(0)}), "Ata(Primary,Slave)"},
      {__LINE__, Node(3, 1, {U8(0xFF), U8(0x80), U16(0)}), "Ata(Secondary,Slave)"},
  });
}

TEST_F(DPathTextTest, SataNodeText) {
  ExpectTexts({
      {__LINE__, Node(3, 18, {U16(1), U16(0x8000), U16(0)}), "Sata(1,0)"},
      {__LINE__, Node(3, 18, {U16(1), U16(0xFFFF), U16(2)}), "Sata(1,2)"},
      {__LINE__, Node(3, 18, {U16(1), U16(0x7FFF), U16(2)}), "Sata(1,7FFF,2)"},
  });
}

TEST_F(DPathTextTest, MacNodeText) {
  const Bytes Address = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
  ExpectTexts({
      {__LINE__, Node(3, 11, {MacFields(Address, 0)}), "Mac(001122334455)"},
      {__LINE__, Node(3, 11, {MacFields(Address, 6)}), "Mac(0011223344556677" + std::string(48, '0') + ")"},
  });
}

TEST_F(DPathTextTest, UartNodeText) {
  ExpectTexts({
      {__LINE__, Uart(0, 0, 0, 0), "Uart(DEFAULT,D,D,D)"},
      {__LINE__, Uart(9600, 7, 2, 2), "Uart(9600,E,7,1.5)"},
      {__LINE__, Uart(38400, 8, 3, 3), "Uart(38400,O,8,2)"},
      {__LINE__, Uart(1, 5, 4, 4), "Uart(1,M,5,x)"},
      {__LINE__, Uart(2, 6, 5, 0), "Uart(2,S,6,D)"},
      {__LINE__, Uart(3, 8, 6, 0xFF), "Uart(3,x,8,x)"},
  });
}

TEST_F(DPathTextTest, IscsiNodeText) {
  ExpectTexts({
      {__LINE__, Iscsi(0, 0x0002, Ascii("t")), "iSCSI(t,1,2A,CRC32C,None,CHAP_BI,TCP)"},
      {__LINE__, Iscsi(0, 0x0008 | 0x1000, Ascii("t")), "iSCSI(t,1,2A,None,CRC32C,CHAP_UNI,TCP)"},
      // "None" wins over CHAP_UNI.
      {__LINE__, Iscsi(1, 0x0800 | 0x1000, Ascii("t")), "iSCSI(t,1,2A,None,None,None,reserved)"},
  });
}

TEST_F(DPathTextTest, HardDriveNodeText) {
  ExpectTexts({
      {__LINE__, HardDrive({0x78, 0x56, 0x34, 0x12, 0xFF}, 1, 1), "HD(Part1,Sig12345678)"},
      {__LINE__, HardDrive(GuidBytes(TestGuid), 1, 0), "HD(Part1,MBRType=01,SigType=00)"},
      {__LINE__, HardDrive({}, 2, 3), "HD(Part1,MBRType=02,SigType=03)"},
  });
}

TEST_F(DPathTextTest, BbsNodeText) {
  ExpectTexts({
      {__LINE__, Bbs(0x80, Ascii("iPXE")), "BBS-BEV(iPXE)"},
      {__LINE__, Bbs(7, Ascii("x")), "BBS-?(x)"},
      {__LINE__, Bbs(0, Ascii("")), "BBS-?()"},
      {__LINE__, Bbs(1, Ascii("A")), "BBS-Floppy(A)"},
      {__LINE__, Bbs(6, Ascii("PXE")), "BBS-Net(PXE)"},
  });
}

TEST_F(DPathTextTest, FilePathNodeText) {
  ExpectTexts({
      {__LINE__, Node(4, 4, {Wide(u"  \\EFI\\BOOT ")}), "\\EFI\\BOOT"},
      {__LINE__, Node(4, 4, {Wide(u"   ")}), ""},
      {__LINE__, Node(4, 4, {}), ""},
      // Not terminated inside the node: the text ends with the node.
      {__LINE__, Node(4, 4, {Wide(u"SN.txt", false)}), "SN.txt"},
  });
}

// Without pool for the copy nothing is appended and the caller's string stays as it was.
TEST_F(DPathTextTest, FilePathNodeTextWithoutPool) {
  STRING_BUFFER Str = {nullptr, 0, 0};
  AppendFormat(&Str, u"Pci(2|0)/");
  const EFI_DEVICE_PATH_PROTOCOL *Path = Place(Node(4, 4, {Wide(u"\\SN.txt")}));
  Fw.FailAllocationNumber(1);
  FilePathNodeText(&Str, Path);
  EXPECT_EQ(Utf8(Str.Text), "Pci(2|0)/");
  ReleasePool(Str.Text);
}

TEST_F(DPathTextTest, VendorNodeText) {
  const std::string G = TestGuidText;
  ExpectTexts({
      // A known messaging GUID decides the whole text, whatever data follows.
      {__LINE__, Vendor(3, DEVICE_PATH_MESSAGING_VT_100, {1, 2, 3}), "VenVt100()"},
      {__LINE__, Vendor(3, DEVICE_PATH_MESSAGING_PC_ANSI), "VenPcAnsi()"},
      {__LINE__, Vendor(3, DEVICE_PATH_MESSAGING_VT_100_PLUS), "VenVt100Plus()"},
      {__LINE__, Vendor(3, DEVICE_PATH_MESSAGING_VT_UTF8), "VenUft8()"},
      {__LINE__, Vendor(3, EFI_DEBUGPORT_PROTOCOL_GUID), "DebugPort()"},
      // The same GUIDs elsewhere are plain vendor GUIDs.
      {__LINE__, Vendor(1, DEVICE_PATH_MESSAGING_VT_100), "VenHw(DFA66065-B419-11D3-9A2D-0090273FC14D)"},
      {__LINE__, Vendor(4, DEVICE_PATH_MESSAGING_PC_ANSI, {0xFF}), "VenMedia(E0C14753-F9BE-11D2-9A0C-0090273FC14D,FF)"},
      // Unknown GUID, with and without data.
      {__LINE__, Vendor(3, TestGuid), "VenMsg(" + G + ")"},
      {__LINE__, Vendor(3, TestGuid, {0x01, 0x02}), "VenMsg(" + G + ",0102)"},
      // UART flow control by the map's low two bits; 3 appends nothing at all.
      {__LINE__, Vendor(3, DEVICE_PATH_MESSAGING_UART_FLOW_CONTROL, U32(0)), "UartFlowCtrl(None)"},
      {__LINE__, Vendor(3, DEVICE_PATH_MESSAGING_UART_FLOW_CONTROL, U32(1)), "UartFlowCtrl(Hardware)"},
      {__LINE__, Vendor(3, DEVICE_PATH_MESSAGING_UART_FLOW_CONTROL, U32(0xFFFFFFFE)), "UartFlowCtrl(XonXoff)"},
      {__LINE__, Vendor(3, DEVICE_PATH_MESSAGING_UART_FLOW_CONTROL, U32(3)), ""},
      // SAS topologies: address, logical unit, relative target port, topology words, then
      // the UINT32 at 20.
      {__LINE__, Sas(0x0000), "SAS(5000C50012345678,0,3,NoTopology,0,0,0,5A)"},
      {__LINE__, Sas(0x0001), "SAS(5000C50012345678,0,3,SAS,Internal,Direct,0,5A)"},
      {__LINE__, Sas(0xAB72), "SAS(5000C50012345678,0,3,SATA,External,Expanded,AB,5A)"},
      {__LINE__, Sas(0x0F03), "SAS(5000C50012345678,0,3,0,0,0,0,5A)"},
  });
  // A Type without a kind word; no row of the table sends one here.
  EXPECT_EQ(RenderWith(VendorNodeText, Vendor(2, TestGuid)), "Ven?(" + G + ")");
}

// ---- Malformed nodes ------------------------------------------------------------------------

struct MalformedRow {
  int Line;
  Bytes Node; // placed exactly: its last byte is the last readable one
  std::string Expected;
  Expressions Checks;
};

TEST_F(DPathTextTest, MalformedNodes) {
  const Bytes Pci = Node(1, 1, {U8(0), U8(2)});
  const Bytes Mac = Node(3, 11, {MacFields({1, 2, 3, 4, 5, 6}, 1)});
  const std::vector<MalformedRow> Rows = {
      // Shorter than the fields: the node's name and "(?)".
      {__LINE__, Cut(Pci, 5), "Pci(?)", {}},
      {__LINE__, Cut(Pci, 0), "Pci(?)", {}},
      {__LINE__, Cut(Uart(9600, 8, 1, 1), 18), "Uart(?)", {}},
      {__LINE__, Cut(HardDrive({}, 1, 0), 41), "HD(?)", {}},
      {__LINE__, Cut(Node(4, 6, {GuidBytes(TestGuid)}), 19), "FvFile(?)", {}},
      // MAC: the interface type byte lies outside the node.
      {__LINE__, Cut(Mac, 36), "Mac(?)", {}},
      {__LINE__, Cut(Mac, 10), "Mac(?)", {}},
      // Vendor nodes without their GUID, or without the fields a known GUID's text needs.
      {__LINE__, Cut(Vendor(1, TestGuid), 19), "VenHw(?)", {}},
      {__LINE__, Cut(Vendor(3, TestGuid), 4), "VenMsg(?)", {}},
      {__LINE__, Vendor(3, DEVICE_PATH_MESSAGING_UART_FLOW_CONTROL, {1, 0}), "UartFlowCtrl(?)", {}},
      {__LINE__, Cut(Sas(1), 43), "SAS(?)", {}},
      // AcpiAdr below its first value; a partial value at the end is not shown.
      {__LINE__, Cut(Node(2, 3, {U32(1)}), 7), "AcpiAdr(?)", {}},
      {__LINE__, Cut(Node(2, 3, {U32(1)}), 2), "AcpiAdr(?)", {}},
      {__LINE__, Node(2, 3, {U32(1), U32(2), U16(3)}), "AcpiAdr(1,2)", {}},
      // Expanded ACPI below 20 bytes is reported; with its three numbers it is still shown.
      {__LINE__, Cut(AcpiEx(0x0A0341D0, 0, 0x0A0341D0, {}), 15), "AcpiEx(?)", {AcpiExShort}},
      {__LINE__, AcpiEx(0x0A0341D0, 0, 0x0A0341D0, {}), "AcpiEx(PNP0A03,PNP0A03,0,NULL,NULL,NULL)", {AcpiExShort}},
      {__LINE__,
       AcpiEx(0x0A0341D0, 0, 0x0A0341D0, Ascii("") + Ascii("") + Ascii("")),
       "AcpiEx(PNP0A03,PNP0A03,0,NULL,NULL,NULL)",
       {AcpiExShort}},
      // Strings that run to the node's end.
      {__LINE__,
       AcpiEx(0x0A0341D0, 0, 0x0A0341D0, Ascii("HID", false)),
       "AcpiEx(PNP0A03,PNP0A03,0,HID,NULL,NULL)",
       {AcpiExShort}},
      {__LINE__,
       AcpiEx(0x0A0341D0, 0, 0x0A0341D0, Ascii("HID") + Ascii("UIDX", false)),
       "AcpiEx(PNP0A03,PNP0A03,0,HID,NULL,UIDX)",
       {}},
      {__LINE__, Iscsi(0, 0, Ascii("iqn", false)), "iSCSI(iqn,1,2A,None,None,CHAP_BI,TCP)", {}},
      {__LINE__, Iscsi(0, 0, {}), "iSCSI(,1,2A,None,None,CHAP_BI,TCP)", {}},
      {__LINE__, Cut(Iscsi(0, 0, {}), 17), "iSCSI(?)", {}},
      {__LINE__, Bbs(6, Ascii("PXE", false)), "BBS-Net(PXE)", {}},
      {__LINE__, Bbs(6, {}), "BBS-Net()", {}},
      // File paths: below the header, and an odd byte count (the stray byte is no character).
      {__LINE__, Cut(Node(4, 4, {}), 3), "FilePath(?)", {}},
      {__LINE__, Node(4, 4, {Wide(u"ab", false), U8('c')}), "ab", {}},
  };
  for (const MalformedRow &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    const size_t Mark = Fw.FailedChecks().size();
    EXPECT_EQ(Render(Row.Node), Row.Expected);
    EXPECT_EQ(ChecksSince(Fw, Mark, DPathFile), Row.Checks);
  }
}

// Every node of EveryRow's kinds cut to every shorter Length, each placed so that a read past
// its end faults: no function reads outside its node whatever Length says.
TEST_F(DPathTextTest, NoReadPastTheNode) {
  const std::vector<Bytes> Nodes = {
      Node(1, 1, {U8(1), U8(3)}),
      Node(1, 2, {U8(1)}),
      Node(1, 3, {U32(1), U64(2), U64(3)}),
      Vendor(1, TestGuid, {1, 2}),
      Node(1, 5, {U32(2)}),
      Node(2, 1, {U32(0x0A0341D0), U32(0)}),
      AcpiEx(0x0A0341D0, 0, 0x0A0341D0, Ascii("H") + Ascii("U") + Ascii("C")),
      Node(2, 3, {U32(1), U32(2)}),
      Node(3, 1, {U8(1), U8(0), U16(0)}),
      Node(3, 2, {U16(2), U16(0x10)}),
      Node(3, 3, {U32(0), U64(1), U64(2)}),
      Node(3, 4, {U32(0), U64(1)}),
      Node(3, 5, {U8(2), U8(1)}),
      Node(3, 16, {U16(1), U16(2), U16(3), Wide(u"S")}),
      Node(3, 17, {U8(3)}),
      Node(3, 15, {U16(1), U16(2), U8(3), U8(1), U8(2)}),
      Node(3, 18, {U16(1), U16(2), U16(3)}),
      Node(3, 6, {U32(0x1F)}),
      Node(3, 11, {MacFields({1, 2, 3, 4, 5, 6}, 7)}),
      Node(3, 12, {Zeros(4), Bytes{10, 0, 0, 1}, U16(1), U16(2), U16(6), U8(0)}),
      Node(3, 13, {Zeros(32), U16(0), U16(0), U16(6), U8(0)}),
      Node(3, 9, {U32(1), GuidBytes(TestGuid), U64(1), U64(2), U64(3)}),
      Uart(9600, 8, 1, 1),
      Vendor(3, TestGuid, {1}),
      Vendor(3, DEVICE_PATH_MESSAGING_UART_FLOW_CONTROL, U32(1)),
      Sas(2),
      Iscsi(0, 0, Ascii("iqn")),
      HardDrive(GuidBytes(TestGuid), 2, 2),
      Node(4, 2, {U32(1), U64(0), U64(0)}),
      Vendor(4, TestGuid, {1}),
      Node(4, 4, {Wide(u"\\a")}),
      Node(4, 5, {GuidBytes(TestGuid)}),
      Node(4, 7, {GuidBytes(TestGuid)}),
      Node(4, 6, {GuidBytes(TestGuid)}),
      Node(4, 8, {U32(0), U64(1), U64(2)}),
      Bbs(6, Ascii("PXE")),
      Node(0x7F, 1, {}),
  };
  for (const Bytes &Whole : Nodes) {
    for (size_t Length = 0; Length < Whole.size(); ++Length) {
      SCOPED_TRACE(testing::Message() << "type " << (int)Whole[0] << " subtype " << (int)Whole[1] << " length "
                                      << Length);
      const size_t Mark = Fw.FailedChecks().size();
      Render(Cut(Whole, Length));
      // Only a cut AcpiEx node is reported, as short; every other node is quiet.
      const bool AcpiEx = Whole[0] == 2 && Whole[1] == 2;
      const std::vector<std::string> Got = ChecksSince(Fw, Mark, DPathFile);
      for (const std::string &Check : Got) {
        EXPECT_TRUE(AcpiEx) << "unexpected failed check " << Check;
        EXPECT_EQ(Check, AcpiExShort);
      }
    }
  }
}

} // namespace
