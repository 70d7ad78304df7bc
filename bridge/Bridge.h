// The bridge library: today's firmware adapted to the application, shared by the images.
//
// Two adaptations, each undone after the run:
//   - the legacy shell interfaces on an image handle, backed by the UEFI Shell 2.x protocol or
//     by the volume the image was loaded from;
//   - a 2.x SMBIOS entry point for a table that the firmware publishes only through a 3.x one.
#pragma once

#include "efi/Network.h"
#include "efi/Uefi.h"
#include "Library/IO.h"
#include "Library/Init.h"

// ---- Messages ------------------------------------------------------------------------------

// One line on the error console (StdErr, else ConOut), as the library's own messages go.
VOID BridgeErrorV(const CHAR16 *Format, FORMAT_ARGS Args);

template <class... T> VOID BridgeError(const CHAR16 *Format, T... Values) {
  const FORMAT_ARG_PACK<T...> Pack(Values...);
  BridgeErrorV(Format, Pack.Args());
}

// ---- Legacy shell interfaces ----------------------------------------------------------------
//
// The application binds to the legacy shell application and shell services interfaces. The
// bridge installs them on an image handle and answers their services from a backing: the
// UEFI Shell 2.x protocol when a shell started the image, or, with no shell anywhere, the
// volume the image was loaded from.

// What the services ask of a backing. Each answer is the backing's own: the interfaces copy a
// current directory and keep a device path until the run ends.
struct LEGACY_SHELL_BACKING {
  // The current directory of a device (null: the current device), e.g. "FS0:\" or
  // "FS0:\tools"; null when there is none.
  const CHAR16 *(*CurrentDir)(const CHAR16 *DeviceName);
  // A new pool device path for a shell path, also for a file that does not exist yet; null
  // when the path names nothing the backing serves.
  EFI_DEVICE_PATH_PROTOCOL *(*NameToDevicePath)(const CHAR16 *Name);
  // The name of a protocol, or null.
  const CHAR16 *(*ProtocolName)(const EFI_GUID *Protocol);
  // Forgets what the backing found; called when the interfaces are taken away.
  VOID (*Forget)();
};

// The UEFI Shell 2.x backing. BridgeFindUefiShell finds the shell protocol and the shell
// parameters on Image (the shell puts them on every image it starts); EFI_NOT_FOUND when either
// is missing.
extern const LEGACY_SHELL_BACKING UefiShellBacking;
EFI_STATUS BridgeFindUefiShell(EFI_HANDLE Image, EFI_SHELL_PARAMETERS_PROTOCOL **Parameters);
// The shell found by BridgeFindUefiShell; null before it and after BridgeRemoveLegacyShell.
EFI_SHELL_PROTOCOL *BridgeUefiShell();

// The boot-volume backing, for an image that the boot manager started: the volume the image
// was loaded from is `FS0:`, its root the current directory. BridgeFindBootVolume finds it
// through the image's loaded-image interface and gives the image's own name (the file path it
// was loaded from) as the only argument; EFI_NOT_FOUND when the image came from no volume.
extern const LEGACY_SHELL_BACKING BootVolumeBacking;
EFI_STATUS BridgeFindBootVolume(EFI_HANDLE Image, CHAR16 ***Argv, UINTN *Argc);

// A marker on the handle of an image that this bridge gives the legacy interfaces: the bridge
// has seen to the SMBIOS tables for the run (adapted them, or said why not), so an image that
// carries the bridge itself (BoardIdStick started through ShellBridge) leaves them alone.
// A fixed contract between the images built on this library; the interface is null.
constexpr EFI_GUID BRIDGE_SMBIOS_SEEN_TO_GUID = {
    0x08991C66, 0xEE9D, 0x43AF, {0x9B, 0x77, 0x36, 0xFF, 0x23, 0xE1, 0x37, 0xD4}};

// Installs SHELL_APP_PROTOCOL and SHELL_SERVICES_PROTOCOL on Target, answered by Backing, the
// application interface holding Info and the arguments, and the marker above. Either all are
// installed or none.
EFI_STATUS BridgeInstallLegacyShell(EFI_HANDLE Target, const LEGACY_SHELL_BACKING *Backing,
                                    EFI_LOADED_IMAGE_PROTOCOL *Info, CHAR16 **Argv, UINTN Argc);

// Takes the interfaces off Target again, releases the device paths handed out meanwhile and
// has the backing forget what it found. Harmless when nothing was installed.
VOID BridgeRemoveLegacyShell(EFI_HANDLE Target);

// TRUE when an application started on Image would bind to the legacy shell: the application
// interface is on Image and an acceptable shell services interface is on Image or on any handle.
BOOLEAN BridgeLegacyShellBindable(EFI_HANDLE Image);

// ---- A 2.x SMBIOS entry point for a 3.x-only table -----------------------------------------

enum SMBIOS3_VERDICT : UINT8 {
  Smbios3Whole,         // the table up to its End-of-Table structure, described in full
  Smbios3Malformed,     // a fault before the End-of-Table structure, described so the application meets it
  Smbios3BadEntryPoint, // anchor, length, checksum or address of the 3.x entry point unusable
  Smbios3Above4G,       // the table does not lie wholly below 4 GiB
  Smbios3NoEndOfTable,  // well-formed structures fill the maximum size without End-of-Table
  Smbios3TooLarge,      // more than 65535 bytes or structures for a 2.x entry point
};

// Walks the table of a 3.x entry point without reading past its maximum size and, for the
// verdicts Smbios3Whole and Smbios3Malformed, fills Entry with a 2.x entry point for it (every
// other verdict leaves Entry alone). Malformed tables are described only as far as the
// application's own walk will find the fault: Structure Table Length is the maximum size (at
// most 65535) and the number of structures counts those before the fault.
SMBIOS3_VERDICT BuildSmbios2EntryPoint(const SMBIOS3_ENTRY_POINT *Entry3, SMBIOS_ENTRY_POINT *Entry);

// For the length of a run: when the configuration table holds a 3.x entry point and no 2.x
// one, publishes a 2.x entry point for its table, or prints one line saying why it cannot.
// Returns TRUE when it published one; BridgeRestoreSmbios then takes it away again.
BOOLEAN BridgeAdaptSmbios();
VOID BridgeRestoreSmbios();

// Runs Run(Context) with the SMBIOS tables adapted as BridgeAdaptSmbios does, and put back
// before it returns Run's status. Run must come back: a run that may end its image through
// Exit is started as an image of its own (StartImage), which always comes back.
EFI_STATUS BridgeRunAdapted(EFI_STATUS (*Run)(VOID *Context), VOID *Context);
