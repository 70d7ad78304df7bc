// The SQLite backend: the line's database in one file, the default.
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <unordered_map>

#include "tools/records/Store.h"

namespace records {

namespace {

// How long a statement waits for another program's lock before the verb gives up with one line.
constexpr int BUSY_MILLISECONDS = 2000;

// Prepared statements kept for reuse, by their text. The queries are a fixed set (a post runs
// the same dozen each time), so the cap only guards against a caller that builds new texts.
constexpr size_t CACHED_STATEMENTS = 128;

// The shared queries number their parameters $1, $2 ...; SQLite spells those ?1, ?2 ... (its own
// $NAME parameters are numbered by first appearance, not by their digits).
std::string SqliteSpelling(std::string_view Sql) {
  std::string Out(Sql);
  for (size_t Index = 0; Index + 1 < Out.size(); ++Index) {
    if (Out[Index] == '$' && Out[Index + 1] >= '0' && Out[Index + 1] <= '9') {
      Out[Index] = '?';
    }
  }
  return Out;
}

class SqliteStore final : public Store {
public:
  SqliteStore(sqlite3 *Db, std::string Path) : Db(Db), Path(std::move(Path)) {}
  ~SqliteStore() override {
    sqlite3_finalize(StageStatement);
    for (const auto &[Sql, Kept] : Cache) {
      sqlite3_finalize(Kept.Handle);
    }
    sqlite3_close(Db);
  }

  std::string Where() const override { return Path; }
  std::string_view KeyColumn() const override { return "INTEGER PRIMARY KEY"; }
  std::string_view TextColumn() const override { return "TEXT"; } // SQLite compares text byte by byte
  std::string_view KeyOrderedTable() const override { return " WITHOUT ROWID"; }
  std::string_view ShareLock() const override { return ""; }

  void BoundWaits(std::chrono::milliseconds Limit) override {
    sqlite3_busy_timeout(Db, (int)std::clamp<int64_t>(Limit.count(), 1, INT32_MAX));
  }
  // IMMEDIATE: the write lock is taken here, so that a locked database stops an import before
  // it has done anything.
  void Begin() override { Run("BEGIN IMMEDIATE"); }
  void Commit() override { Run("COMMIT"); }
  void Rollback() override { sqlite3_exec(Db, "ROLLBACK", nullptr, nullptr, nullptr); }

  uint64_t Execute(std::string_view Sql, const Params &Parameters = {}) override {
    Statement Prepared(*this, Sql, Parameters);
    while (Prepared.Step()) {
    }
    return (uint64_t)sqlite3_changes64(Db);
  }

  void Scan(std::string_view Sql, const Params &Parameters, const ColumnsCall &Named, const RowCall &Each) override {
    Statement Prepared(*this, Sql, Parameters);
    std::vector<std::string> Names;
    const int Columns = sqlite3_column_count(Prepared.Handle);
    for (int Column = 0; Column < Columns; ++Column) {
      Names.emplace_back(sqlite3_column_name(Prepared.Handle, Column));
    }
    Named(Names);
    RowView Row(Columns);
    while (Prepared.Step()) {
      for (int Column = 0; Column < Columns; ++Column) {
        // NULL is the column's type, not a missing text (SQLite gives none, too, for a value it had
        // no memory to convert); the type is asked only where there is no text, which spares
        // boards a call for each cell of its million rows.
        const unsigned char *Text = sqlite3_column_text(Prepared.Handle, Column);
        Row[Column] = Text || sqlite3_column_type(Prepared.Handle, Column) != SQLITE_NULL
                          ? std::optional<std::string_view>(std::in_place, (const char *)Text,
                                                            (size_t)sqlite3_column_bytes(Prepared.Handle, Column))
                          : std::nullopt;
      }
      Each(Row);
    }
  }

  void Stage(const std::vector<StagedRow> &Rows, const std::function<void(size_t)> &Progress) override {
    if (StageStatement == nullptr) {
      std::string Sql = "INSERT INTO staging VALUES (";
      for (size_t Column = 0; Column < STAGED_COLUMN_COUNT; ++Column) {
        Sql += (Column ? ", ?" : "?") + std::to_string(Column + 1);
      }
      Sql += ")";
      Check(sqlite3_prepare_v3(Db, Sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &StageStatement, nullptr));
    }
    StagedFields Fields;
    std::string Digits;
    for (size_t Index = 0; Index < Rows.size(); ++Index) {
      StagedValues(Rows[Index], Fields, Digits);
      for (size_t Column = 0; Column < STAGED_COLUMN_COUNT; ++Column) {
        const int Slot = (int)Column + 1;
        Check(Fields[Column] ? sqlite3_bind_text(StageStatement, Slot, Fields[Column]->data(),
                                                 (int)Fields[Column]->size(), SQLITE_STATIC)
                             : sqlite3_bind_null(StageStatement, Slot));
      }
      const int Stepped = sqlite3_step(StageStatement);
      sqlite3_reset(StageStatement);
      if (Stepped != SQLITE_DONE) {
        Check(Stepped);
      }
      if (Index % 65536 == 65535) {
        Progress(Index + 1);
      }
    }
    Progress(Rows.size());
  }

private:
  // A statement of the cache, and whether a Statement has it now (a Scan's callback may run
  // the same text again: that one is prepared on its own).
  struct Kept {
    sqlite3_stmt *Handle = nullptr;
    bool Busy = false;
  };

