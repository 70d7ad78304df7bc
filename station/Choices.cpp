// The line's choices read from BOARDID.CFG beside the record, before the run, through the line's own parser.
//
// The grammar (rules/LineChoices.h) is the one the line server checks its served file with. A file
// that cannot be read, is larger than a file of choices may be, or holds a line the parser does
// not understand fails the run before it writes a thing, naming the line.
#include "station/Station.h"

#include "Library/FileIO.h"
#include "Library/Handle.h"
#include "Library/Mem.h"
#include "Library/Str.h"
#include "record/BoardRecord.h"

namespace {

// The shell services an application started on Image binds to, for the path of the file before
// the application has bound them itself; null when there are none.
SHELL_SERVICES_PROTOCOL *ServicesFor(EFI_HANDLE Image) {
  SHELL_SERVICES_PROTOCOL *Services = nullptr;
  if (!EFI_ERROR(LibBootServices->HandleProtocol(Image, &SHELL_SERVICES_PROTOCOL_GUID, (VOID **)&Services))) {
    return Services;
  }
  return LibLocateProtocol(&SHELL_SERVICES_PROTOCOL_GUID, (VOID **)&Services) == EFI_SUCCESS ? Services : nullptr;
}

} // namespace

EFI_STATUS StationReadLineChoices(EFI_HANDLE Image, LINE_CHOICES *Choices) {
  static CHAR8 Text[LINE_CHOICES_MAX_BYTES + 1];
  *Choices = DEFAULT_LINE_CHOICES;
  SHELL_SERVICES_PROTOCOL *const Bound = LibShellServices;
  if (Bound == nullptr) {
    LibShellServices = ServicesFor(Image);
  }
  CHAR16 *Path = StationPathInCurrentDir(LINE_CHOICES_NAME);
  UINTN Size = 0;
  const EFI_STATUS Read = StationReadFile(Path, Text, sizeof Text, &Size);
  const bool Found = Read != EFI_NOT_FOUND; // no choices: the defaults
  EFI_STATUS Status = Found ? Read : EFI_SUCCESS;
  LibShellServices = Bound;
  const CHAR16 *Name = Path != nullptr ? Path : LINE_CHOICES_NAME;
  LINE_CHOICES_FAULT Fault = {};
  if (EFI_ERROR(Status)) {
    BridgeError(u"Failed to read the line's choices %s (%r)\n", Name, Status);
  } else if (Size > LINE_CHOICES_MAX_BYTES) {
    BridgeError(u"%s is larger than %d bytes: not the line's choices\n", Name, LINE_CHOICES_MAX_BYTES);
    Status = EFI_BAD_BUFFER_SIZE;
  } else if (Found && !ParseLineChoices(Text, Size, Choices, &Fault)) {
    // The offending text, escaped so that it cannot break the line, cut to a screen's width.
    char Shown[64 * RECORD_ESCAPE_MAX + 1] = {};
    const UINTN Length = RecordEscapeField(Fault.Text, Fault.TextLength < 64 ? Fault.TextLength : 64, Shown);
    Shown[Length] = 0;
    if (Fault.EarlierLine != 0) {
      BridgeError(u"%s line %d: %s '%a' (first set on line %d)\n", Name, Fault.Line, Fault.Why, Shown,
                  Fault.EarlierLine);
    } else if (Fault.Text != nullptr) {
      BridgeError(u"%s line %d: %s '%a'\n", Name, Fault.Line, Fault.Why, Shown);
    } else {
      BridgeError(u"%s line %d: %s\n", Name, Fault.Line, Fault.Why);
    }
    *Choices = DEFAULT_LINE_CHOICES;
    Status = EFI_INVALID_PARAMETER;
  }
  if (Path != nullptr) {
    ReleasePool(Path);
  }
  return Status;
}
