// The SQL of the records tool: written once, parameterised, run on whichever store the verb was given.
#include "tools/records/Queries.h"

#include <numeric>

namespace records {

namespace {

// {key} and {text} stand for the backend's spellings of an integer key and of byte-ordered text.
constexpr const char *SCHEMA[] = {
    "CREATE TABLE IF NOT EXISTS imports ("
    " id {key}, source {text} NOT NULL, imported_at {text} NOT NULL, lines BIGINT NOT NULL,"
    " new_lines BIGINT NOT NULL, torn BIGINT NOT NULL, edited BIGINT NOT NULL, foreign_lines BIGINT NOT NULL)",
    // version and serial as the record writes them (escaped: always one line of printable
    // ASCII, and equal exactly when the strings are), NULL for "-".
    "CREATE TABLE IF NOT EXISTS records ("
    " id {key}, line {text} NOT NULL UNIQUE, time {text}, result {text} NOT NULL, status {text} NOT NULL,"
    " version {text}, serial {text}, uuid {text}, check_word {text} NOT NULL, crc {text} NOT NULL,"
    " uuid_usable INTEGER NOT NULL, identity_judged INTEGER NOT NULL, source {text} NOT NULL, file {text} NOT NULL,"
    " line_number BIGINT NOT NULL, import_id BIGINT NOT NULL)",
    "CREATE INDEX IF NOT EXISTS records_identity ON records (version, serial, uuid, time)",
    "CREATE INDEX IF NOT EXISTS records_by_uuid ON records (uuid, version, serial) WHERE uuid_usable = 1",
    // The line server's verdict on each line a board posted (or posted again after an import).
    "CREATE TABLE IF NOT EXISTS posts ("
    " record_id BIGINT NOT NULL PRIMARY KEY, received_at {text} NOT NULL, peer {text} NOT NULL,"
    " result {text} NOT NULL, check_word {text} NOT NULL, answer {text} NOT NULL)",
    // Every identity posted, and how often. A post takes its identity's row (an upsert locks it
    // until the post commits), so two boards of one identity posting at once at two stations are
    // judged one after the other: the second sees the first.
    "CREATE TABLE IF NOT EXISTS posted_identities (version {text} NOT NULL, serial {text} NOT NULL,"
    " posts BIGINT NOT NULL,"
    " PRIMARY KEY (version, serial))",
};

std::string Spelled(std::string Sql, const Store &Db) {
  for (const auto &[Name, Spelling] : {std::pair<std::string, std::string_view>{"{key}", Db.KeyColumn()},
                                       std::pair<std::string, std::string_view>{"{text}", Db.TextColumn()}}) {
    for (size_t At = Sql.find(Name); At != std::string::npos; At = Sql.find(Name, At + Spelling.size())) {
      Sql.replace(At, Name.size(), Spelling);
    }
  }
  return Sql;
}

std::string StagingTable(const Store &Db) {
  std::string Sql = "CREATE TEMP TABLE IF NOT EXISTS staging (";
  for (size_t Column = 0; Column < STAGED_COLUMN_COUNT; ++Column) {
    const std::string_view Name = STAGED_COLUMNS[Column];
    const bool Number = Name == "uuid_usable" || Name == "identity_judged" || Name == "line_number";
    Sql += std::string(Column ? ", " : "") + std::string(Name) + " " + (Number ? "BIGINT" : "{text}");
  }
  return Spelled(Sql + ")", Db);
}

// Sorted by the key before inserting: the key index grows in order, and two stations whose
// sticks share lines take their row locks in one order (no deadlock). WHERE true lets SQLite read
// the ON CONFLICT as the insert's, not as a join's.
constexpr char MERGE[] =
    "INSERT INTO records (line, time, result, status, version, serial, uuid, check_word, crc, uuid_usable,"
    " identity_judged, source, file, line_number, import_id)"
    " SELECT line, time, result, status, version, serial, uuid, check_word, crc, uuid_usable, identity_judged,"
    " source, file, line_number, $1 FROM staging WHERE true ORDER BY line ON CONFLICT (line) DO NOTHING";

constexpr char NEW_IMPORT[] = "INSERT INTO imports (source, imported_at, lines, new_lines, torn, edited, foreign_lines)"
                              " VALUES ($1, $2, $3, 0, $4, $5, $6) RETURNING id";
constexpr char IMPORT_DONE[] = "UPDATE imports SET new_lines = $1 WHERE id = $2";

// The latest line of each identity (by the board's clock, lines without one oldest; among equal
// times the later import), with the identity's first and last time and its count.
constexpr char BOARDS[] =
    "SELECT version, serial, uuid, result, check_word AS \"check\", first_seen, last_seen, seen FROM ("
    " SELECT version, serial, uuid, result, check_word,"
    " MIN(time) OVER identity AS first_seen, MAX(time) OVER identity AS last_seen, COUNT(*) OVER identity AS seen,"
    " ROW_NUMBER() OVER (PARTITION BY version, serial, uuid ORDER BY time DESC NULLS LAST, id DESC) AS latest"
    " FROM records WINDOW identity AS (PARTITION BY version, serial, uuid)) ranked"
    " WHERE latest = 1 ORDER BY version NULLS FIRST, serial NULLS FIRST, uuid NULLS FIRST";

// Only lines whose strings passed every string check and whose UUID can tell boards apart speak
// for an identity: a placeholder serial on a hundred boards is a failure, not a hundred clones.
// Windows rather than a join back to the grouped rows: one pass, whatever a planner without
// statistics (a table just imported) would make of the join.
constexpr char CLONES[] =
    "SELECT version, serial, uuid, COUNT(*) AS seen, COUNT(DISTINCT source) AS sticks, MIN(source) AS stick,"
    " MIN(time) AS first_seen, MAX(time) AS last_seen FROM ("
    " SELECT version, serial, uuid, time, source, MIN(uuid) OVER identity AS low, MAX(uuid) OVER identity AS high"
    " FROM records WHERE identity_judged = 1 AND uuid_usable = 1"
    " WINDOW identity AS (PARTITION BY version, serial)) judged"
    " WHERE low <> high GROUP BY version, serial, uuid ORDER BY version, serial, uuid";

constexpr char REPROGRAMMED[] =
    "SELECT uuid, version, serial, COUNT(*) AS seen, COUNT(DISTINCT source) AS sticks, MIN(source) AS stick,"
    " MIN(time) AS first_seen, MAX(time) AS last_seen FROM ("
    " SELECT version, serial, uuid, time, source, MIN(version) OVER board AS low_version,"
    " MAX(version) OVER board AS high_version, MIN(serial) OVER board AS low_serial, MAX(serial) OVER board AS "
    "high_serial"
    " FROM records WHERE identity_judged = 1 AND uuid_usable = 1 WINDOW board AS (PARTITION BY uuid)) judged"
    " WHERE low_version <> high_version OR low_serial <> high_serial"
    " GROUP BY uuid, version, serial ORDER BY uuid, version, serial";

constexpr char FAILURES[] =
    "SELECT check_word AS \"check\", status, COUNT(*) AS lines, MIN(time) AS first_seen, MAX(time) AS last_seen"
    " FROM records WHERE result = $1 GROUP BY check_word, status ORDER BY COUNT(*) DESC, check_word, status";

constexpr char EXPORT[] =
    "SELECT time, result, status, version, serial, uuid, check_word AS \"check\", crc, source, file, line_number"
    " FROM records ORDER BY source, file, line_number, id";

constexpr char TOTALS[] =
    "SELECT COUNT(*), SUM(CASE WHEN result = $1 THEN 1 ELSE 0 END), SUM(CASE WHEN result = $2 THEN 1 ELSE 0 END),"
    " COUNT(DISTINCT source), MIN(time), MAX(time) FROM records";
constexpr char IDENTITIES[] = "SELECT COUNT(*) FROM (SELECT 1 FROM records GROUP BY version, serial, uuid) identities";
constexpr char IMPORTS[] = "SELECT COUNT(*) FROM imports";

// The board's clock as it reads: its local hour and day (the offset, where there is one, is
// not applied: a line lead reads the shift's hours).
constexpr char PER_HOUR[] = "SELECT substr(time, 1, 13) AS hour, SUM(CASE WHEN result = $1 THEN 1 ELSE 0 END) AS pass,"
                            " SUM(CASE WHEN result = $2 THEN 1 ELSE 0 END) AS fail FROM records WHERE time IS NOT NULL"
                            " GROUP BY substr(time, 1, 13) ORDER BY hour";
constexpr char PER_DAY[] = "SELECT substr(time, 1, 10) AS day, SUM(CASE WHEN result = $1 THEN 1 ELSE 0 END) AS pass,"
                           " SUM(CASE WHEN result = $2 THEN 1 ELSE 0 END) AS fail FROM records WHERE time IS NOT NULL"
                           " GROUP BY substr(time, 1, 10) ORDER BY day";

// ---- posts ----

constexpr char LOCK_IDENTITY[] = "INSERT INTO posted_identities (version, serial, posts) VALUES ($1, $2, 1)"
                                 " ON CONFLICT (version, serial) DO UPDATE SET posts = posted_identities.posts + 1";
constexpr char FIND_POSTED[] = "SELECT r.id, p.result, p.check_word, p.answer FROM records r"
                               " LEFT JOIN posts p ON p.record_id = r.id WHERE r.line = $1";
// A posted line is no import's: import_id 0.
constexpr char INSERT_POSTED[] =
    "INSERT INTO records (line, time, result, status, version, serial, uuid, check_word, crc, uuid_usable,"
    " identity_judged, source, file, line_number, import_id)"
    " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, 0) ON CONFLICT (line) DO NOTHING"
    " RETURNING id";
constexpr char INSERT_VERDICT[] = "INSERT INTO posts (record_id, received_at, peer, result, check_word, answer)"
                                  " VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (record_id) DO NOTHING";
// The earliest line recorded before this one that speaks for the same identity: with another
// usable UUID (a clone), or any (a repeat). A line speaks for its identity when it passed: by the
// server's verdict where it was posted (a clone the server failed is no board to compare with),
// else by the board's own. Its board's clock, else the server's when it was posted.
constexpr char EARLIER_CLONE[] =
    "SELECT COALESCE(r.time, p.received_at), r.source, r.file, r.line_number, r.uuid FROM records r"
    " LEFT JOIN posts p ON p.record_id = r.id WHERE r.version = $1 AND r.serial = $2 AND COALESCE(p.result, r.result) "
    "= $3"
    " AND r.identity_judged = 1 AND r.uuid_usable = 1 AND r.uuid <> $4 AND r.id < $5 ORDER BY r.id LIMIT 1";
constexpr char EARLIER_REPEAT[] =
    "SELECT COALESCE(r.time, p.received_at), r.source, r.file, r.line_number, r.uuid FROM records r"
    " LEFT JOIN posts p ON p.record_id = r.id WHERE r.version = $1 AND r.serial = $2 AND COALESCE(p.result, r.result) "
    "= $3"
    " AND r.identity_judged = 1 AND r.id < $4 ORDER BY r.id LIMIT 1";

const Params PASS_FAIL = {RECORD_PASS, RECORD_FAIL};

uint64_t Number(const Value &Text) { return Text ? std::stoull(*Text) : 0; }

} // namespace

std::string NowUtc(const char *Format) {
  const time_t Now = time(nullptr);
  tm Utc;
  gmtime_r(&Now, &Utc);
  char Text[40];
  strftime(Text, sizeof Text, Format, &Utc);
  return Text;
}

void EnsureSchema(Store &Db) {
  std::vector<std::string> Statements;
  for (const char *Sql : SCHEMA) {
    Statements.push_back(Spelled(Sql, Db));
  }
  Db.EnsureSchema(Statements);
}

uint64_t ImportSource::Lines() const {
  return std::accumulate(Files.begin(), Files.end(), uint64_t{0},
                         [](uint64_t Sum, const File &One) { return Sum + One.Records.Lines; });
}
uint64_t ImportSource::Count(LineFault Fault) const {
  return std::accumulate(Files.begin(), Files.end(), uint64_t{0},
                         [&](uint64_t Sum, const File &One) { return Sum + One.Records.Count(Fault); });
}
uint64_t ImportSource::Boards() const {
  return std::accumulate(Files.begin(), Files.end(), uint64_t{0},
                         [](uint64_t Sum, const File &One) { return Sum + One.Records.Rows.size(); });
}

std::vector<uint64_t> ImportRecords(Store &Db, const std::vector<ImportSource> &Sources,
                                    const std::function<void(uint64_t)> &Progress) {
  EnsureSchema(Db);
  std::vector<uint64_t> Added;
  Db.Begin();
  try {
    Db.Execute(StagingTable(Db));
    uint64_t StagedBefore = 0;
    const std::string Now = NowUtc();
    for (const ImportSource &Source : Sources) {
      Db.Execute("DELETE FROM staging");
      std::vector<StagedRow> Rows;
      Rows.reserve(Source.Boards());
      for (const ImportSource::File &File : Source.Files) {
        for (const RecordRow &Row : File.Records.Rows) {
          Rows.push_back({&Row, &Source.Name, &File.Name});
        }
      }
      Db.Stage(Rows, [&](size_t Done) { Progress(StagedBefore + Done); });
      StagedBefore += Rows.size();
      const Table Import =
          Db.Query(NEW_IMPORT,
                   {Source.Name, Now, std::to_string(Source.Lines()), std::to_string(Source.Count(LineFault::Torn)),
                    std::to_string(Source.Count(LineFault::Edited)), std::to_string(Source.Count(LineFault::Foreign))});
      const Value Id = Import.Rows.at(0).at(0);
      const uint64_t New = Db.Execute(MERGE, {Id});
      Db.Execute(IMPORT_DONE, {std::to_string(New), Id});
      Added.push_back(New);
    }
    Db.Execute("DROP TABLE staging");
    Db.Commit();
  } catch (...) {
    Db.Rollback();
    throw;
  }
  return Added;
}

namespace {

// Printable ASCII of at most Most characters, for an answer's one line.
std::string Clipped(std::string_view Text, size_t Most) {
  std::string Out;
  for (char Char : Text.substr(0, Most)) {
    Out += Char >= 0x20 && Char <= 0x7E ? Char : '?';
  }
  return Text.size() > Most ? Out.substr(0, Most - 3) + "..." : Out;
}

// "was recorded at T by station 10.0.2.15" or "... on stick A:BOARDS.TSV line 12".
std::string Earlier(const std::vector<Value> &Row) {
  const std::string Time = Row[0].value_or("an unknown time"), Source = Row[1].value_or("");
  const std::string Where = Row[2] == POSTED_FILE && Source.rfind(POSTED_SOURCE, 0) == 0
                                ? "by station " + Clipped(Source.substr(std::size(POSTED_SOURCE) - 1), 40)
                                : "on stick " + Clipped(Row[2].value_or(""), 40) + " line " + Row[3].value_or("?");
  return "was recorded at " + Time + " " + Where;
}

PostVerdict Judge(Store &Db, const RecordRow &Row, const std::string &Id) {
  const std::string Check = RECORD_CHECK_WORDS[Row.Check];
  if (Row.Result != RECORD_PASS || !Row.IdentityJudged) {
    return {false, Row.Result, Check, Row.Result + " " + Check};
  }
  const std::string Serial = Clipped(*Row.Serial, 32);
  if (Row.UuidUsable) {
    const Table Clone = Db.Query(EARLIER_CLONE, {Row.Version, Row.Serial, RECORD_PASS, Row.Uuid, Id});
    if (!Clone.Rows.empty()) {
      const std::string Why = Serial + " " + Earlier(Clone.Rows[0]) + " with UUID " + Clone.Rows[0][4].value_or("-");
      return {false, RECORD_FAIL, RECORD_CHECK_WORDS[CheckClone], std::string(RECORD_FAIL) + " clone: " + Why};
    }
  }
  const Table Repeat = Db.Query(EARLIER_REPEAT, {Row.Version, Row.Serial, RECORD_PASS, Id});
  if (!Repeat.Rows.empty()) {
    return {false, RECORD_PASS, RECORD_CHECK_WORDS[CheckRepeat],
            std::string(RECORD_PASS) + " repeat: " + Serial + " " + Earlier(Repeat.Rows[0])};
  }
  return {false, RECORD_PASS, Check, std::string(RECORD_PASS) + " " + Check};
}

PostVerdict Stored(const std::vector<Value> &Found) { return {false, *Found[1], *Found[2], *Found[3]}; }

} // namespace

PostVerdict PostRecord(Store &Db, const RecordRow &Row, const std::string &Peer) {
  const std::string ReceivedAt = NowUtc();
  const std::string Source = POSTED_SOURCE + Peer, File = POSTED_FILE;
  Db.Begin();
  try {
    if (Row.Result == RECORD_PASS && Row.IdentityJudged) {
      Db.Execute(LOCK_IDENTITY, {Row.Version, Row.Serial});
    }
    Table Found = Db.Query(FIND_POSTED, {Row.Line});
    PostVerdict Verdict;
    if (Found.Rows.empty()) {
      StagedFields Fields;
      std::string Digits;
      StagedValues({&Row, &Source, &File}, Fields, Digits);
      Params Values;
      for (const std::optional<std::string_view> &Field : Fields) {
        Values.push_back(Field ? Value(std::string(*Field)) : std::nullopt);
      }
      const Table Inserted = Db.Query(INSERT_POSTED, Values);
      // Another post of this very line committed meanwhile: its verdict stands.
      Found = Inserted.Rows.empty() ? Db.Query(FIND_POSTED, {Row.Line}) : Inserted;
      Verdict.New = !Inserted.Rows.empty();
    }
    const std::vector<Value> &Line = Found.Rows.at(0);
    if (Line.size() > 1 && Line[3]) {
      Db.Commit();
      return Stored(Line);
    }
    const bool New = Verdict.New;
    Verdict = Judge(Db, Row, *Line[0]);
    Verdict.New = New;
    if (Db.Execute(INSERT_VERDICT, {Line[0], ReceivedAt, Peer, Verdict.Result, Verdict.Check, Verdict.Answer}) == 0) {
      Verdict = Stored(Db.Query(FIND_POSTED, {Row.Line}).Rows.at(0));
    }
    Db.Commit();
    return Verdict;
  } catch (...) {
    Db.Rollback();
    throw;
  }
}

Table Boards(Store &Db) { return Db.Query(BOARDS); }
Table Clones(Store &Db) { return Db.Query(CLONES); }
Table Reprogrammed(Store &Db) { return Db.Query(REPROGRAMMED); }
Table Failures(Store &Db) { return Db.Query(FAILURES, {RECORD_FAIL}); }
Table Export(Store &Db) { return Db.Query(EXPORT); }
Table PerHour(Store &Db) { return Db.Query(PER_HOUR, PASS_FAIL); }
Table PerDay(Store &Db) { return Db.Query(PER_DAY, PASS_FAIL); }

Totals CountTotals(Store &Db) {
  const Table Counts = Db.Query(TOTALS, PASS_FAIL);
  const std::vector<Value> &Row = Counts.Rows.at(0);
  Totals Out;
  Out.Lines = Number(Row[0]);
  Out.Pass = Number(Row[1]);
  Out.Fail = Number(Row[2]);
  Out.Sticks = Number(Row[3]);
  Out.First = Row[4].value_or("");
  Out.Last = Row[5].value_or("");
  Out.Identities = Number(Db.Query(IDENTITIES).Rows.at(0).at(0));
  Out.Imports = Number(Db.Query(IMPORTS).Rows.at(0).at(0));
  return Out;
}

} // namespace records
