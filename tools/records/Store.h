// The store: one interface over the line's database, SQLite (a file) or PostgreSQL (a server).
#pragma once

#include <array>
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

// Every failure of the database, in one line that names it ("... is locked by another program").
class StoreError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// One row of the staging table that an import fills before merging it into the records.
struct StagedRow {
  const RecordRow *Row;
  const std::string *Source, *File;
};

// The staging table's columns, in the order that StagedValues gives them.
constexpr const char *STAGED_COLUMNS[] = {"line", "time",       "result", "status",      "version",         "serial",
                                          "uuid", "check_word", "crc",    "uuid_usable", "identity_judged", "source",
                                          "file", "line_number"};
constexpr size_t STAGED_COLUMN_COUNT = std::size(STAGED_COLUMNS);
using StagedFields = std::array<std::optional<std::string_view>, STAGED_COLUMN_COUNT>;
// A staged row's values (nullopt for NULL); the integers as their decimal text, in Digits.
void StagedValues(const StagedRow &Staged, StagedFields &Out, std::string &Digits);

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

  // Creates the tables where they are missing, in a transaction of its own (two stations that
  // meet an empty database at once create them once).
  virtual void EnsureSchema(const std::vector<std::string> &Statements) = 0;
  virtual void Begin() = 0;
  virtual void Commit() = 0;
  virtual void Rollback() = 0;
  // The number of rows a statement changed.
  virtual uint64_t Execute(std::string_view Sql, const Params &Parameters = {}) = 0;
  virtual Table Query(std::string_view Sql, const Params &Parameters = {}) = 0;
  // Appends the rows to "staging" (created by the caller), calling Progress with the count done.
  virtual void Stage(const std::vector<StagedRow> &Rows, const std::function<void(size_t)> &Progress) = 0;
};

// How a store is opened: an import creates a missing SQLite file; the other verbs only read.
enum class OpenFor { Import, Reading };

// postgresql://... or postgres://... is a PostgreSQL server (libpq's connection URI); anything
// else is the path of an SQLite file.
std::unique_ptr<Store> OpenStore(const std::string &Database, OpenFor Purpose);

// The backends, each in its own file.
std::unique_ptr<Store> OpenSqliteStore(const std::string &Path, OpenFor Purpose);
std::unique_ptr<Store> OpenPostgresStore(const std::string &Uri);

bool IsPostgresUri(std::string_view Database);

// The database a verb uses without --db: $BOARDID_RECORDS_DB, else
// $XDG_DATA_HOME/boardid/boards.sqlite (~/.local/share/boardid/boards.sqlite).
std::string DefaultDatabase();

} // namespace records
