// The SQL of the records tool: written once, parameterised, run on whichever store the verb was given.
#include "tools/records/Queries.h"

#include <algorithm>
#include <bit>
#include <numeric>
#include <unordered_set>

#include "tools/records/Text.h"

namespace records {

namespace {

// {key} and {text} stand for the backend's spellings of an integer key and of byte-ordered text,
// {key_ordered} for what ends a table read in its key's order.
// records keeps every board line; identities (a row per board identity: boards, and for
// duplicates its judged lines with a usable UUID, "sighted") with identity_sticks (the other
// sticks such an identity was sighted on), cloned and moved are kept up to date by each import,
// so that the questions read small tables. merge_lock's one row is
// what imports queue on: one merges at a time.
constexpr const char *SCHEMA[] = {
    "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS imports ("
    " id {key}, source {text} NOT NULL, imported_at {text} NOT NULL, lines BIGINT NOT NULL,"
    " new_lines BIGINT NOT NULL, torn BIGINT NOT NULL, edited BIGINT NOT NULL, foreign_lines BIGINT NOT NULL)",
    // version and serial as the record writes them (escaped: always one line of printable
    // ASCII, and equal exactly when the strings are), NULL for "-".
    "CREATE TABLE IF NOT EXISTS records ("
    " id {key}, line_key BIGINT NOT NULL, line {text} NOT NULL, time {text}, result {text} NOT NULL,"
    " status {text} NOT NULL, version {text}, serial {text}, uuid {text}, check_word {text} NOT NULL,"
    " crc {text} NOT NULL, uuid_usable INTEGER NOT NULL, identity_judged INTEGER NOT NULL, source {text} NOT NULL,"
    " file {text} NOT NULL, line_number BIGINT NOT NULL, import_id BIGINT NOT NULL)",
    "CREATE INDEX IF NOT EXISTS records_key ON records (line_key)",
    // The line server judges a posted line against the earliest judged line of its pair.
    "CREATE INDEX IF NOT EXISTS records_judged ON records (version, serial, id) WHERE identity_judged = 1",
    "CREATE TABLE IF NOT EXISTS identities ("
    " identity {text} NOT NULL PRIMARY KEY, version {text}, serial {text}, uuid {text}, result {text} NOT NULL,"
    " check_word {text} NOT NULL, first_seen {text}, last_seen {text}, seen BIGINT NOT NULL,"
    " sighted BIGINT NOT NULL, sighted_first {text}, sighted_last {text}, stick {text}){key_ordered}",
    "CREATE INDEX IF NOT EXISTS identities_by_uuid ON identities (uuid) WHERE sighted > 0",
    "CREATE TABLE IF NOT EXISTS identity_sticks ("
    " identity {text} NOT NULL, source {text} NOT NULL,"
    " UNIQUE (identity, source))",
    // The version and serial pairs seen with several usable UUIDs, the UUIDs seen with several
    // pairs: what duplicates lists, found at import, so that it reads a few rows.
    "CREATE TABLE IF NOT EXISTS cloned (version {text} NOT NULL, serial {text} NOT NULL, UNIQUE (version, serial))",
    "CREATE TABLE IF NOT EXISTS moved (uuid {text} NOT NULL UNIQUE)",
    "CREATE TABLE IF NOT EXISTS merge_lock (merges BIGINT NOT NULL)",
    "INSERT INTO merge_lock (merges) SELECT 0 WHERE NOT EXISTS (SELECT 1 FROM merge_lock)",
    "INSERT INTO schema_version (version) SELECT 2 WHERE NOT EXISTS (SELECT 1 FROM schema_version)",
    // The line server's verdict on each line a board posted (or posted again after an import).
    // Every line key posted: a post takes its key's row (an upsert locks it until the post
    // commits), so one line posted twice at once, a board's retry racing its first try, is
    // looked up and stored once. Lines whose keys collide merely wait for each other.
    "CREATE TABLE IF NOT EXISTS posted_keys (line_key BIGINT NOT NULL PRIMARY KEY, posts BIGINT NOT NULL)",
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

// LineKey (Store.cpp) in SQL, for the lines of a database made before the key: the clock's
// digits, and the checksum's last four hex digits one by one.
std::string LineKeySql() {
  std::string Clock = "COALESCE(CAST(substr(time, 1, 4) || substr(time, 6, 2) || substr(time, 9, 2) ||"
                      " substr(time, 12, 2) || substr(time, 15, 2) || substr(time, 18, 2) AS BIGINT), 0) * 65536";
  for (int Digit = 5; Digit <= 8; ++Digit) {
    std::string Case = "(CASE substr(crc, " + std::to_string(Digit) + ", 1)";
    for (int Value = 0; Value < 16; ++Value) {
      Case += std::string(" WHEN '") + RECORD_HEX_DIGITS[Value] + "' THEN " + std::to_string(Value);
    }
    Clock += " + " + Case + " END) * " + std::to_string(1 << (4 * (8 - Digit)));
  }
  return Clock;
}

// A database made before the summary tables: its lines move into the new records table (in
// their order, keyed), and the summaries are made from them, in one transaction. Its first
// statement fails where another program has migrated the database already.
std::vector<std::string> Migration() {
  std::vector<std::string> Statements = {
      "CREATE TABLE schema_version (version INTEGER NOT NULL)",
      "ALTER TABLE records RENAME TO records_before",
      "DROP INDEX IF EXISTS records_identity",
      "DROP INDEX IF EXISTS records_by_uuid",
  };
  for (const char *Sql : SCHEMA) {
    Statements.push_back(Sql);
  }
  Statements.push_back("INSERT INTO records (line_key, line, time, result, status, version, serial, uuid, check_word,"
                       " crc, uuid_usable, identity_judged, source, file, line_number, import_id) SELECT " +
                       LineKeySql() +
                       ", line, time, result, status, version, serial, uuid, check_word, crc, uuid_usable,"
                       " identity_judged, source, file, line_number, import_id FROM records_before ORDER BY id");
  Statements.push_back(
      "INSERT INTO identities (identity, version, serial, uuid, result, check_word, first_seen, last_seen, seen,"
      " sighted, sighted_first, sighted_last, stick)"
      " SELECT COALESCE('=' || ranked.version, '') || '\t' || COALESCE('=' || ranked.serial, '') || '\t' ||"
      " COALESCE('=' || ranked.uuid, ''), ranked.version, ranked.serial, ranked.uuid, result, check_word, first_seen,"
      " last_seen, seen, COALESCE(judged.sighted, 0), judged.sighted_first, judged.sighted_last, judged.stick FROM ("
      " SELECT version, serial, uuid, result, check_word,"
      " MIN(time) OVER identity AS first_seen, MAX(time) OVER identity AS last_seen, COUNT(*) OVER identity AS seen,"
      " ROW_NUMBER() OVER (PARTITION BY version, serial, uuid ORDER BY time DESC NULLS LAST, id DESC) AS latest"
      " FROM records WINDOW identity AS (PARTITION BY version, serial, uuid)) ranked LEFT JOIN ("
      " SELECT version, serial, uuid, COUNT(*) AS sighted, MIN(time) AS sighted_first, MAX(time) AS sighted_last,"
      " MIN(source) AS stick FROM records WHERE identity_judged = 1 AND uuid_usable = 1"
      " GROUP BY version, serial, uuid) judged"
      " ON judged.version = ranked.version AND judged.serial = ranked.serial AND judged.uuid = ranked.uuid"
      " WHERE latest = 1");
  Statements.push_back("INSERT INTO identity_sticks (identity, source) SELECT i.identity, r.source FROM records r"
                       " JOIN identities i ON i.version = r.version AND i.serial = r.serial AND i.uuid = r.uuid"
                       " WHERE r.identity_judged = 1 AND r.uuid_usable = 1 AND r.source <> i.stick"
                       " GROUP BY i.identity, r.source");
  Statements.push_back("INSERT INTO cloned (version, serial) SELECT version, serial FROM identities WHERE sighted > 0"
                       " GROUP BY version, serial HAVING MIN(uuid) <> MAX(uuid)");
  Statements.push_back("INSERT INTO moved (uuid) SELECT uuid FROM identities WHERE sighted > 0 GROUP BY uuid"
                       " HAVING MIN(version) <> MAX(version) OR MIN(serial) <> MAX(serial)");
  Statements.push_back("DROP TABLE records_before");
  return Statements;
}

std::string Spelled(std::string Sql, const Store &Db) {
  for (const auto &[Name, Spelling] :
       {std::pair<std::string, std::string_view>{"{key}", Db.KeyColumn()},
        std::pair<std::string, std::string_view>{"{text}", Db.TextColumn()},
        std::pair<std::string, std::string_view>{"{key_ordered}", Db.KeyOrderedTable()}}) {
    for (size_t At = Sql.find(Name); At != std::string::npos; At = Sql.find(Name, At + Spelling.size())) {
      Sql.replace(At, Name.size(), Spelling);
    }
  }
  return Sql;
}

// The staging columns that hold integers (the rest are text).
constexpr std::string_view STAGED_NUMBERS[] = {"uuid_usable", "identity_judged", "line_number", "line_key", "leads",
                                               "seen",        "sighted"};

std::string StagingTable(const Store &Db) {
  std::string Sql = "CREATE TEMP TABLE IF NOT EXISTS staging (";
  for (size_t Column = 0; Column < STAGED_COLUMN_COUNT; ++Column) {
    const std::string_view Name = STAGED_COLUMNS[Column];
    const bool Number =
        std::find(std::begin(STAGED_NUMBERS), std::end(STAGED_NUMBERS), Name) != std::end(STAGED_NUMBERS);
    Sql += std::string(Column ? ", " : "") + std::string(Name) + " " + (Number ? "BIGINT" : "{text}");
  }
  return Spelled(Sql + ")", Db);
}

// Imports queue here, so that what one finds in the records is what it merges against. Taken
// after the rows are staged (the slow part goes on side by side), held to the commit.
constexpr char TAKE_MERGE_LOCK[] = "UPDATE merge_lock SET merges = merges + 1";
// A post shares the lock with other posts and waits only for an import's merge: posts of one
// identity are taken one after the other by their identity's row (LOCK_IDENTITY), those of
// others side by side.
constexpr char SHARE_MERGE_LOCK[] = "SELECT merges FROM merge_lock";

// The staged lines the records hold already: the key finds them, the line decides.
constexpr char DROP_PRESENT[] = "DELETE FROM staging WHERE EXISTS (SELECT 1 FROM records r"
                                " WHERE r.line_key = staging.line_key AND r.line = staging.line)";

// What is left in staging is new (the import staged each line once).
constexpr char MERGE[] =
    "INSERT INTO records (line_key, line, time, result, status, version, serial, uuid, check_word, crc, uuid_usable,"
    " identity_judged, source, file, line_number, import_id)"
    " SELECT line_key, line, time, result, status, version, serial, uuid, check_word, crc, uuid_usable,"
    " identity_judged, source, file, line_number, $1 FROM staging";

// An identity's latest line is the one with the latest board clock (lines without one are the
// oldest); a later import's line wins a tie, as it is the later sighting. First and last keep
// the earliest and the latest clock (NULL for none); stick, the first stick it was sighted on.
constexpr char MERGE_IDENTITIES[] =
    "INSERT INTO identities (identity, version, serial, uuid, result, check_word, first_seen, last_seen, seen,"
    " sighted, sighted_first, sighted_last, stick)"
    " SELECT identity, version, serial, uuid, result, check_word, first_seen, last_seen, seen, COALESCE(sighted, 0),"
    " sighted_first, sighted_last, CASE WHEN sighted > 0 THEN source END FROM staging"
    " WHERE (leads & 1) <> 0 ON CONFLICT (identity) DO UPDATE SET"
    " result = CASE WHEN COALESCE(excluded.last_seen, '') >= COALESCE(identities.last_seen, '')"
    " THEN excluded.result ELSE identities.result END,"
    " check_word = CASE WHEN COALESCE(excluded.last_seen, '') >= COALESCE(identities.last_seen, '')"
    " THEN excluded.check_word ELSE identities.check_word END,"
    " first_seen = CASE WHEN identities.first_seen IS NULL OR excluded.first_seen < identities.first_seen"
    " THEN excluded.first_seen ELSE identities.first_seen END,"
    " last_seen = CASE WHEN identities.last_seen IS NULL OR excluded.last_seen > identities.last_seen"
    " THEN excluded.last_seen ELSE identities.last_seen END,"
    " seen = identities.seen + excluded.seen,"
    " sighted_first = CASE WHEN identities.sighted_first IS NULL OR excluded.sighted_first < identities.sighted_first"
    " THEN excluded.sighted_first ELSE identities.sighted_first END,"
    " sighted_last = CASE WHEN identities.sighted_last IS NULL OR excluded.sighted_last > identities.sighted_last"
    " THEN excluded.sighted_last ELSE identities.sighted_last END,"
    " sighted = identities.sighted + excluded.sighted,"
    " stick = COALESCE(identities.stick, excluded.stick)";

// A pair's identities are the keys from its PairKey to that plus DEL: the keys hold printable
// ASCII only. Pair is the key's SQL.
std::string PairRange(const std::string &Pair) {
  return "i.identity >= " + Pair + " AND i.identity < " + Pair + " || '\x7f'";
}

// Before the batch's identities are merged: a pair (or UUID) is a duplicate when the batch
// itself holds it twice over, or when an identity sighted before holds it with another UUID (or
// pair).
const std::string MERGE_CLONED =
    "INSERT INTO cloned (version, serial) SELECT version, serial FROM staging s WHERE (leads & 2) <> 0"
    " AND ((leads & 4) <> 0 OR EXISTS (SELECT 1 FROM identities i WHERE " +
    PairRange("s.pair") + " AND i.sighted > 0 AND i.uuid <> s.uuid)) ON CONFLICT (version, serial) DO NOTHING";
constexpr char MERGE_MOVED[] =
    "INSERT INTO moved (uuid) SELECT uuid FROM staging s WHERE (leads & 8) <> 0"
    " AND ((leads & 16) <> 0 OR EXISTS (SELECT 1 FROM identities i"
    " WHERE i.uuid = s.uuid AND i.sighted > 0 AND (i.version <> s.version OR i.serial <> s.serial)))"
    " ON CONFLICT (uuid) DO NOTHING";
// ... and the other sticks of identities sighted before on another.
constexpr char MERGE_STICKS[] =
    "INSERT INTO identity_sticks (identity, source) SELECT s.identity, s.source FROM staging s CROSS JOIN identities i"
    " WHERE (s.leads & 1) <> 0 AND s.sighted > 0 AND i.identity = s.identity AND i.stick <> s.source"
    " ON CONFLICT (identity, source) DO NOTHING";

constexpr char NEW_IMPORT[] = "INSERT INTO imports (source, imported_at, lines, new_lines, torn, edited, foreign_lines)"
                              " VALUES ($1, $2, $3, 0, $4, $5, $6) RETURNING id";
constexpr char IMPORT_DONE[] = "UPDATE imports SET new_lines = $1 WHERE id = $2";

// The identity key sorts as version, serial and uuid do, NULLs first.
constexpr char BOARDS[] = "SELECT version, serial, uuid, result, check_word AS \"check\", first_seen, last_seen, seen"
                          " FROM identities ORDER BY identity";

// Only lines whose strings passed every string check and whose UUID can tell boards apart speak
// for an identity (its "sighted" figures count only those): a placeholder serial on a hundred
// boards is a failure, not a hundred clones. CROSS JOIN: SQLite reads the few flagged rows first
// and looks their identities up, instead of probing the flags for every identity.
// The identities first, then their order: a planner that sorts identities for the ORDER BY
// before it has statistics (a table just imported) would test every flag against every one.
const std::string CLONES =
    "WITH found AS MATERIALIZED (SELECT i.version, i.serial, i.uuid, i.sighted AS seen, i.stick,"
    " 1 + (SELECT COUNT(*) FROM identity_sticks x WHERE x.identity = i.identity) AS sticks,"
    " (SELECT MIN(x.source) FROM identity_sticks x WHERE x.identity = i.identity) AS other,"
    " i.sighted_first AS first_seen, i.sighted_last AS last_seen FROM cloned c CROSS JOIN identities i WHERE " +
    PairRange("('=' || c.version || '\t' || '=' || c.serial || '\t')") +
    " AND i.sighted > 0) SELECT version, serial, uuid, seen, sticks,"
    " CASE WHEN other < stick THEN other ELSE stick END AS stick, first_seen, last_seen FROM found"
    " ORDER BY version, serial, uuid";

constexpr char REPROGRAMMED[] =
    "WITH found AS MATERIALIZED (SELECT i.uuid, i.version, i.serial, i.sighted AS seen, i.stick,"
    " 1 + (SELECT COUNT(*) FROM identity_sticks x WHERE x.identity = i.identity) AS sticks,"
    " (SELECT MIN(x.source) FROM identity_sticks x WHERE x.identity = i.identity) AS other,"
    " i.sighted_first AS first_seen, i.sighted_last AS last_seen FROM moved m CROSS JOIN identities i"
    " WHERE i.uuid = m.uuid AND i.sighted > 0) SELECT uuid, version, serial, seen, sticks,"
    " CASE WHEN other < stick THEN other ELSE stick END AS stick, first_seen, last_seen FROM found"
    " ORDER BY uuid, version, serial";

// The server's reason for a posted line's verdict: its answer, where that says more than the
// result and check (a clone names the earlier board); NULL for a board's own verdict.
constexpr char SERVER_REASON[] = "CASE WHEN p.answer <> r.result || ' ' || r.check_word THEN p.answer END";

const std::string FAILURES =
    std::string("SELECT check_word AS \"check\", status, COUNT(*) AS lines, MIN(time) AS first_seen,"
                " MAX(time) AS last_seen, reason FROM (SELECT r.check_word, r.status, r.time, ") +
    SERVER_REASON +
    " AS reason FROM records r LEFT JOIN posts p ON p.record_id = r.id WHERE r.result = $1) failed"
    " GROUP BY check_word, status, reason ORDER BY COUNT(*) DESC, check_word, status, reason NULLS FIRST";

// The station a line came from: its source for now (the stick's path as typed at import, "http
// ADDRESS" for a post), until the boards name their station in the record.
constexpr char STATION[] = "r.source";

// Board by board, in the boards' time (lines without a clock first, as the oldest).
const std::string FAILED_LINES =
    std::string("SELECT r.serial, r.uuid, ") + STATION + " AS station, r.time, r.check_word AS \"check\", r.status, " +
    SERVER_REASON + " AS reason FROM records r LEFT JOIN posts p ON p.record_id = r.id WHERE r.result = $1" +
    " ORDER BY r.time NULLS FIRST, " + STATION + ", r.id";

const std::string EXPORT =
    std::string("SELECT r.time, r.result, r.status, r.version, r.serial, r.uuid, r.check_word AS \"check\", r.crc,"
                " r.source, r.file, r.line_number, ") +
    SERVER_REASON +
    " AS reason FROM records r LEFT JOIN posts p ON p.record_id = r.id"
    " ORDER BY r.source, r.file, r.line_number, r.id";

constexpr char TOTALS[] =
    "SELECT COUNT(*), SUM(CASE WHEN result = $1 THEN 1 ELSE 0 END), SUM(CASE WHEN result = $2 THEN 1 ELSE 0 END),"
    " COUNT(DISTINCT source), MIN(time), MAX(time) FROM records";
constexpr char IDENTITIES[] = "SELECT COUNT(*) FROM identities";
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
constexpr char LOCK_LINE_KEY[] = "INSERT INTO posted_keys (line_key, posts) VALUES ($1, 1)"
                                 " ON CONFLICT (line_key) DO UPDATE SET posts = posted_keys.posts + 1";
constexpr char FIND_POSTED[] = "SELECT r.id, p.result, p.check_word, p.answer, r.result, r.check_word FROM records r"
                               " LEFT JOIN posts p ON p.record_id = r.id WHERE r.line_key = $2 AND r.line = $1";
// A posted line is no import's: import_id 0. The post holds the merge lock (no import merges
// meanwhile) and its line key's row (no other post of this line looks it up meanwhile).
constexpr char INSERT_POSTED[] =
    "INSERT INTO records (line, time, result, status, version, serial, uuid, check_word, crc, uuid_usable,"
    " identity_judged, source, file, line_number, line_key, import_id)"
    " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, 0) RETURNING id";
// The columns of INSERT_POSTED, as StagedValues gives them first.
constexpr size_t POSTED_COLUMNS = 15;
constexpr char INSERT_VERDICT[] = "INSERT INTO posts (record_id, received_at, peer, result, check_word, answer)"
                                  " VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (record_id) DO NOTHING";
// A verdict given to a line stored before (imported from a stick, or posted by a server that
// kept the board's own verdict in records): the line and, where it is its identity's latest
// (MERGE_IDENTITIES' rule), its identity take it.
constexpr char SET_LINE_VERDICT[] = "UPDATE records SET result = $2, check_word = $3 WHERE id = $1";
constexpr char SET_IDENTITY_VERDICT[] = "UPDATE identities SET result = $2, check_word = $3"
                                        " WHERE identity = $1 AND COALESCE(last_seen, '') <= COALESCE($4, '')";
// The posts whose verdict a server before this one kept beside the board's in records.
constexpr char VERDICTS_APART[] =
    "SELECT r.id, r.version, r.serial, r.uuid, r.time, p.result, p.check_word FROM posts p"
    " JOIN records r ON r.id = p.record_id WHERE p.result <> r.result OR p.check_word <> r.check_word ORDER BY r.id";
// schema_version 3: every posted line's verdict is the server's, in records.
constexpr int VERDICTS_IN_RECORDS = 3;

// The earliest line recorded before this one that speaks for the same identity: with another
// usable UUID (a clone), or any (a repeat). A line speaks for its identity when it passed: by the
// server's verdict where it was posted (a clone the server failed is no board to compare with;
// posts is read too for a database whose records kept the board's), else by the board's own.
// Its board's clock, else the server's when it was posted. Before: the bound on the rows, for a
// line stored already; a new line is judged before it is stored, against every row.
std::string EarlierLine(const char *Which, const char *Before) {
  return std::string("SELECT COALESCE(r.time, p.received_at), r.source, r.file, r.line_number, r.uuid FROM records r"
                     " LEFT JOIN posts p ON p.record_id = r.id WHERE r.version = $1 AND r.serial = $2"
                     " AND COALESCE(p.result, r.result) = $3 AND r.identity_judged = 1") +
         Which + Before + " ORDER BY r.id LIMIT 1";
}
constexpr char OTHER_UUID[] = " AND r.uuid_usable = 1 AND r.uuid <> $4";
const std::string EARLIER_CLONE = EarlierLine(OTHER_UUID, "");
const std::string EARLIER_CLONE_BEFORE = EarlierLine(OTHER_UUID, " AND r.id < $5");
const std::string EARLIER_REPEAT = EarlierLine("", "");
const std::string EARLIER_REPEAT_BEFORE = EarlierLine("", " AND r.id < $4");

const Params PASS_FAIL = {RECORD_PASS, RECORD_FAIL};

} // namespace

std::string NowUtc(const char *Format) {
  const time_t Now = time(nullptr);
  tm Utc;
  gmtime_r(&Now, &Utc);
  char Text[40];
  strftime(Text, sizeof Text, Format, &Utc);
  return Text;
}

namespace {

// True when the statement can be prepared and run here: a table or column that is missing is an
// error on both databases. Outside a transaction, so that a failure aborts nothing.
bool Runs(Store &Db, const char *Sql) {
  try {
    Db.Query(Sql);
    return true;
  } catch (const StoreError &) {
    return false;
  }
}

bool MadeBeforeTheKey(Store &Db) {
  return Runs(Db, "SELECT line FROM records WHERE 1 = 0") && !Runs(Db, "SELECT line_key FROM records WHERE 1 = 0");
}

std::vector<std::string> SpelledAll(const std::vector<std::string> &Statements, const Store &Db) {
  std::vector<std::string> Out;
  for (const std::string &Sql : Statements) {
    Out.push_back(Spelled(Sql, Db));
  }
  return Out;
}

void BringVerdictsIn(Store &Db);

} // namespace

void EnsureSchema(Store &Db) {
  if (MadeBeforeTheKey(Db)) {
    try {
      Db.EnsureSchema(SpelledAll(Migration(), Db));
    } catch (const StoreError &) {
      if (MadeBeforeTheKey(Db)) {
        throw; // not another program's migration: the reason stands
      }
    }
  }
  Db.EnsureSchema(SpelledAll({std::begin(SCHEMA), std::end(SCHEMA)}, Db));
  BringVerdictsIn(Db);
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

namespace {

// A board clock that is later than another's; no clock is the earliest.
bool Later(const std::optional<std::string> &Time, const std::optional<std::string> &Than) {
  return Time && (!Than || *Time >= *Than);
}

void Widen(const std::optional<std::string> &Time, const std::string *&First, const std::string *&Last) {
  if (Time && (!First || *Time < *First)) {
    First = &*Time;
  }
  if (Time && (!Last || *Time > *Last)) {
    Last = &*Time;
  }
}

// Rows grouped by a text key in one flat table (open addressing): a million rows' groups are
// found without a node allocated per key.
class KeyIndex {
public:
  explicit KeyIndex(size_t Count) : Slots(std::bit_ceil(Count + Count / 2 + 2)) {}
  // The row that owns Key's group; Row, and Fresh set, when the key is new.
  uint32_t &Of(std::string_view Key, uint32_t Row, bool &Fresh) {
    const size_t Mask = Slots.size() - 1;
    size_t Slot = std::hash<std::string_view>{}(Key)&Mask;
    while (Slots[Slot].Used && Slots[Slot].Key != Key) {
      Slot = (Slot + 1) & Mask;
    }
    Fresh = !Slots[Slot].Used;
    if (Fresh) {
      Slots[Slot] = {Key, Row, true};
    }
    return Slots[Slot].Row;
  }

private:
  struct Entry {
    std::string_view Key;
    uint32_t Row = 0;
    bool Used = false;
  };
  std::vector<Entry> Slots;
};

// The summaries' figures of Rows, every one of them new: per identity its latest line leads (a
// later line of the batch wins a tie); per sighting, pair and UUID the first judged line with
// a usable UUID. Keys is where the identity keys live.
void Summarise(std::vector<StagedRow> &Rows, std::vector<StagedSummary> &Summaries, std::string &Keys) {
  Summaries.assign(Rows.size(), {});
  std::vector<size_t> Ends(Rows.size());
  Keys.clear();
  for (size_t Index = 0; Index < Rows.size(); ++Index) {
    AppendIdentityKey(*Rows[Index].Row, Keys);
    Ends[Index] = Keys.size();
  }
  KeyIndex Identities(Rows.size()), Serials(Rows.size()), Uuids(Rows.size());
  for (uint32_t Index = 0; Index < Rows.size(); ++Index) {
    const RecordRow &Row = *Rows[Index].Row;
    StagedSummary &Summary = Summaries[Index];
    const size_t Start = Index ? Ends[Index - 1] : 0;
    Summary.Identity = std::string_view(Keys).substr(Start, Ends[Index] - Start);
    Rows[Index].Summary = &Summary;
    bool Fresh = false;
    uint32_t &Lead = Identities.Of(Summary.Identity, Index, Fresh);
    if (!Fresh && (Later(Row.Time, Rows[Lead].Row->Time) || !Rows[Lead].Row->Time)) {
      // The figures move to the new lead.
      StagedSummary &Before = Summaries[Lead];
      Summary.Seen = Before.Seen;
      Summary.First = Before.First;
      Summary.Last = Before.Last;
      Summary.Sighted = Before.Sighted;
      Summary.SightedFirst = Before.SightedFirst;
      Summary.SightedLast = Before.SightedLast;
      Before.Leads &= (uint8_t)~LeadsIdentity;
      Lead = Index;
    }
    StagedSummary &Now = Summaries[Lead];
    Now.Leads |= LeadsIdentity;
    ++Now.Seen;
    Widen(Row.Time, Now.First, Now.Last);
    if (!Row.IdentityJudged || !Row.UuidUsable) {
      continue;
    }
    if (Now.Sighted++ == 0) {
      // The identity's first judged line here: its pair and its UUID meet it once.
      const uint32_t Serial = Serials.Of(PairKey(Summary.Identity), Index, Fresh);
      Summaries[Serial].Leads |= Fresh ? LeadsSerial : SerialCloned;
      const uint32_t Uuid = Uuids.Of(*Row.Uuid, Index, Fresh);
      Summaries[Uuid].Leads |= Fresh ? LeadsUuid : UuidMoved;
    }
    Widen(Row.Time, Now.SightedFirst, Now.SightedLast);
  }
}

} // namespace

std::vector<uint64_t> ImportRecords(Store &Db, const std::vector<ImportSource> &Sources,
                                    const std::function<void(uint64_t)> &Progress) {
  EnsureSchema(Db);
  std::vector<uint64_t> Added;
  Db.Begin();
  try {
    Db.Execute(StagingTable(Db));
    uint64_t StagedBefore = 0;
    const std::string Now = NowUtc();
    // A line is staged once an import: a second copy of it (in a later file or PATH) is no news.
    uint64_t Boards = 0;
    for (const ImportSource &Source : Sources) {
      Boards += Source.Boards();
    }
    KeyIndex Lines(Boards);
    std::string Keys;
    for (const ImportSource &Source : Sources) {
      Db.Execute("DELETE FROM staging");
      std::vector<StagedRow> Rows;
      Rows.reserve(Source.Boards());
      for (const ImportSource::File &File : Source.Files) {
        for (const RecordRow &Row : File.Records.Rows) {
          bool Fresh = false;
          Lines.Of(Row.Line, 0, Fresh);
          if (Fresh) {
            Rows.push_back({&Row, &Source.Name, &File.Name});
          }
        }
      }
      std::vector<StagedSummary> Summaries;
      Summarise(Rows, Summaries, Keys);
      Db.Stage(Rows, [&](size_t Done) { Progress(StagedBefore + Done); });
      StagedBefore += Source.Boards();
      if (&Source == &Sources.front()) {
        Db.Execute(TAKE_MERGE_LOCK);
      }
      const Table Import =
          Db.Query(NEW_IMPORT,
                   {Source.Name, Now, std::to_string(Source.Lines()), std::to_string(Source.Count(LineFault::Torn)),
                    std::to_string(Source.Count(LineFault::Edited)), std::to_string(Source.Count(LineFault::Foreign))});
      const Value Id = Import.Rows.at(0).at(0);
      const uint64_t Present = Db.Execute(DROP_PRESENT), Staged = Rows.size();
      if (Present > 0 && Present < Staged) {
        // Some lines were there: the summaries' figures are those of the others.
        std::unordered_set<std::string> Left;
        for (std::vector<Value> &Line : Db.Query("SELECT line FROM staging").Rows) {
          Left.insert(std::move(*Line.at(0)));
        }
        std::erase_if(Rows, [&](const StagedRow &Row) { return !Left.count(Row.Row->Line); });
        Summarise(Rows, Summaries, Keys);
        Db.Execute("DELETE FROM staging");
        Db.Stage(Rows, [](size_t) {});
      }
      uint64_t New = 0;
      if (Present < Staged) {
        New = Db.Execute(MERGE, {Id});
        Db.Execute(MERGE_CLONED);
        Db.Execute(MERGE_MOVED);
        Db.Execute(MERGE_STICKS);
        Db.Execute(MERGE_IDENTITIES);
      }
      Db.Execute(IMPORT_DONE, {std::to_string(New), Id});
      Added.push_back(New);
    }
    Progress(StagedBefore);
    Db.Execute("DROP TABLE staging");
    Db.Commit();
  } catch (...) {
    Db.Rollback();
    throw;
  }
  return Added;
}

namespace {

// The summary tables' share of one line just added to records (inside the caller's transaction,
// holding the merge lock): what an import's merge does for each of its new lines.
void MergeSummaries(Store &Db, const RecordRow &Row, const std::string &Source, const std::string &File) {
  std::vector<StagedRow> Rows = {{&Row, &Source, &File}};
  std::vector<StagedSummary> Summaries;
  std::string Keys;
  Summarise(Rows, Summaries, Keys);
  Db.Execute(StagingTable(Db));
  Db.Execute("DELETE FROM staging");
  Db.Stage(Rows, [](size_t) {});
  for (const std::string_view Sql : {std::string_view(MERGE_CLONED), std::string_view(MERGE_MOVED),
                                     std::string_view(MERGE_STICKS), std::string_view(MERGE_IDENTITIES)}) {
    Db.Execute(Sql);
  }
  Db.Execute("DELETE FROM staging");
}

// Printable ASCII of at most Most characters, for an answer's one line.
std::string Clipped(std::string_view Text, size_t Most) {
  const std::string Out = Printable(Text.substr(0, Most));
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

// The server's verdict on a line. Before: for a line stored already, its row, which only the
// lines stored before it are compared with.
struct Judgement {
  std::string Result;
  RECORD_CHECK Check;
  std::string Why; // "" for a verdict that needs no words
};

Judgement Judge(Store &Db, const RecordRow &Row, const Value &Before) {
  if (Row.Result != RECORD_PASS || !Row.IdentityJudged) {
    return {Row.Result, Row.Check, ""};
  }
  const std::string Serial = Clipped(*Row.Serial, 32);
  auto Asked = [&](Params Given) {
    if (Before) {
      Given.push_back(Before);
    }
    return Given;
  };
  if (Row.UuidUsable) {
    const Table Clone = Db.Query(Before ? EARLIER_CLONE_BEFORE : EARLIER_CLONE,
                                 Asked({Row.Version, Row.Serial, RECORD_PASS, Row.Uuid}));
    if (!Clone.Rows.empty()) {
      return {RECORD_FAIL, CheckClone,
              Serial + " " + Earlier(Clone.Rows[0]) + " with UUID " + Clone.Rows[0][4].value_or("-")};
    }
  }
  const Table Repeat =
      Db.Query(Before ? EARLIER_REPEAT_BEFORE : EARLIER_REPEAT, Asked({Row.Version, Row.Serial, RECORD_PASS}));
  if (!Repeat.Rows.empty()) {
    return {RECORD_PASS, CheckRepeat, Serial + " " + Earlier(Repeat.Rows[0])};
  }
  return {RECORD_PASS, Row.Check, ""};
}

PostVerdict Said(const Judgement &Judged, bool New) {
  const std::string Check = RECORD_CHECK_WORDS[Judged.Check];
  return {New, Judged.Result, Check, Judged.Result + " " + Check + (Judged.Why.empty() ? "" : ": " + Judged.Why)};
}

// The line of row Id, stored before with another verdict, takes the server's.
void SetVerdict(Store &Db, const Value &Id, const RecordRow &Line, const std::string &Result,
                const std::string &Check) {
  std::string Identity;
  AppendIdentityKey(Line, Identity);
  Db.Execute(SET_LINE_VERDICT, {Id, Result, Check});
  Db.Execute(SET_IDENTITY_VERDICT, {Identity, Result, Check, Line.Time});
}

// A database whose line server kept its verdicts in posts alone: each posted line takes the
// server's verdict, in one transaction, once.
void BringVerdictsIn(Store &Db) {
  const auto Version = [&] { return Number(Db.Query("SELECT MAX(version) FROM schema_version").Rows.at(0).at(0)); };
  if (Version() >= VERDICTS_IN_RECORDS) {
    return;
  }
  Db.Begin();
  try {
    Db.LockSchema();
    if (Version() < VERDICTS_IN_RECORDS) {
      for (const std::vector<Value> &Apart : Db.Query(VERDICTS_APART).Rows) {
        RecordRow Line;
        Line.Version = Apart[1];
        Line.Serial = Apart[2];
        Line.Uuid = Apart[3];
        Line.Time = Apart[4];
        SetVerdict(Db, Apart[0], Line, *Apart[5], *Apart[6]);
      }
      Db.Execute("UPDATE schema_version SET version = $1", {std::to_string(VERDICTS_IN_RECORDS)});
    }
    Db.Commit();
  } catch (...) {
    Db.Rollback();
    throw;
  }
}

} // namespace

PostVerdict PostRecord(Store &Db, const RecordRow &Posted, const std::string &Peer,
                       std::chrono::steady_clock::time_point AnswerBy, const LINE_CHOICES *Choices) {
  RecordRow Row = Posted;
  if (Choices != nullptr) {
    JudgeByChoices(Row, *Choices);
  }
  using Clock = std::chrono::steady_clock;
  const auto Left = std::chrono::ceil<std::chrono::milliseconds>(AnswerBy - Clock::now());
  const std::string Late = Db.Where() + ": no verdict in the time a board waits for it";
  if (Left.count() <= 0) {
    throw LateVerdict(Late);
  }
  const std::string ReceivedAt = NowUtc();
  const std::string Source = POSTED_SOURCE + Peer, File = POSTED_FILE;
  const Params Line = {Row.Line, std::to_string(LineKey(Row))};
  Db.BoundWaits(Left);
  try {
    // Inside: a lock that Begin waits for (SQLite's) may keep the post past AnswerBy too.
    Db.Begin();
    // Imports merge one at a time, and no post merges during one (the lock first: nobody waits
    // for it holding another).
    Db.Query(std::string(SHARE_MERGE_LOCK) + std::string(Db.ShareLock()));
    if (Row.Result == RECORD_PASS && Row.IdentityJudged) {
      Db.Execute(LOCK_IDENTITY, {Row.Version, Row.Serial});
    }
    Db.Execute(LOCK_LINE_KEY, {Line[1]});
    const Table Found = Db.Query(FIND_POSTED, Line);
    PostVerdict Verdict;
    if (Found.Rows.empty()) {
      // Judged first, so that the line is stored with the server's verdict: every summary and
      // question reads the one verdict the board was given.
      const Judgement Judged = Judge(Db, Row, std::nullopt);
      RecordRow Kept = Row;
      Kept.Result = Judged.Result;
      Kept.Check = Judged.Check;
      StagedFields Fields;
      std::string Digits;
      StagedValues({&Kept, &Source, &File}, Fields, Digits);
      Params Values;
      for (size_t Column = 0; Column < POSTED_COLUMNS; ++Column) {
        Values.push_back(Fields[Column] ? Value(std::string(*Fields[Column])) : std::nullopt);
      }
      const Value Id = Db.Query(INSERT_POSTED, Values).Rows.at(0).at(0);
      MergeSummaries(Db, Kept, Source, File);
      Verdict = Said(Judged, true);
      Db.Execute(INSERT_VERDICT, {Id, ReceivedAt, Peer, Verdict.Result, Verdict.Check, Verdict.Answer});
    } else if (const std::vector<Value> &Stored = Found.Rows[0]; Stored[1]) {
      Verdict = {false, *Stored[1], *Stored[2], *Stored[3]};
    } else {
      // Imported from a stick before it was posted: judged against what was stored before it.
      Verdict = Said(Judge(Db, Row, Stored[0]), false);
      Db.Execute(INSERT_VERDICT, {Stored[0], ReceivedAt, Peer, Verdict.Result, Verdict.Check, Verdict.Answer});
      if (Verdict.Result != Stored[4] || Verdict.Check != Stored[5]) {
        SetVerdict(Db, Stored[0], Row, Verdict.Result, Verdict.Check);
      }
    }
    // The board stops waiting at AnswerBy: a verdict committed later would be one it never got,
    // and its retry would be answered 200 with it.
    if (Clock::now() >= AnswerBy) {
      throw LateVerdict(Late);
    }
    Db.Commit();
    return Verdict;
  } catch (const StoreError &Error) {
    Db.Rollback();
    if (Clock::now() >= AnswerBy) {
      throw LateVerdict(Error.what()); // a wait that ended at AnswerBy
    }
    throw;
  } catch (...) {
    Db.Rollback();
    throw;
  }
}

void ScanBoards(Store &Db, const ColumnsCall &Columns, const RowCall &Each) { Db.Scan(BOARDS, {}, Columns, Each); }
uint64_t CountIdentities(Store &Db) { return Number(Db.Query(IDENTITIES).Rows.at(0).at(0)); }
Table Clones(Store &Db) { return Db.Query(CLONES); }
Table Reprogrammed(Store &Db) { return Db.Query(REPROGRAMMED); }
Table Failures(Store &Db) { return Db.Query(FAILURES, {RECORD_FAIL}); }
Table FailedLines(Store &Db) { return Db.Query(FAILED_LINES, {RECORD_FAIL}); }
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
  Out.Identities = CountIdentities(Db);
  Out.Imports = Number(Db.Query(IMPORTS).Rows.at(0).at(0));
  return Out;
}

} // namespace records
