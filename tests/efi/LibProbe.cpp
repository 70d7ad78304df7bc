// Test-only firmware image: shows, on real firmware, which collation interface start-up selected,
// a few calls through it, and the text of the volume's device path through the text table.
// Run through ShellBridge by the end-to-end suite, which checks the lines it prints.
#include "Library/DPath.h"
#include "Library/Handle.h"
#include "Library/IO.h"
#include "Library/Init.h"
#include "Library/Mem.h"
#include "Library/Str.h"

namespace {

// Which firmware protocol the selected interface belongs to.
const CHAR16 *CollationKind() {
  // Identity is decided by address: the library's own table is ruled out before any firmware
  // handle is searched.
  if (LibCollation == &BuiltinCollation) {
    return u"builtin";
  }
  struct {
    const EFI_GUID *Guid;
    const CHAR16 *Name;
  } const Kinds[] = {{&EFI_UNICODE_COLLATION2_PROTOCOL_GUID, u"UnicodeCollation2"},
                     {&EFI_UNICODE_COLLATION_PROTOCOL_GUID, u"UnicodeCollation"}};
  // Order matters: if one interface is installed under both GUIDs, the first row names it.
  for (const auto &Kind : Kinds) {
    UINTN Count = 0;
    EFI_HANDLE *Handles = nullptr;
    // A failed lookup, such as no handle carrying the protocol, moves on to the next GUID.
    if (EFI_ERROR(LibLocateHandleList(ByProtocol, Kind.Guid, nullptr, &Count, &Handles))) {
      continue;
    }
    bool Found = false;
    for (UINTN Index = 0; Index < Count && !Found; ++Index) {
      VOID *Interface = nullptr;
      // Several handles may carry the protocol, so the search runs until one yields the very
      // pointer start-up selected; Interface is compared only after a successful call.
      Found = !EFI_ERROR(LibBootServices->HandleProtocol(Handles[Index], Kind.Guid, &Interface)) &&
              Interface == LibCollation;
    }
    ReleasePool(Handles);
    if (Found) {
      return Kind.Name;
    }
  }
  return u"unknown";
}

// The text of a whole device path: each node through its row of the table, "/" between nodes.
VOID AppendDevicePathText(STRING_BUFFER *Text, const EFI_DEVICE_PATH_PROTOCOL *Node) {
  // The cap bounds the walk on a path that has no end node; text beyond 64 nodes is dropped.
  for (UINTN Nodes = 0; Nodes < 64; ++Nodes) {
    const UINT16 Length = DevicePathNodeLength(Node);
    // The mask ignores the top bit of the type, so 0xFF and 0x7F both count as an end node. An
    // end-of-instance node has another subtype and goes through the table like the rest.
    if ((Node->Type & 0x7F) == END_DEVICE_PATH_TYPE && Node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE) {
      return;
    }
    if (Nodes > 0) {
      AppendFormat(Text, u"/");
    }
    const DEVICE_PATH_TEXT_ENTRY *Row = DevicePathTextTable;
    // A row with a null Function closes the table, so that test comes first; the first matching
    // row wins.
    while (Row->Function != nullptr && (Row->Type != (Node->Type & 0x7F) || Row->SubType != Node->SubType)) {
      ++Row;
    }
    if (Row->Function != nullptr) {
      Row->Function(Text, Node);
    } else {
      // The type is printed unmasked here, unlike in the lookup.
      AppendFormat(Text, u"?(%d,%d)", Node->Type, Node->SubType);
    }
    // Four bytes is the node header's size. A length of 0 would leave Node in place and repeat its
    // text up to the cap.
    if (Length < 4) {
      return;
    }
    Node = (const EFI_DEVICE_PATH_PROTOCOL *)((const UINT8 *)Node + Length);
  }
}

} // namespace

extern "C" EFI_STATUS EFIAPI LibProbeMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  InitShellApp(ImageHandle, SystemTable);

  ConsolePrint(u"probe collation: %s '%a'\n", CollationKind(),
               LibCollation->SupportedLanguages ? LibCollation->SupportedLanguages : (CHAR8 *)"");
  CHAR16 Name[] = u"Hello.TXT";
  CHAR16 Pattern[] = u"*.txt";
  CHAR16 Other[] = u"*.efi";
  CHAR16 Lower[] = u"abc";
  CHAR16 Upper[] = u"ABD";
  CHAR16 Same[] = u"ABC";
  ConsolePrint(u"probe MetaiMatch Hello.TXT *.txt: %d\n", LibCollation->MetaiMatch(LibCollation, Name, Pattern));
  ConsolePrint(u"probe MetaiMatch Hello.TXT *.efi: %d\n", LibCollation->MetaiMatch(LibCollation, Name, Other));
  // Case must not count: "abc" sorts before "ABD" because C precedes D, whereas raw character
  // codes would put 'a' (0x61) after 'A' (0x41).
  const INTN Less = LibCollation->StriColl(LibCollation, Lower, Upper);
  const INTN Equal = LibCollation->StriColl(LibCollation, Same, Lower);
  ConsolePrint(u"probe StriColl abc ABD: %s\n", Less < 0 ? u"less" : Less == 0 ? u"equal" : u"greater");
  ConsolePrint(u"probe StriColl ABC abc: %s\n", Equal < 0 ? u"less" : Equal == 0 ? u"equal" : u"greater");

  EFI_LOADED_IMAGE_PROTOCOL *Image = nullptr;
  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  // The second call needs Image from the first, so the short-circuit keeps a failed lookup from
  // being dereferenced.
  if (EFI_ERROR(LibBootServices->HandleProtocol(ImageHandle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, (VOID **)&Image)) ||
      EFI_ERROR(LibBootServices->HandleProtocol(Image->DeviceHandle, &EFI_DEVICE_PATH_PROTOCOL_GUID, (VOID **)&Path))) {
    ConsolePrint(u"probe device path: none\n");
    return EFI_NOT_FOUND;
  }
  STRING_BUFFER Text = {};
  AppendDevicePathText(&Text, Path);
  ConsolePrint(u"probe device path: %s\n", Text.Text);
  // The buffer starts zeroed, and Text stays null if no node was appended, as for a path that is
  // only an end node.
  if (Text.Text != nullptr) {
    ReleasePool(Text.Text);
  }
  return EFI_SUCCESS;
}
