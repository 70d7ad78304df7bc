// Firmware-target link check: an image that references every public library routine, so the
// firmware build proves the whole library compiles and links freestanding.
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
    (const void *)&InitShellApp, (const void *)&LibStartup, (const void *)&ReportFailedCheck,
    (const void *)&ShellCurrentDir,
    (const void *)&AllocatePool, (const void *)&AllocateZeroedPool, (const void *)&ReallocatePoolBlock,
    (const void *)&ReleasePool, (const void *)&FillBytes, (const void *)&ZeroBytes, (const void *)&MoveBytes,
    (const void *)&WideStrCopy, (const void *)&WideStrLength, (const void *)&WideStrTrim,
    (const void *)&AsciiStrLength, (const void *)&AsciiStrCompareN,
    (const void *)&ShiftRight64, (const void *)&DivideWithRemainder64,
    (const void *)&RetryWithLargerBuffer, (const void *)&LibLocateHandleList, (const void *)&LibLocateProtocol,
    (const void *)&LibReadVariableWithSize, (const void *)&LibReadVariable, (const void *)&ReadPlatformLanguage,
    (const void *)&LibFindConfigTable, (const void *)&GuidsDiffer,
    (const void *)&FormatHexValue, (const void *)&FormatDecimalValue, (const void *)&FormatGuidText,
    (const void *)&FormatStatusText, (const void *)&FormatTimeText,
    (const void *)&FormatToBufferV, (const void *)&FormatToPoolV, (const void *)&AppendFormatV,
    (const void *)&ConsolePrintV, (const void *)&ConsolePrintAt, (const void *)&DebugPrintMaskedV,
    (const void *)&StoreOutputPause, (const void *)&FormatToSink, (const void *)&RunFormat,
    (const void *)&NextTextChar, (const void *)&PutOutputChar, (const void *)&FlushOutput, (const void *)&EmitItem,
    (const void *)&SwitchAttribute, (const void *)&AppendToBuffer, (const void *)&AppendToPoolString,
    (const void *)&DebugSinkEmit, (const void *)&NextFormatArg,
};

}  // namespace

extern "C" EFI_STATUS EFIAPI LinkCheckMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS Status = InitShellApp(ImageHandle, SystemTable);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // The variadic front ends instantiate for the argument kinds the system passes.
  CHAR16 Text[64];
  FormatToBuffer(Text, sizeof Text, u"%d %x %s %a %c %g", -1, 0xABCDu, u"wide", "narrow", u'c', &SMBIOS_TABLE_GUID);
  ConsolePrint(u"%s\n", Text);
  UINTN Resolved = 0;
  for (const void *Routine : PublicRoutines) {
    Resolved += Routine != nullptr;
  }
  DebugPrintMasked(DEBUG_MASK_NOTE, "%d routines\n", Resolved);
  return EFI_SUCCESS;
}
