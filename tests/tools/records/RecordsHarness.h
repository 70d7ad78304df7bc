// The records tests' inputs and databases: record lines, sticks, and a fresh database on each backend.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/tools/Harness.h"
#include "tools/records/RecordFile.h"

// The handles of a held lock's connections (sqlite3.h, libpq-fe.h).
struct sqlite3;
struct pg_conn;

namespace recordstest {

// A board line as a stick writes it (no LF). Time, Version or Serial "-" and Uuid "" hold no value.
std::string Line(const std::string &Time, const std::string &Result, const std::string &Version,
                 const std::string &Serial, const std::string &Uuid, const std::string &Check,
                 const std::string &Status = "0x0");
// The header and the lines, each ending in LF.
std::string RecordText(const std::vector<std::string> &Lines);

// UUIDs that tell boards apart, by number.
std::string UsableUuid(unsigned Number);

// boardid-records, run as a station runs it, in WorkingDir (the temporary directory if empty).
RunResult Records(const std::vector<std::string> &Args, const std::filesystem::path &WorkingDir = {});

// A row of a verb's table: the verb with its arguments, its exit status and its standard output.
struct VerbRow {
  int Line;
  std::vector<std::string> Args;
  int Status;
  std::string Out;
};

// A stick image as make-stick.sh lays one out (MBR, one FAT partition at 1 MiB) holding Files in
// its root, made with sfdisk, mkfs.fat and mcopy.
void MakeStickImage(const std::filesystem::path &Image, const std::map<std::string, std::string> &Files);

enum class Backend { Sqlite, Postgres };
const char *BackendName(Backend Kind);

// A database of its own for one test: an SQLite file in a temporary directory, or a database
// created on the throwaway PostgreSQL cluster (tests/tools/records/postgres-cluster.sh, started
// by CTest before the tests) and dropped afterwards.
class TestDatabase {
public:
  // Cluster: the PostgreSQL cluster to create it on ("": ClusterUrl()).
  explicit TestDatabase(Backend Kind, const std::string &Cluster = "");
  ~TestDatabase();
  TestDatabase(const TestDatabase &) = delete;
  TestDatabase &operator=(const TestDatabase &) = delete;

  const std::string &Url() const { return Where; }
  // One value of a query of the test's own, run straight on the database.
  std::string Scalar(const std::string &Sql) const;
  // Statements of the test's own (separated by semicolons), run straight on the database.
  void Run(const std::string &Sql) const;

private:
  friend class HeldLock;
  Backend Kind;
  support::TempDir Dir{"boardid-records"};
  std::string Where, Name, Cluster;
};

// A transaction of the test's own holding what an import's merge holds (SQLite: the database's
// write lock; PostgreSQL: the merge lock's row), until Release or its end: a database made slow
// for whoever writes to it meanwhile.
class HeldLock {
public:
  explicit HeldLock(const TestDatabase &Db);
  ~HeldLock() { Release(); }
  HeldLock(const HeldLock &) = delete;
  HeldLock &operator=(const HeldLock &) = delete;
  void Release();

private:
  sqlite3 *Sqlite = nullptr;
  pg_conn *Postgres = nullptr;
};

// The URI of the cluster's maintenance database ($BOARDID_RECORDS_CLUSTER, else the one CTest
// started), or "" when no cluster was started.
std::string ClusterUrl();

} // namespace recordstest
