// Record lines, stick images and per-test databases for the records tests.
#include "tests/tools/records/RecordsHarness.h"

#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <stdexcept>

namespace recordstest {

namespace fs = std::filesystem;

// The values go through the tool's own MakeRecordLine, so a tab given in a field is written
// escaped and the checksum fits the line. "-" leaves the optional unset, while "" for Time,
// Version or Serial is a value of its own, an empty string.
std::string Line(const std::string &Time, const std::string &Result, const std::string &Version,
                 const std::string &Serial, const std::string &Uuid, const std::string &Check,
                 const std::string &Status) {
  records::RecordFields Fields;
  if (Time != "-") {
    Fields.Time = Time;
  }
  Fields.Result = Result;
  Fields.Status = Status;
  if (Version != "-") {
    Fields.Version = Version;
  }
  if (Serial != "-") {
    Fields.Serial = Serial;
  }
  if (!Uuid.empty()) {
    Fields.Uuid = Uuid;
  }
  Fields.Check = Check;
  return records::MakeRecordLine(Fields);
}

// The lines are taken unchecked, so a test can put torn or edited ones between good ones.
std::string RecordText(const std::vector<std::string> &Lines) {
  std::string Text(RECORD_HEADER, RECORD_HEADER_BYTES);
  for (const std::string &One : Lines) {
    Text += One + "\n";
  }
  return Text;
}

// Eight upper-case hex digits end the UUID: 900 gives ...B4C000000384. Upper case matters, since a
// lower-case UUID makes a line foreign.
std::string UsableUuid(unsigned Number) {
  char Text[40];
  std::snprintf(Text, sizeof Text, "4C4C4544-0042-1010-8044-B4C0%08X", Number);
  return Text;
}

RunResult Records(const std::vector<std::string> &Args, const fs::path &WorkingDir) {
  return RunProgram(RecordsPath(), Args, WorkingDir.empty() ? fs::temp_directory_path() : WorkingDir, 120);
}

namespace {

// env finds the program by its name and takes leading NAME=value settings, which is how a caller
// widens PATH. A failing step throws, so no test goes on with a half-made image.
void Tool(const std::vector<std::string> &Args) {
  const RunResult Run = RunProgram("/usr/bin/env", Args, fs::temp_directory_path());
  if (Run.ExitCode != 0) {
    throw std::runtime_error(Args[0] + " failed: " + Run.Err);
  }
}

// With the process id this keeps database names apart, both within one test process and between
// processes running at once on the same cluster.
std::atomic<unsigned> DatabaseNumber{0};

// The caller owns the connection and must PQfinish it. A failed attempt also leaves an object to
// finish, and its message is copied first because PQfinish frees it.
PGconn *Connect(const std::string &Url) {
  PGconn *Connection = PQconnectdb(Url.c_str());
  if (PQstatus(Connection) != CONNECTION_OK) {
    const std::string Why = PQerrorMessage(Connection);
    PQfinish(Connection);
    throw std::runtime_error("the test cluster at " + Url + ": " + Why);
  }
  return Connection;
}

// Runs Sql on a connection of its own to Url: what Take makes of the result, before the result
// is cleared and the connection closed.
template <typename Taker> auto Query(const std::string &Url, const std::string &Sql, Taker Take) {
  PGconn *Connection = Connect(Url);
  PGresult *Result = PQexec(Connection, Sql.c_str());
  // Take must return something that owns its data, such as a std::string: pointers from PQgetvalue
  // die with PQclear.
  auto Taken = Take(Result);
  PQclear(Result);
  PQfinish(Connection);
  return Taken;
}

// Takes statements that return no rows; a SELECT would count as a failure. The throw waits until
// Query has closed its connection.
void Exec(const std::string &Url, const std::string &Sql) {
  const std::optional<std::string> Why = Query(Url, Sql, [](PGresult *Result) -> std::optional<std::string> {
    if (PQresultStatus(Result) == PGRES_COMMAND_OK) {
      return std::nullopt;
    }
    return PQresultErrorMessage(Result);
  });
  if (Why) {
    throw std::runtime_error(Sql + ": " + *Why);
  }
}

} // namespace

// The FAT volume is built and filled as a file of its own, then copied into the partitioned image
// at the partition's offset, so nothing has to be mounted.
void MakeStickImage(const fs::path &Image, const std::map<std::string, std::string> &Files) {
  const fs::path Part = Image.string() + ".part";
  // mkfs.fat -C creates the file itself and refuses one that exists.
  fs::remove(Part);
  // 16384 blocks of 1 KiB are 16 MiB, the same as the 32768 sectors of 512 bytes in the layout
  // below; change both together.
  Tool({"PATH=/usr/sbin:/sbin:/usr/bin:/bin", "mkfs.fat", "-F", "16", "-n", "BOARDID", "-C", Part.string(), "16384"});
  for (const auto &[Name, Bytes] : Files) {
    const fs::path Host = Image.parent_path() / ("host-" + Name);
    support::WriteFile(Host, Bytes);
    Tool({"mcopy", "-i", Part.string(), Host.string(), "::/" + Name});
    fs::remove(Host);
  }
  fs::remove(Image);
  // 17 MiB is 34816 sectors: 2048 before the partition and 32768 in it.
  Tool({"truncate", "-s", "17M", Image.string()});
  const fs::path Layout = Image.string() + ".layout";
  support::WriteFile(Layout, "label: dos\nstart=2048, size=32768, type=ef, bootable\n");
  // sfdisk reads the layout from standard input, hence the shell. The paths go in as $0 and $1, so
  // spaces in them do no harm.
  Tool({"PATH=/usr/sbin:/sbin:/usr/bin:/bin", "sh", "-c", "sfdisk -q --no-reread --no-tell-kernel \"$0\" < \"$1\"",
        Image.string(), Layout.string()});
  // Skipping 2048 sectors of 512 bytes lands at 1 MiB, where the partition starts, and leaves the
  // partition table in front untouched.
  Tool({"dd", "if=" + Part.string(), "of=" + Image.string(), "bs=512", "seek=2048", "conv=notrunc", "status=none"});
  fs::remove(Part);
  fs::remove(Layout);
}

const char *BackendName(Backend Kind) { return Kind == Backend::Sqlite ? "Sqlite" : "Postgres"; }

std::string ClusterUrl() {
  // A benchmark runs the tests on a cluster of its own.
  if (const char *Given = std::getenv("BOARDID_RECORDS_CLUSTER"); Given && *Given) {
    return Given;
  }
  const std::optional<std::string> Url = support::ReadFile(fs::path(BOARDID_BINARY_DIR) / "records-postgres" / "url");
  // Only the first line counts, without its LF.
  return Url ? Url->substr(0, Url->find('\n')) : "";
}

TestDatabase::TestDatabase(Backend Kind, const std::string &OnCluster)
    : Kind(Kind), Cluster(OnCluster.empty() ? ClusterUrl() : OnCluster) {
  if (Kind == Backend::Sqlite) {
    // Only the path is set here; the file comes into being when a program first opens the database
    // to create it.
    Where = (Dir.Path() / "boards.sqlite").string();
    return;
  }
  if (Cluster.empty()) {
    throw std::runtime_error("no PostgreSQL test cluster (records_postgres_start makes one)");
  }
  Name = "records_" + std::to_string(getpid()) + "_" + std::to_string(DatabaseNumber++);
  Exec(Cluster, "CREATE DATABASE " + Name);
  Where = "postgresql:///" + Name + "?" + Cluster.substr(Cluster.find('?') + 1);
}

TestDatabase::~TestDatabase() {
  if (Kind == Backend::Postgres && !Name.empty()) {
    try {
      // Runs on the cluster's URI because PostgreSQL does not drop the database a session is
      // connected to. FORCE ends sessions still open on it. An exception must not leave the
      // destructor.
      Exec(Cluster, "DROP DATABASE IF EXISTS " + Name + " WITH (FORCE)");
    } catch (const std::exception &) {
      // The cluster goes with the tests' end anyway.
    }
  }
}

// Failures, and a query without rows, come back as text starting with "<error", so a comparison in
// a test fails and shows it. A NULL reads as "" on both backends.
std::string TestDatabase::Scalar(const std::string &Sql) const {
  if (Kind == Backend::Sqlite) {
    sqlite3 *Db = nullptr;
    sqlite3_open_v2(Where.c_str(), &Db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt *Statement = nullptr;
    std::string Value = "<error>";
    if (sqlite3_prepare_v2(Db, Sql.c_str(), -1, &Statement, nullptr) == SQLITE_OK &&
        sqlite3_step(Statement) == SQLITE_ROW) {
      const unsigned char *Text = sqlite3_column_text(Statement, 0);
      Value = Text ? (const char *)Text : "";
    }
    sqlite3_finalize(Statement);
    sqlite3_close(Db);
    return Value;
  }
  return Query(Where, Sql, [](PGresult *Result) {
    return PQresultStatus(Result) == PGRES_TUPLES_OK && PQntuples(Result) > 0
               ? std::string(PQgetvalue(Result, 0, 0))
               : "<error: " + std::string(PQresultErrorMessage(Result)) + ">";
  });
}

void TestDatabase::Run(const std::string &Sql) const {
  if (Kind == Backend::Postgres) {
    Exec(Where, Sql);
    return;
  }
  sqlite3 *Db = nullptr;
  // Without the create flag a missing file is an error, not a new empty database.
  sqlite3_open_v2(Where.c_str(), &Db, SQLITE_OPEN_READWRITE, nullptr);
  char *Why = nullptr;
  const int Code = sqlite3_exec(Db, Sql.c_str(), nullptr, nullptr, &Why);
  const std::string Message = Why ? Why : "";
  sqlite3_free(Why);
  sqlite3_close(Db);
  if (Code != SQLITE_OK) {
    throw std::runtime_error(Sql + ": " + Message);
  }
}

HeldLock::HeldLock(const TestDatabase &Db) {
  // IMMEDIATE takes SQLite's write lock at once; a plain BEGIN would wait for the first write.
  const char *Take = "BEGIN IMMEDIATE";
  if (Db.Kind == Backend::Postgres) {
    Postgres = Connect(Db.Where);
    Take = "BEGIN; UPDATE merge_lock SET merges = merges + 1";
    // PQexec returns the result of the last command, so the check below covers the UPDATE, whose
    // row lock lasts until the rollback.
    PGresult *Result = PQexec(Postgres, Take);
    const bool Taken = PQresultStatus(Result) == PGRES_COMMAND_OK;
    PQclear(Result);
    if (Taken) {
      return;
    }
  } else if (sqlite3_open_v2(Db.Where.c_str(), &Sqlite, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
             sqlite3_exec(Sqlite, Take, nullptr, nullptr, nullptr) == SQLITE_OK) {
    return;
  }
  // The destructor does not run when the constructor throws, so whatever was opened is closed
  // here.
  Release();
  throw std::runtime_error(std::string("the test's own lock on ") + Db.Where + ": " + Take + " failed");
}

// Clearing each pointer lets the destructor call this again after a test has. The rollback also
// undoes the raised merge count.
void HeldLock::Release() {
  if (Postgres) {
    PQclear(PQexec(Postgres, "ROLLBACK"));
    PQfinish(Postgres);
    Postgres = nullptr;
  }
  if (Sqlite) {
    sqlite3_exec(Sqlite, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(Sqlite);
    Sqlite = nullptr;
  }
}

} // namespace recordstest
