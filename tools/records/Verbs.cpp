// The verbs of boardid-records: the command line, what each verb prints, and its exit status.
#include "tools/records/Verbs.h"

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "tools/records/Queries.h"
#include "tools/records/Readers.h"
#include "tools/records/Report.h"
#include "tools/records/Serve.h"
#include "tools/records/Text.h"

namespace records {

namespace {

// 0: all went well; 1: duplicates or failures found something (a script gates on it); 2: bad
// usage, an input that is not a stick's record, or a database that cannot be used.
constexpr int EXIT_OK = 0, EXIT_FOUND = 1, EXIT_BAD = 2;

// How many line numbers of one kind a summary names before it only counts the rest.
constexpr size_t NAMED_LINES = 20;
// Imports smaller than this are over before a progress bar would be read.
constexpr uint64_t PROGRESS_FROM = 20000;

// Declared ahead because the verbs and the USAGES table name it before its definition; a reference
// needs no more than this.
struct CommandLine;

// The verbs, each below.
int Import(const CommandLine &Line);
int ListBoards(const CommandLine &Line);
int ListDuplicates(const CommandLine &Line);
int ListFailures(const CommandLine &Line);
int ExportLines(const CommandLine &Line);
int WriteReport(const CommandLine &Line);
int ServeLine(const CommandLine &Line);

// One row ties a verb's name to its function and its help. FindUsage searches by Verb, RunRecords
// calls Run, and the help prints Synopsis and Text, so a new verb needs a function and a row here.
struct Usage {
  const char *Verb;
  int (*Run)(const CommandLine &Line);
  const char *Synopsis, *Text;
};

constexpr Usage USAGES[] = {
    {"import", Import, "import PATH...",
     "Brings the boards of each PATH into the database: a stick's record file (BOARDS.TSV), a mounted\n"
     "stick's root (BOARDS.TSV, BOARDS1.TSV ...), or a stick's image or device read in place\n"
     "(build/stick/boardid.img, /dev/sdX; never mounted or written).\n"
     "A line is keyed by its text, checksum included: importing a stick again, or one that has grown,\n"
     "adds only the lines the database does not hold. All PATHs are one transaction. Torn, edited and\n"
     "foreign lines are counted and named by line number, never taken for boards. A file that is not a\n"
     "record (another header, UTF-16, binary) stops the import before anything is added (status 2).\n"},
    {"boards", ListBoards, "boards",
     "Each board identity (version, serial, uuid): its latest line's result and check, when it was\n"
     "first and last seen (the boards' clocks) and how often.\n"},
    {"duplicates", ListDuplicates, "duplicates",
     "Clones: one identity (version, serial) seen with several usable UUIDs, across every stick.\n"
     "Re-programmed: one usable UUID seen with several identities. Only lines whose strings passed\n"
     "the board's string checks count. Status 1 when either is found.\n"},
    {"failures", ListFailures, "failures [--lines]",
     "FAIL lines grouped by check and status, most frequent first, and by the line server's reason\n"
     "where it judged the line (a clone names the earlier board). Status 1 when there are any.\n"
     "  --lines   each FAIL line instead, in the boards' time: serial, uuid, station, time, check,\n"
     "            status and the server's reason: the boards to pull from the line\n"},
    {"export", ExportLines, "export --csv | --json",
     "Every record line on standard output, as CSV (RFC 4180) or as a JSON array, with the stick,\n"
     "file and line number it came from, and the line server's reason where it judged the line.\n"
     "Fields are as the record writes them (escaped; \"-\" or null for no value).\n"},
    {"report", WriteReport, "report --html FILE",
     "Writes one self-contained HTML page (no network, no external assets): totals, boards per hour\n"
     "and per day, failures by cause, the failing boards by cause and by station, duplicates.\n"},
    {"serve", ServeLine,
     "serve (--token-file FILE | --no-token) [--listen ADDRESS:PORT] [--images DIR] [--tftp DIR] ...",
     "The line server. Boards post their record line (POST /boards, one line a post, one transaction):\n"
     "201 stored, with the server's verdict against every line in the database (a clone of a board\n"
     "recorded by any station or stick fails, naming where and when); 200 stored before (a retry\n"
     "doubles nothing); 400 a bad line, named; 401 no or wrong token; 413 a body over 4096 bytes;\n"
     "503 the database unreachable, or too slow to commit the verdict within the board's 2 s wait\n"
     "(nothing stored). Each answer is one line of text; each request one line here.\n"
     "  --listen ADDRESS:PORT   default 127.0.0.1:8080 (the line's own address for its boards;\n"
     "                          port 0 takes a free one, named when listening)\n"
     "  --token-file FILE       the line's token (its first line); boards send it as\n"
     "                          Authorization: Bearer TOKEN. --no-token takes posts from anyone\n"
     "  --images DIR            GET /boot/NAME: BOOTX64.EFI, BOOTAA64.EFI, BOOTRISCV64.EFI of DIR\n"
     "                          (make netboot writes build/netboot, signed with SIGN_KEY/SIGN_CERT)\n"
     "                          and /boot/BOARDID.CFG: DIR's BOARDID.CFG, then record-url and token\n"
     "  --tftp DIR              the same files for PXE, at DIR and DIR/EFI/BOOT\n"
     "  --record-url URL        record-url in the served BOARDID.CFG (default: the boot's server)\n"
     "  --threads N             workers, 1 to 256 (16); --request-seconds N, a request's time (10)\n"
     "SIGTERM or SIGINT stops it once the requests in flight are answered.\n"},
};

// Gives a pointer into the static table, or null for an unknown verb. The empty verb of a bare
// --help also gives null, which is how RunRecords comes to print the general help.
const Usage *FindUsage(std::string_view Verb) {
  for (const Usage &One : USAGES) {
    if (Verb == One.Verb) {
      return &One;
    }
  }
  return nullptr;
}

// The synopses come from USAGES in table order. The default database is worked out at the time of
// the call, so the text shows what the present environment leads to.
void WriteHelp(std::ostream &Out) {
  Out << "usage: boardid-records [--db DATABASE] VERB [ARGS...]\n\nVerbs:\n";
  for (const Usage &One : USAGES) {
    Out << "  " << One.Synopsis << "\n";
  }
  Out << "\n--db DATABASE: an SQLite file, or postgresql://[USER@]HOST[:PORT]/NAME (a shared server;\n"
         "postgres://... too; another SCHEME://... is refused).\n"
         "Default: $BOARDID_RECORDS_DB, else $XDG_DATA_HOME/boardid/boards.sqlite\n"
         "(~/.local/share/boardid/boards.sqlite). Now: "
      << DefaultDatabase()
      << "\n\n"
         "Exit status: 0 all went well, 1 duplicates or failures found something, 2 bad usage, input\n"
         "or database. 'boardid-records VERB --help' tells more.\n";
}

// A type of its own, so that RunRecords can tell a mistyped command from a failing database and
// add the pointer to --help.
class UsageError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Database starts as the default, and Parse overwrites it only when --db is given.
struct CommandLine {
  std::string Database = DefaultDatabase();
  std::string Verb;
  std::vector<std::string> Args;
  bool Help = false;
};

// Goes through the arguments once. --db and --help are taken wherever they stand, the first other
// word is the verb, and what follows it is left in Args for the verb to judge. So "failures
// --lines" reaches ListFailures with one argument, while "--lines failures" is an unknown option.
CommandLine Parse(const std::vector<std::string> &Argv) {
  CommandLine Line;
  for (size_t Index = 0; Index < Argv.size(); ++Index) {
    const std::string &Arg = Argv[Index];
    // rfind with position 0 can match only at the start, so this is a prefix test.
    if (Arg == "--db" || Arg.rfind("--db=", 0) == 0) {
      // Must come before the ++Index below, which would otherwise read past the end when --db is
      // the last argument.
      if (Arg == "--db" && Index + 1 >= Argv.size()) {
        throw UsageError("--db needs a database");
      }
      // The separate form steps over its value, so the loop does not take the database for a verb.
      // The joined form drops the five characters of "--db=".
      Line.Database = Arg == "--db" ? Argv[++Index] : Arg.substr(5);
      // Catches "--db=" with nothing after it as well as an empty argument after --db.
      if (Line.Database.empty()) {
        throw UsageError("--db needs a database");
      }
    } else if (Arg == "--help" || Arg == "-h") {
      // Parsing goes on after --help, so a later unknown verb or option is still an error.
      Line.Help = true;
    } else if (Line.Verb.empty() && Arg.rfind("-", 0) == 0) {
      throw UsageError("unknown option " + Arg);
    } else if (Line.Verb.empty()) {
      // An unknown verb throws here, so a verb in a returned CommandLine is in USAGES. RunRecords
      // relies on that when it calls Run without a null check.
      Line.Verb = Arg;
      if (!FindUsage(Arg)) {
        throw UsageError("unknown verb '" + Arg + "'");
      }
    } else {
      Line.Args.push_back(Arg);
    }
  }
  // Help alone is a complete command line; otherwise a verb is required.
  if (Line.Verb.empty() && !Line.Help) {
    throw UsageError("no verb given");
  }
  return Line;
}

// Called before the database is opened, so a stray argument is refused without touching it.
void NoArgs(const CommandLine &Line) {
  if (!Line.Args.empty()) {
    throw UsageError(Line.Verb + " takes no argument '" + Line.Args[0] + "'");
  }
}

// ---- import ------------------------------------------------------------------------------------

// A bar on standard error, only when it is a terminal and the import is large enough to wait for.
class ProgressBar {
public:
  // Descriptor 2 is standard error, where the bar is drawn. The decision is made once, so with
  // output sent to a file or a small import every Update returns without drawing.
  explicit ProgressBar(uint64_t Total) : Total(Total), Shown(Total >= PROGRESS_FROM && isatty(2)) {}
  // Returns to the start of the line and erases it. This also happens when the import throws, so
  // the error message starts on a clean line.
  ~ProgressBar() {
    if (Shown && Drawn) {
      std::cerr << "\r\033[K" << std::flush;
    }
  }
  void Update(uint64_t Done) {
    const auto Now = std::chrono::steady_clock::now();
    // At most one redraw in 100 ms, however often the import reports. The first call and the one
    // that reaches Total are let through regardless.
    if (!Shown || (Drawn && Now - Last < std::chrono::milliseconds(100) && Done < Total)) {
      return;
    }
    Drawn = true;
    Last = Now;
    constexpr size_t Width = 30;
    // Multiplied before dividing, since Done / Total alone would be 0 until the end: 5000 of 20000
    // gives 30 * 5000 / 20000 = 7 marks. Done must not exceed Total, or Width - Filled below would
    // wrap around.
    const size_t Filled = Total ? (size_t)(Width * Done / Total) : Width;
    std::cerr << "\rimporting [" << std::string(Filled, '#') << std::string(Width - Filled, '.') << "] "
              << Thousands(Done) << " of " << Thousands(Total) << " boards" << std::flush;
  }

private:
  uint64_t Total;
  bool Shown, Drawn = false;
  // Has a meaning only once Drawn is true; Update tests Drawn before it reads this.
  std::chrono::steady_clock::time_point Last;
};

// "FILE: torn: lines 7, 12 (not taken for boards)", one line a kind of fault.
void NameBadLines(std::ostream &Out, const ImportSource::File &File) {
  // Goes through the bad lines once for each kind of fault, which groups them without sorting. The
  // index doubles as the LineFault value, so LINE_FAULT_WORDS must keep the order of that enum.
  for (uint8_t Fault = 0; Fault < std::size(LINE_FAULT_WORDS); ++Fault) {
    std::string Numbers;
    size_t Count = 0;
    for (const BadLine &Bad : File.Records.Bad) {
      if ((uint8_t)Bad.Fault != Fault) {
        continue;
      }
      // Count rises for every line of this kind, while only the first NAMED_LINES get their number
      // written. With 23 torn lines, 20 are named and " and 3 more" follows.
      if (Count++ < NAMED_LINES) {
        Numbers += (Numbers.empty() ? "" : ", ") + std::to_string(Bad.LineNumber);
      }
    }
    if (Count == 0) {
      continue;
    }
    if (Count > NAMED_LINES) {
      Numbers += " and " + Thousands(Count - NAMED_LINES) + " more";
    }
    Out << File.Name << ": " << LINE_FAULT_WORDS[Fault] << (Count == 1 ? ": line " : ": lines ") << Numbers
        << " (not taken for boards)\n";
  }
}

// The process ends with the import: a million rows of small strings freed one by one would take
// it another second. Kept here, where a leak checker still sees them.
const std::vector<ImportSource> *KeptRows = nullptr;

// Works in three stages: read every PATH into Sources, hand them to ImportRecords together, then
// print a summary for each source. The early returns all lie in the first stage, before OpenStore.
int Import(const CommandLine &Line) {
  if (Line.Args.empty()) {
    throw UsageError("import needs a PATH: a stick's root, a BOARDS.TSV file, or a stick's image");
  }
  // Every PATH is read and judged before the database is touched: one that is not a record
  // stops the import with nothing added.
  std::vector<ImportSource> Sources;
  // Held back until the import is done, so a run that fails prints no notes about skipped files.
  std::vector<std::string> Notes;
  for (const std::string &Path : Line.Args) {
    std::string Why;
    std::optional<Input> Read = ReadInput(Path, Why);
    if (!Read) {
      std::cerr << "boardid-records: " << Path << ": " << Why << "; nothing imported\n";
      return EXIT_BAD;
    }
    // This reference holds only until the next emplace_back, which may move the vector's elements;
    // it is used within this round of the loop alone.
    ImportSource &Source = Sources.emplace_back();
    Source.Name = Read->Name;
    for (InputFile &File : Read->Files) {
      std::optional<RecordFile> Records = ReadRecordFile(File.Bytes, Why);
      // A file the user named must be a record, so failing to read it ends the import. On a stick,
      // such a file is only noted and passed over.
      if (!Records && !Read->Stick) {
        std::cerr << "boardid-records: " << File.Name << ": " << Why << "; nothing imported\n";
        return EXIT_BAD;
      }
      if (!Records) {
        // A board leaves a file with another header alone and writes to the next name.
        Notes.push_back(File.Name + ": " + Why + ", skipped");
        continue;
      }
      // Swapping with a temporary gives the memory back at once, where clear() may keep it. The
      // file's text and its parsed rows are then not both held until the end, and the rows must
      // not refer to these bytes afterwards.
      std::string().swap(File.Bytes);
      Source.Files.push_back({File.Name, std::move(*Records)});
    }
    // Must be tested before the branch below, which would turn the same empty stick into an error.
    // The source stays in Sources without files, so it still gets its summary line.
    if (Read->Stick && Source.Files.empty() && Read->Choices) {
      // A station that tested no board yet: its stick is one of the shift's, with nothing to add.
      Notes.push_back(Path + ": no board has recorded on this stick yet");
    } else if (Read->Stick && Source.Files.empty()) {
      // Tells a stick with no candidate file from one whose files were all skipped for their
      // content.
      std::cerr << "boardid-records: " << Path << ": no record file (BOARDS.TSV) "
                << (Read->Files.empty() ? "in its root" : "with the record's header") << "; nothing imported\n";
      return EXIT_BAD;
    }
  }
  // The bar's full length, needed before the import starts reporting its progress.
  uint64_t Total = 0;
  for (const ImportSource &Source : Sources) {
    Total += Source.Boards();
  }
  std::unique_ptr<Store> Db = OpenStore(Line.Database, OpenFor::Import);
  // One count of new lines for each source, in the order of Sources; the summary pairs the two by
  // index.
  std::vector<uint64_t> Added;
  {
    // The inner block ends the bar's life before the summary is printed, so the bar is erased
    // first and does not mix with it on a terminal.
    ProgressBar Bar(Total);
    Added = ImportRecords(*Db, Sources, [&](uint64_t Done) { Bar.Update(Done); });
  }
  for (const std::string &Note : Notes) {
    std::cout << Note << "\n";
  }
  uint64_t New = 0;
  for (size_t Index = 0; Index < Sources.size(); ++Index) {
    const ImportSource &Source = Sources[Index];
    New += Added[Index];
    std::cout << Source.Name << ": " << Thousands(Source.Lines()) << (Source.Lines() == 1 ? " line, " : " lines, ")
              << Thousands(Added[Index]) << " new, " << Thousands(Source.Count(LineFault::Torn)) << " torn";
    // Torn lines are counted in every summary, even when there are none; these two kinds appear
    // only when they occurred.
    for (LineFault Fault : {LineFault::Edited, LineFault::Foreign}) {
      if (const uint64_t Count = Source.Count(Fault)) {
        std::cout << ", " << Thousands(Count) << " " << LINE_FAULT_WORDS[(uint8_t)Fault];
      }
    }
    std::cout << "\n";
    for (const ImportSource::File &File : Source.Files) {
      NameBadLines(std::cout, File);
    }
  }
  // Which database they went to: the one --db or the environment named may not be the one meant.
  std::cout << Thousands(New) << (New == 1 ? " new line" : " new lines") << " into " << Db->Where() << "\n";
  // Comes after the last use of Sources, which the move leaves empty, so that returning has no
  // rows to free.
  KeptRows = new std::vector<ImportSource>(std::move(Sources));
  return EXIT_OK;
}

// ---- the verbs that read -----------------------------------------------------------------------

std::unique_ptr<Store> OpenForReading(const CommandLine &Line) {
  // The listing, export and report verbs all open the database through here, so EnsureSchema has
  // run before their first query.
  std::unique_ptr<Store> Db = OpenStore(Line.Database, OpenFor::Reading);
  EnsureSchema(*Db);
  return Db;
}

// Column widths depend on all rows, so the whole list is gathered before the first line is
// printed. The compact table keeps that affordable.
int ListBoards(const CommandLine &Line) {
  NoArgs(Line);
  std::unique_ptr<Store> Db = OpenForReading(Line);
  CompactTable Rows;
  // Room for them all at once: growing a few hundred MiB by doubling copies it twice over.
  const uint64_t Count = CountIdentities(*Db);
  // Ends takes one entry for each cell, not for each board. This is only a reservation: a
  // different number of cells still works.
  Rows.Ends.reserve(Count * 8);
  ScanBoards(
      *Db,
      [&](const std::vector<std::string> &Columns) {
        Rows.Columns = Columns;
        // An estimate of 16 bytes a cell with a quarter to spare. For 1000 boards and 8 columns it
        // is 1001 * 5 / 4 = 1251 rows, times 8 * 16, or 160128 bytes. The + 1 keeps it above zero
        // for an empty database.
        Rows.Text.reserve((Count + 1) * 5 / 4 * Columns.size() * 16);
      },
      [&](const RowView &Row) { Rows.Add(Row); });
  WriteAligned(std::cout, Rows);
  return EXIT_OK;
}

int ListDuplicates(const CommandLine &Line) {
  NoArgs(Line);
  std::unique_ptr<Store> Db = OpenForReading(Line);
  // Both queries finish before anything is printed, since the message for no duplicates needs both
  // to be empty.
  const Table Cloned = Clones(*Db), Moved = Reprogrammed(*Db);
  if (Cloned.Rows.empty() && Moved.Rows.empty()) {
    std::cout << "no duplicates: every identity has one usable UUID, every usable UUID one identity\n";
    return EXIT_OK;
  }
  if (!Cloned.Rows.empty()) {
    std::cout << "clones: one version and serial with several usable UUIDs\n";
    WriteAligned(std::cout, Cloned);
  }
  if (!Moved.Rows.empty()) {
    // The blank line separates the two tables and is left out when this one stands alone.
    std::cout << (Cloned.Rows.empty() ? "" : "\n") << "re-programmed: one usable UUID with several identities\n";
    WriteAligned(std::cout, Moved);
  }
  return EXIT_FOUND;
}

// The counts stay the default: they keep their size however many shifts the database holds,
// and scripts read them; --lines is the list of boards.
int ListFailures(const CommandLine &Line) {
  // Accepts an empty list or a single --lines and names the first argument that does not fit; a
  // second --lines is refused too. Past this loop, a non-empty Args can only mean --lines.
  for (size_t Index = 0; Index < Line.Args.size(); ++Index) {
    if (Index > 0 || Line.Args[Index] != "--lines") {
      throw UsageError("failures takes --lines or nothing, not '" + Line.Args[Index] + "'");
    }
  }
  std::unique_ptr<Store> Db = OpenForReading(Line);
  const Table Failed = Line.Args.empty() ? Failures(*Db) : FailedLines(*Db);
  if (Failed.Rows.empty()) {
    std::cout << "no FAIL lines\n";
    return EXIT_OK;
  }
  WriteAligned(std::cout, Failed);
  // Finding FAIL lines is a result and not an error, so the table goes to standard output and only
  // the status tells a script.
  return EXIT_FOUND;
}

int ExportLines(const CommandLine &Line) {
  // The size is tested first, so Args[0] is read only when it exists.
  if (Line.Args.size() != 1 || (Line.Args[0] != "--csv" && Line.Args[0] != "--json")) {
    throw UsageError("export needs --csv or --json");
  }
  // The store is a temporary that lives to the end of this statement: the query completes, the
  // store is closed, and the output is written from the table alone.
  const Table Lines = Export(*OpenForReading(Line));
  if (Line.Args[0] == "--csv") {
    WriteCsv(std::cout, Lines);
  } else {
    WriteJson(std::cout, Lines, {"line_number"});
  }
  return EXIT_OK;
}

int WriteReport(const CommandLine &Line) {
  if (Line.Args.size() != 2 || Line.Args[0] != "--html") {
    throw UsageError("report needs --html FILE");
  }
  std::unique_ptr<Store> Db = OpenForReading(Line);
  // The page is built in full before any file is opened, so a failing query leaves the disk
  // untouched.
  const std::string Page = HtmlReport(*Db);
  // Written under a second name in the same directory and renamed when complete. An earlier report
  // at Path stays whole until then, and the rename does not have to cross file systems.
  const std::string Path = Line.Args[1], Temporary = Path + ".part";
  std::ofstream Out(Temporary, std::ios::binary | std::ios::trunc);
  // The close belongs to the test: the last buffered bytes are written there, and a full disk may
  // show only then. The comma expression closes the stream first and then gives its state.
  if (!(Out << Page) || !(Out.close(), Out)) {
    std::remove(Temporary.c_str());
    std::cerr << "boardid-records: " << Path << ": cannot be written (" << std::strerror(errno) << ")\n";
    return EXIT_BAD;
  }
  // On POSIX systems this replaces an existing report in one step, so a reader finds either the
  // old page or the new one.
  if (std::rename(Temporary.c_str(), Path.c_str()) != 0) {
    std::cerr << "boardid-records: " << Path << ": cannot be written (" << std::strerror(errno) << ")\n";
    std::remove(Temporary.c_str());
    return EXIT_BAD;
  }
  std::cout << Path << ": the report of " << Db->Where() << "\n";
  return EXIT_OK;
}

int ServeLine(const CommandLine &Line) {
  std::string Why;
  // The verb's own options are parsed elsewhere, and a refusal comes back as text in Why. Throwing
  // it as a UsageError gives it the same form and status as the other verbs' mistakes.
  const std::optional<ServeOptions> Options = ParseServeArgs(Line.Args, Line.Database, Why);
  if (!Options) {
    throw UsageError(Why);
  }
  return Serve(*Options);
}

} // namespace

// The one place where errors become messages and a status. The verbs return their own status or
// throw, and each handler below prints one line on standard error and falls through to EXIT_BAD.
int RunRecords(const std::vector<std::string> &Argv) {
  // Has to come before the first output to have a reliable effect. The streams then no longer pass
  // through C's stdio, which speeds up long tables and exports.
  std::ios::sync_with_stdio(false);
  try {
    const CommandLine Line = Parse(Argv);
    // Answered before the verb is run, so asking for help neither opens a database nor checks the
    // verb's arguments.
    if (Line.Help) {
      if (const Usage *One = FindUsage(Line.Verb)) {
        std::cout << "usage: boardid-records [--db DATABASE] " << One->Synopsis << "\n\n" << One->Text;
      } else {
        WriteHelp(std::cout);
      }
      return EXIT_OK;
    }
    // FindUsage cannot give null here: Parse refuses an unknown verb, and a missing one is allowed
    // only with --help, which returned above.
    const int Status = FindUsage(Line.Verb)->Run(Line);
    std::cout.flush();
    return Status;
  } catch (const UsageError &Error) {
    std::cerr << "boardid-records: " << Error.what() << " (boardid-records --help)\n";
  } catch (const StoreError &Error) {
    std::cerr << "boardid-records: " << Error.what() << "\n";
  } catch (const std::bad_alloc &) {
    std::cerr << "boardid-records: out of memory; nothing imported\n";
  }
  // Reached only from the handlers. A script that gates on status 1 for duplicates or failures can
  // therefore tell them from a command that did not work.
  return EXIT_BAD;
}

} // namespace records
