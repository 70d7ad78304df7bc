// boardid-sim: runs BoardId on the simulated firmware with a machine's SMBIOS tables.
#include <signal.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "app/BoardId.h"
#include "images/Images.h"
#include "sim/Sim.h"
#include "tools/boardid-sim/Board.h"
#include "tools/boardid-sim/Dump.h"
#include "tools/boardid-sim/Options.h"
#include "tools/boardid-sim/Terminal.h"

namespace {

constexpr int ExitSuccess = 0, ExitStatusError = 1, ExitUsage = 2;

// --stay's key comes two seconds into the countdown (the simulated clock starts at 0, and the
// run before the countdown waits for nothing but a label's scan, which --type answers at once).
constexpr UINT64 STAY_KEY_AT_100NS = 20000000;
// --type's keys come half a second into the label's wait, which starts at 0 as well: after the
// keys that the question drops, and within the shortest label-seconds.
constexpr UINT64 TYPED_KEYS_AT_100NS = 5000000;
constexpr CHAR16 TYPED_ENTER = 0x0D;

// The board's clock reads the host's, in UTC.
void SetClockFromHost(sim::Firmware &Fw) {
  const std::time_t Now = std::time(nullptr);
  std::tm Utc = {};
  gmtime_r(&Now, &Utc);
  EFI_TIME Time = {};
  Time.Year = (UINT16)(Utc.tm_year + 1900);
  Time.Month = (UINT8)(Utc.tm_mon + 1);
  Time.Day = (UINT8)Utc.tm_mday;
  Time.Hour = (UINT8)Utc.tm_hour;
  Time.Minute = (UINT8)Utc.tm_min;
  Time.Second = (UINT8)Utc.tm_sec;
  Fw.SetClock(Time);
}

int Fail(const std::string &Problem) {
  std::fprintf(stderr, "boardid-sim: %s\n", Problem.c_str());
  return ExitUsage;
}

bool UseColor(runner::ColorWhen When, bool Terminal) {
  if (When != runner::ColorWhen::Auto) {
    return When == runner::ColorWhen::Always;
  }
  const char *NoColor = std::getenv("NO_COLOR"), *Term = std::getenv("TERM");
  if (NoColor && *NoColor) {
    return false;
  }
  if (Term && std::string(Term) == "dumb") {
    return false;
  }
  return Terminal;
}

// Standard output's buffer when it is no terminal: the whole console of a usual run.
char OutputBuffer[1 << 16];

// The placed table, for the fault message. Plain integers: the handler may only read them.
volatile uintptr_t FaultTableStart = 0, FaultTableEnd = 0;

void AppendHex(char *&Out, uintptr_t Value) {
  *Out++ = '0';
  *Out++ = 'x';
  for (int Shift = 60; Shift >= 0; Shift -= 4) {
    *Out++ = "0123456789ABCDEF"[(Value >> Shift) & 0xF];
  }
}

void AppendText(char *&Out, const char *Text) {
  while (*Text) {
    *Out++ = *Text++;
  }
}

// The table ends right at an unmapped page, so an application that reads past it faults. Say so
// before the default action ends the process (SA_RESETHAND: the faulting read runs again and the
// signal then takes its normal course, core dump and exit status included).
void OnFault(int, siginfo_t *Info, void *) {
  char Message[200], *Out = Message;
  uintptr_t Address = (uintptr_t)Info->si_addr;
  AppendText(Out, "boardid-sim: BoardId faulted reading address ");
  AppendHex(Out, Address);
  if (FaultTableEnd && Address >= FaultTableEnd && Address < FaultTableEnd + 4096) {
    AppendText(Out, ", just past the end of the SMBIOS structure table (");
    AppendHex(Out, FaultTableStart);
    AppendText(Out, "-");
    AppendHex(Out, FaultTableEnd - 1);
    AppendText(Out, ")");
  }
  *Out++ = '\n';
  // The console text before the fault first. The fault is in the application's reading of the
  // table, never inside the C library, so its buffer is in a state to be written.
  std::fflush(stdout);
  ssize_t Ignored = write(STDERR_FILENO, Message, Out - Message);
  (void)Ignored;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool AddressSanitizer = true;
#elif defined(__has_feature)
constexpr bool AddressSanitizer = __has_feature(address_sanitizer);
#else
constexpr bool AddressSanitizer = false;
#endif

void CatchFaults() {
  if (AddressSanitizer) {
    return; // the sanitizer's own report of the fault says more
  }
  struct sigaction Action = {};
  Action.sa_sigaction = OnFault;
  Action.sa_flags = SA_SIGINFO | SA_RESETHAND;
  sigemptyset(&Action.sa_mask);
  sigaction(SIGSEGV, &Action, nullptr);
  sigaction(SIGBUS, &Action, nullptr);
}

} // namespace

int main(int argc, char **argv) {
  // Everything is checked before the firmware exists, so a bad command line or dump writes nothing.
  runner::RunnerOptions Options;
  if (auto Problem = runner::ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc), Options)) {
    return Fail(*Problem);
  }
  if (Options.Help) {
    std::fputs(runner::UsageText(), stdout);
    return ExitSuccess;
  }

  // The tables, like the board below, live until the process ends: unmapping them would flush
  // the TLB (on a virtual machine a call to the hypervisor, 0.1-0.2 ms measured) just before the
  // exit drops the whole address space at once. Held by a static pointer, so that a leak
  // checker sees them reachable, as it sees the board through Firmware::Current().
  //
  // The runner is a user tool, not a test: its pool keeps the block accounting but skips the
  // fills, guards and quarantine of the checking mode (the tests run with those).
  // BOARDID_SIM_POOL=check keeps the checking pool, for hunting a pool fault from the runner.
  // BoardId keeps one index record per structure until it ends: the lean pool gets room for all
  // of them at once, in front of the table (one huge page for both, where the host offers them)
  // or on its own.
  const char *PoolMode = std::getenv("BOARDID_SIM_POOL");
  const bool LeanPool = !(PoolMode && std::strcmp(PoolMode, "check") == 0);
  const size_t IndexRecordBytes = LeanPool ? sim::LeanBlockBytes(sizeof(STRUCTURE_RECORD)) : 0;
  static runner::SmbiosTables *Tables = nullptr;
  if (Options.DumpFile || Options.SysfsDir) {
    Tables = new runner::SmbiosTables;
    auto Problem = Options.DumpFile ? runner::LoadDumpFile(*Options.DumpFile, *Tables, IndexRecordBytes)
                                    : runner::LoadSysfsDirectory(*Options.SysfsDir, *Tables, IndexRecordBytes);
    if (Problem) {
      return Fail(*Problem);
    }
  }
  runner::CurrentDirectory Cwd;
  if (auto Problem = runner::ResolveCurrentDirectory(Options.Root, Options.Cwd, Cwd)) {
    return Fail(*Problem);
  }

  // The board lives until the process ends and is never destroyed: its teardown would release
  // every tracked pool block one by one (ten thousand records for a large table) just before
  // the exit returns all the memory at once.
  sim::Firmware &Fw = *new sim::Firmware;
  Fw.SetLeanPool(LeanPool);
  if (Tables && LeanPool) {
    Fw.GiveLeanPool(Tables->Table.Spare(), Tables->Table.SpareBytes());
    Fw.ReserveLeanPool(runner::DeclaredStructures(*Tables), sizeof(STRUCTURE_RECORD));
  }
  runner::SetUpBoard(Fw, Options, Cwd);
  if (Tables) {
    runner::PlacedTables Placed = runner::PlaceSmbiosTables(Fw, *Tables);
    FaultTableStart = (uintptr_t)Placed.Table;
    FaultTableEnd = FaultTableStart + Placed.TableLength;
  }

  const bool OutTerminal = isatty(STDOUT_FILENO), ErrTerminal = isatty(STDERR_FILENO);
  if (!OutTerminal) {
    // A buffer of our own spares the C library's look at the stream (fstat, ioctl) and its
    // allocation; the text goes out when the run ends, or earlier when stderr is written.
    std::setvbuf(stdout, OutputBuffer, _IOFBF, sizeof OutputBuffer);
  }
  runner::ConsoleStream Out(stdout, UseColor(Options.Color, OutTerminal), OutTerminal);
  runner::ConsoleStream Err(stderr, UseColor(Options.Color, ErrTerminal), ErrTerminal);
  Out.Partner = &Err;
  Err.Partner = &Out;
  Fw.ConOut().Listener = [&Out](const sim::ConsoleEvent &Event) { Out.Write(Event); };
  Fw.StdErr().Listener = [&Err](const sim::ConsoleEvent &Event) { Err.Write(Event); };

  // BoardIdStick is started as a UEFI Shell 2.x starts it (no legacy interfaces, the shell's
  // parameters on its handle with its own name as the only argument), or as a boot manager
  // starts the removable-media image of the stick (no shell at all).
  sim::ImageOptions Image;
  Image.InstallShell = !Options.NoShell && !Options.Shell2 && !Options.Boot;
  Image.UefiShell = Options.Shell2;
  if (Options.Boot) {
    Image.FilePath = u"\\EFI\\BOOT\\BOOTX64.EFI";
    SetClockFromHost(Fw);
    if (Options.Stay) {
      Fw.QueueKey(EFI_INPUT_KEY{0, u' '}, STAY_KEY_AT_100NS);
    }
    if (Options.Type) {
      for (char16_t Char : sim::FromUtf8(*Options.Type) + TYPED_ENTER) {
        Fw.QueueKey(EFI_INPUT_KEY{0, Char}, TYPED_KEYS_AT_100NS);
      }
    }
  }
  CatchFaults();
  EFI_STATUS Status = Fw.RunImage(Options.Shell2 || Options.Boot ? BoardIdStickMain : AppMain, Image);
  Out.Finish();
  Err.Finish();

  if (Status == EFI_SUCCESS) {
    return ExitSuccess;
  }
  std::fprintf(stderr, "BoardId exited with status 0x%016" PRIX64 "\n", (uint64_t)Status);
  return ExitStatusError;
}
