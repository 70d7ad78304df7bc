// Firmware-target link check: an image that references every public library routine, so the
// firmware build proves the whole library compiles and links freestanding.
#include "Library/DPath.h"
#include "Library/Handle.h"
#include "Library/IO.h"
#include "Library/Init.h"
#include "Library/Mem.h"
#include "Library/Misc.h"
#include "Library/Str.h"
#include "Library/math.h"

namespace {

// Taking each routine's address forces the linker to resolve it.
const void *const PublicRoutines[] = {
    (const void *)&InitShellApp,
    (const void *)&LibStartup,
    (const void *)&ReportFailedCheck,
    (const void *)&ShellCurrentDir,
    (const void *)&AllocatePool,
    (const void *)&AllocateZeroedPool,
    (const void *)&ReallocatePoolBlock,
    (const void *)&ReleasePool,
    (const void *)&FillBytes,
    (const void *)&ZeroBytes,
    (const void *)&MoveBytes,
    (const void *)&WideStrCopy,
    (const void *)&WideStrLength,
    (const void *)&WideStrTrim,
    (const void *)&AsciiStrLength,
    (const void *)&AsciiStrCompareN,
    (const void *)&MatchPattern,
    (const void *)&CharToUpper,
    (const void *)&CharToLower,
    (const void *)&BuiltinCollation,
    (const void *)&ShiftRight64,
    (const void *)&DivideWithRemainder64,
    (const void *)&RetryWithLargerBuffer,
    (const void *)&LibLocateHandleList,
    (const void *)&LibLocateProtocol,
    (const void *)&LibReadVariableWithSize,
    (const void *)&LibReadVariable,
    (const void *)&ReadPlatformLanguage,
    (const void *)&LibFindConfigTable,
    (const void *)&GuidsDiffer,
    (const void *)&FormatHexValue,
    (const void *)&FormatDecimalValue,
    (const void *)&FormatGuidText,
    (const void *)&FormatStatusText,
    (const void *)&FormatTimeText,
    (const void *)&LibSelectCollation,
    (const void *)&SelectCollationByProtocol,
    (const void *)&LibMatchLanguage,
    (const void *)&SearchLanguageListV,
    (const void *)&IsLanguageCodeValid,
    (const void *)&FormatToBufferV,
    (const void *)&FormatToPoolV,
    (const void *)&AppendFormatV,
    (const void *)&ConsolePrintV,
    (const void *)&ConsolePrintAt,
    (const void *)&DebugPrintMaskedV,
    (const void *)&StoreOutputPause,
    (const void *)&FormatToSink,
    (const void *)&RunFormat,
    (const void *)&NextTextChar,
    (const void *)&PutOutputChar,
    (const void *)&FlushOutput,
    (const void *)&EmitItem,
    (const void *)&SwitchAttribute,
    (const void *)&AppendToBuffer,
    (const void *)&AppendToPoolString,
    (const void *)&DebugSinkEmit,
    (const void *)&NextFormatArg,
    (const void *)&DevicePathTextTable,
    (const void *)&PciNodeText,
    (const void *)&PcCardNodeText,
    (const void *)&MemMapNodeText,
    (const void *)&VendorNodeText,
    (const void *)&ControllerNodeText,
    (const void *)&AcpiNodeText,
    (const void *)&AcpiExNodeText,
    (const void *)&AcpiAdrNodeText,
    (const void *)&AtaNodeText,
    (const void *)&ScsiNodeText,
    (const void *)&FibreNodeText,
    (const void *)&Ieee1394NodeText,
    (const void *)&UsbNodeText,
    (const void *)&UsbWwidNodeText,
    (const void *)&LogicalUnitNodeText,
    (const void *)&UsbClassNodeText,
    (const void *)&SataNodeText,
    (const void *)&I2oNodeText,
    (const void *)&MacNodeText,
    (const void *)&Ipv4NodeText,
    (const void *)&Ipv6NodeText,
    (const void *)&InfinibandNodeText,
    (const void *)&UartNodeText,
    (const void *)&IscsiNodeText,
    (const void *)&HardDriveNodeText,
    (const void *)&CdromNodeText,
    (const void *)&FilePathNodeText,
    (const void *)&MediaProtocolNodeText,
    (const void *)&FvNodeText,
    (const void *)&FvFileNodeText,
    (const void *)&OffsetNodeText,
    (const void *)&BbsNodeText,
    (const void *)&EndInstanceNodeText,
};

} // namespace

// Calls the templates that the address table does not list, then walks that table. No result is
// compared with an expected value, so success means that start-up worked and the calls returned,
// not that their output was right.
extern "C" EFI_STATUS EFIAPI LinkCheckMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  // Start-up comes first because the calls below print and allocate through the library.
  EFI_STATUS Status = InitShellApp(ImageHandle, SystemTable);
  // Start-up's own status is handed back unchanged, before any other library routine is called.
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // The variadic front ends instantiate for the argument kinds the system passes.
  CHAR16 Text[64];
  // The size is in bytes: 64 CHAR16 units make 128. Each argument has a different type and must
  // stay in step with its specifier: signed, unsigned, wide string, narrow string, character, GUID
  // pointer. With the GUID in its usual 36-character form, the text takes 58 characters and a
  // terminator, which leaves little room for more items.
  FormatToBuffer(Text, sizeof Text, u"%d %x %s %a %c %g", -1, 0xABCDu, u"wide", "narrow", u'c', &SMBIOS_TABLE_GUID);
  // The finished text is passed as an argument, not as the format, so a percent sign in it would
  // not be read as a specifier.
  ConsolePrint(u"%s\n", Text);
  // The language search's front end, with the candidate kinds the library passes.
  CHAR8 Platform[] = "fr-CA";
  // Platform is a writable array and the last candidate a string literal, so the call covers both
  // pointer kinds, CHAR8 * and a constant string. The supported languages are one list separated
  // by semicolons.
  CHAR8 *Match = SearchLanguageList("en-US;fr-FR", FALSE, Platform, "en-US");
  // A null result means there is nothing to release; otherwise the returned string is pool memory
  // that this caller owns.
  if (Match != nullptr) {
    ReleasePool(Match);
  }
  UINTN Resolved = 0;
  // Reading the table gives it a use. It has internal linkage, so without a reader it could be
  // dropped, and the references that force the linker to resolve each routine would go with it.
  for (const void *Routine : PublicRoutines) {
    // The comparison adds 1 for a non-null address and 0 for a null one, so the total equals the
    // table's length when every entry is resolved.
    Resolved += Routine != nullptr;
  }
  // This format string is narrow, while ConsolePrint above takes a wide one. The count is only
  // reported: a lower number would not change the status returned below.
  DebugPrintMasked(DEBUG_MASK_NOTE, "%d routines\n", Resolved);
  return EFI_SUCCESS;
}
