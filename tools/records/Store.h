// The store: one interface over the line's database, SQLite (a file) or PostgreSQL (a server).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tools/records/RecordFile.h"

namespace records {

// A parameter or a column's value, as text; nullopt is SQL NULL. Both databases convert text to
// a column's integer type where the query compares or stores it as one.
using Value = std::optional<std::string>;
using Params = std::vector<Value>;

struct Table {
  std::vector<std::string> Columns;
  std::vector<std::vector<Value>> Rows;
};

// What Store::Scan hands over: the answer's column names once, then each row's values (nullopt
// for NULL), valid during the call.
using RowView = std::vector<std::optional<std::string_view>>;
using ColumnsCall = std::function<void(const std::vector<std::string> &Columns)>;
using RowCall = std::function<void(const RowView &Row)>;

// Every failure of the database, in one line that names it ("... is locked by another program").
class StoreError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// What a staged row brings to the summary tables: its identity's key, and, on the row that
// leads a group among the batch's new lines, the group's figures. The import computes these
// while it holds the rows, so that the database never groups a million lines.
enum StagedLead : uint8_t {
  LeadsIdentity = 1, // the identity's latest line: its result and check are the board's, and it
                     // carries the figures of all the identity's lines and of its judged ones
  LeadsSerial = 2,   // the first judged line with a usable UUID of its version and serial
  SerialCloned = 4,  // ... which come with several UUIDs in this batch
  LeadsUuid = 8,     // the first such line of its UUID
  UuidMoved = 16,    // ... which comes with several versions or serials in this batch
};
struct StagedSummary {
  // version, serial and uuid as written, each "=" + text or empty for none, tab separated: one
  // key that is never NULL and sorts as the three columns do, NULLs first.
  std::string_view Identity;
  uint8_t Leads = 0;
  uint64_t Seen = 0;
  const std::string *First = nullptr, *Last = nullptr; // board clocks, nullptr for none
  uint64_t Sighted = 0;                                // judged lines with a usable UUID
  const std::string *SightedFirst = nullptr, *SightedLast = nullptr;
};

// One row of the staging table that an import fills before merging it into the records.
struct StagedRow {
  const RecordRow *Row;
  const std::string *Source, *File;
  const StagedSummary *Summary = nullptr; // nullptr: the row leads no group
};

// The staging table's columns, in the order that StagedValues gives them.
constexpr const char *STAGED_COLUMNS[] = {
    "line", "time",        "result",    "status",      "version",         "serial",
    "uuid", "check_word",  "crc",       "uuid_usable", "identity_judged", "source",
    "file", "line_number", "line_key",  "identity",    "leads",           "pair",
    "seen", "first_seen",  "last_seen", "sighted",     "sighted_first",   "sighted_last"};
constexpr size_t STAGED_COLUMN_COUNT = std::size(STAGED_COLUMNS);
using StagedFields = std::array<std::optional<std::string_view>, STAGED_COLUMN_COUNT>;
// A staged row's values (nullopt for NULL); the integers as their decimal text, in Digits.
void StagedValues(const StagedRow &Staged, StagedFields &Out, std::string &Digits);

// The line's key: the board's clock (its 14 digits, 0 for none) times 65536 plus the checksum's
// low 16 bits. Lines arrive in about the clock's order, so its index grows at the end; the key
// only finds candidates, the line itself decides (two lines may share a key).
int64_t LineKey(const RecordRow &Row);
// The start that every identity key of the identity's version and serial shares (its second
// tab included).
std::string_view PairKey(std::string_view Identity);
// Appends the row's identity key (StagedSummary::Identity) to Out.
void AppendIdentityKey(const RecordRow &Row, std::string &Out);

// The database. SQL reaches it only through Execute and Query, with $1, $2 ... for the
// parameters (the queries of Queries.cpp, the same on both); Stage is the one bulk path, each
// backend's fastest way of loading many rows into the temporary table "staging".
class Store {
public:
  virtual ~Store() = default;
  // Where the database is, for messages (never a password).
  virtual std::string Where() const = 0;
  // The column spellings of the schema: an integer key the database numbers itself, and text
  // that compares and sorts byte by byte.
  virtual std::string_view KeyColumn() const = 0;
  virtual std::string_view TextColumn() const = 0;
  // What ends a table kept in its key's order, with no row number of its own: " WITHOUT ROWID"
  // on SQLite, where a table is otherwise kept in row number order beside its key's index.
  virtual std::string_view KeyOrderedTable() const = 0;
  // What a SELECT adds to hold the rows it read until the transaction ends, letting other
  // readers hold them too but no writer: " FOR SHARE" on PostgreSQL; nothing on SQLite, where a
  // writing transaction holds the whole database anyway.
  virtual std::string_view ShareLock() const = 0;

  // Creates the tables where they are missing, in a transaction of its own (two stations that
  // meet an empty database at once create them once: LockSchema makes the second wait).
  void EnsureSchema(const std::vector<std::string> &Statements);
  // Taken first in the schema's transaction, where beginning it does not lock the database.
  virtual void LockSchema() {}
  // Ends every wait for another program's lock, and every statement, of what follows after
  // Limit (at least a millisecond): a post must be answered while its board still waits.
  virtual void BoundWaits(std::chrono::milliseconds Limit) = 0;
  virtual void Begin() = 0;
  virtual void Commit() = 0;
  virtual void Rollback() = 0;
  // The number of rows a statement changed.
  virtual uint64_t Execute(std::string_view Sql, const Params &Parameters = {}) = 0;
  // The answer's column names (also when it has no rows), then its rows one at a time: each
  // backend reads its results here, and an answer too large to hold as a Table (boards: a row per
  // identity) is read straight from it.
  virtual void Scan(std::string_view Sql, const Params &Parameters, const ColumnsCall &Columns,
                    const RowCall &Each) = 0;
  // The whole answer, read through Scan.
  Table Query(std::string_view Sql, const Params &Parameters = {});
  // Appends the rows to "staging" (created by the caller), calling Progress with the count done.
  virtual void Stage(const std::vector<StagedRow> &Rows, const std::function<void(size_t)> &Progress) = 0;
};

// How a store is opened: an import creates a missing SQLite file; the other verbs only read.
enum class OpenFor { Import, Reading };

// postgresql://... or postgres://... is a PostgreSQL server (libpq's connection URI); another
// SCHEME://... is refused (StoreError); anything else is the path of an SQLite file.
std::unique_ptr<Store> OpenStore(const std::string &Database, OpenFor Purpose);

// The backends, each in its own file.
std::unique_ptr<Store> OpenSqliteStore(const std::string &Path, OpenFor Purpose);
std::unique_ptr<Store> OpenPostgresStore(const std::string &Uri);

bool IsPostgresUri(std::string_view Database);
// SCHEME://...: a letter, then letters, digits, '+', '-' or '.', before "://".
bool LooksLikeUri(std::string_view Database);
// A URI without its password ("USER:***@"), for messages.
std::string WithoutPassword(const std::string &Uri);

// The database a verb uses without --db: $BOARDID_RECORDS_DB, else
// $XDG_DATA_HOME/boardid/boards.sqlite (~/.local/share/boardid/boards.sqlite).
std::string DefaultDatabase();

} // namespace records