  // A prepared statement with its parameters bound, reset (or finalized) however the verb leaves
  // it. Preparing them again was most of a post's time on SQLite (about fifteen statements a post).
  struct Statement {
    SqliteStore &Owner;
    sqlite3_stmt *Handle = nullptr;
    Kept *Cached = nullptr;
    Statement(SqliteStore &Owner, std::string_view Sql, const Params &Parameters) : Owner(Owner) {
      auto Found = Owner.Cache.find(std::string(Sql));
      if (Found != Owner.Cache.end() && !Found->second.Busy) {
        Cached = &Found->second;
      } else if (Found == Owner.Cache.end() && Owner.Cache.size() < CACHED_STATEMENTS) {
        const std::string Spelled = SqliteSpelling(Sql);
        sqlite3_stmt *Prepared = nullptr;
        Owner.Check(sqlite3_prepare_v3(Owner.Db, Spelled.c_str(), (int)Spelled.size(), SQLITE_PREPARE_PERSISTENT,
                                       &Prepared, nullptr));
        Cached = &Owner.Cache.emplace(std::string(Sql), Kept{Prepared}).first->second;
      }
      if (Cached) {
        Cached->Busy = true;
        Handle = Cached->Handle;
      } else {
        const std::string Spelled = SqliteSpelling(Sql);
        Owner.Check(sqlite3_prepare_v2(Owner.Db, Spelled.c_str(), (int)Spelled.size(), &Handle, nullptr));
      }
      for (size_t Index = 0; Index < Parameters.size(); ++Index) {
        const Value &Parameter = Parameters[Index];
        Owner.Check(Parameter ? sqlite3_bind_text(Handle, (int)Index + 1, Parameter->data(), (int)Parameter->size(),
                                                  SQLITE_TRANSIENT)
                              : sqlite3_bind_null(Handle, (int)Index + 1));
      }
    }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;
    ~Statement() {
      if (Cached) {
        // Reset releases the statement's read of the database; its bindings go with it.
        sqlite3_reset(Handle);
        sqlite3_clear_bindings(Handle);
        Cached->Busy = false;
      } else {
        sqlite3_finalize(Handle);
      }
    }
    bool Step() {
      const int Stepped = sqlite3_step(Handle);
      if (Stepped == SQLITE_ROW) {
        return true;
      }
      if (Stepped != SQLITE_DONE) {
        Owner.Check(Stepped);
      }
      return false;
    }
  };

  void Run(const char *Sql) { Check(sqlite3_exec(Db, Sql, nullptr, nullptr, nullptr)); }

  void Check(int Code) {
    if (Code == SQLITE_OK || Code == SQLITE_DONE || Code == SQLITE_ROW) {
      return;
    }
    const int Primary = Code & 0xFF;
    if (Primary == SQLITE_BUSY || Primary == SQLITE_LOCKED) {
      throw StoreError(Path + " is locked by another program (another import?): nothing was changed");
    }
    throw StoreError(Path + ": " + sqlite3_errmsg(Db));
  }

  sqlite3 *Db;
  std::string Path;
  sqlite3_stmt *StageStatement = nullptr;
  std::unordered_map<std::string, Kept> Cache;
};

} // namespace

std::unique_ptr<Store> OpenSqliteStore(const std::string &Path, OpenFor Purpose) {
  int Flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
  if (Purpose == OpenFor::Import) {
    Flags |= SQLITE_OPEN_CREATE;
    const std::filesystem::path Parent = std::filesystem::path(Path).parent_path();
    std::error_code Ignored;
    if (!Parent.empty()) {
      std::filesystem::create_directories(Parent, Ignored); // opening says why, if it matters
    }
  } else if (!std::filesystem::exists(Path)) {
    throw StoreError(Path + ": no such database (nothing has been imported into it)");
  }
  sqlite3 *Db = nullptr;
  if (const int Code = sqlite3_open_v2(Path.c_str(), &Db, Flags, nullptr); Code != SQLITE_OK) {
    const std::string Why = Db ? sqlite3_errmsg(Db) : sqlite3_errstr(Code);
    sqlite3_close(Db);
    throw StoreError(Path + ": cannot open the database (" + Why + ")");
  }
  sqlite3_busy_timeout(Db, BUSY_MILLISECONDS);
  auto Opened = std::make_unique<SqliteStore>(Db, Path);
  // Large pages for a new file (an existing one keeps its own): an import of a million lines
  // writes a few thousand pages to the log and back instead of a hundred thousand.
  Opened->Execute("PRAGMA page_size = 65536");
  // WAL: the verbs that read go on while a station imports; NORMAL: a commit is durable once the
  // log is synced, as often as WAL needs. Both may meet a lock held by another program.
  Opened->Query("PRAGMA journal_mode = WAL");
  Opened->Execute("PRAGMA synchronous = NORMAL");
  Opened->Execute("PRAGMA temp_store = MEMORY");
  // A line's million boards keep their key and identity indexes in memory while an import sorts
  // into them (the default 2 MiB cache turns that into page reads).
  Opened->Execute("PRAGMA cache_size = -262144");
  return Opened;
}

} // namespace records
