// Choosing the backend from --db, and the default database's place.
#include "tools/records/Store.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace records {

// Picks a backend from the text of a database name and supplies what both backends share.
// OpenStore tests the name for a PostgreSQL URI first, then refuses other URIs, and takes whatever
// is left as an SQLite path. EnsureSchema and Query are built on the virtual calls that each
// backend implements. LineKey, AppendIdentityKey and PairKey derive keys from a record, and
// StagedValues lays a row out in staging column order for a backend to bind.
bool IsPostgresUri(std::string_view Database) {
  return Database.substr(0, 13) == "postgresql://" || Database.substr(0, 11) == "postgres://";
}

void Store::EnsureSchema(const std::vector<std::string> &Statements) {
  // Outside the try: if beginning fails there is no transaction to roll back.
  Begin();
  try {
    LockSchema();
    for (const std::string &Sql : Statements) {
      Execute(Sql);
    }
    Commit();
  } catch (const StoreError &) {
    // Undoes the statements already run, so a failure halfway leaves no partial schema.
    Rollback();
    throw;
  }
}

bool LooksLikeUri(std::string_view Database) {
  const size_t End = Database.find("://");
  auto SchemeChar = [](char Char) {
    return std::isalnum((unsigned char)Char) || Char == '+' || Char == '-' || Char == '.';
  };
  return End != std::string_view::npos && End > 0 && std::isalpha((unsigned char)Database[0]) &&
         std::all_of(Database.begin(), Database.begin() + (ptrdiff_t)End, SchemeChar);
}

std::string WithoutPassword(const std::string &Uri) {
  std::string Out = Uri;
  // USER:PASSWORD@ before the host ...
  const size_t Scheme = Out.find("://");
  const size_t At = Out.find('@', Scheme + 3), Slash = Out.find('/', Scheme + 3);
  const size_t Colon = Out.find(':', Scheme + 3);
  // An '@' after the first slash belongs to the path, not to the user part. With no colon, Colon
  // is npos and the comparison with At fails.
  if (Scheme != std::string::npos && At != std::string::npos && (Slash == std::string::npos || At < Slash) &&
      Colon < At) {
    Out.replace(Colon + 1, At - Colon - 1, "***");
  }
  // ... and password=... among the parameters after '?'.
  const size_t Query = Out.find('?');
  for (size_t Key = Out.find("password=", Query); Query != std::string::npos && Key != std::string::npos;
       Key = Out.find("password=", Key + 1)) {
    // Only a whole parameter name counts: "&password=x" is masked, "&oldpassword=x" is not. Key
    // lies after the '?', so Key - 1 is in range.
    if (Out[Key - 1] == '?' || Out[Key - 1] == '&') {
      const size_t Start = Key + 9, End = std::min(Out.find('&', Start), Out.size());
      Out.replace(Start, End - Start, "***");
    }
  }
  return Out;
}

std::unique_ptr<Store> OpenStore(const std::string &Database, OpenFor Purpose) {
  if (IsPostgresUri(Database)) {
    return OpenPostgresStore(Database);
  }
  // A misspelt server's URI would otherwise become an SQLite file named like it, and the
  // station's lines would go there instead of into the line's database.
  if (LooksLikeUri(Database)) {
    throw StoreError(WithoutPassword(Database) +
                     ": no database boardid-records knows (postgresql://... or postgres://... for PostgreSQL;"
                     " an SQLite file of such a name as ./NAME)");
  }
  return OpenSqliteStore(Database, Purpose);
}

Table Store::Query(std::string_view Sql, const Params &Parameters) {
  Table Out;
  Scan(
      Sql, Parameters, [&](const std::vector<std::string> &Columns) { Out.Columns = Columns; },
      [&](const RowView &Row) {
        // The row's views end with the callback, so their text is copied; a NULL stays nullopt.
        std::vector<Value> &Kept = Out.Rows.emplace_back(Row.size());
        for (size_t Column = 0; Column < Row.size(); ++Column) {
          if (Row[Column]) {
            Kept[Column].emplace(*Row[Column]);
          }
        }
      });
  return Out;
}

// Time, when present, needs at least 19 characters, and Crc at least 4. "2024-05-01 12:34:56"
// gives the clock 20240501123456; a Crc ending in "00ff" then adds 255. Fourteen digits times
// 65536 still fit in int64_t.
int64_t LineKey(const RecordRow &Row) {
  int64_t Clock = 0;
  if (Row.Time) {
    for (size_t Index = 0; Index < 19; ++Index) {
      const char Char = (*Row.Time)[Index];
      if (Char >= '0' && Char <= '9') {
        Clock = Clock * 10 + (Char - '0');
      }
    }
  }
  int64_t Low = 0;
  for (size_t Index = Row.Crc.size() - 4; Index < Row.Crc.size(); ++Index) {
    Low = Low * 16 + RecordHexValue(Row.Crc[Index]);
  }
  return Clock * 65536 + Low;
}

// Version "1.0", no serial and UUID "U" append "=1.0", tab, tab, "=U". The '=' keeps an empty text
// apart from a missing one.
void AppendIdentityKey(const RecordRow &Row, std::string &Key) {
  for (const std::optional<std::string> *Field : {&Row.Version, &Row.Serial, &Row.Uuid}) {
    if (Field != &Row.Version) {
      Key += '\t';
    }
    if (*Field) {
      Key += '=';
      Key += **Field;
    }
  }
}

// Expects both tabs of an identity key. The result is a view into Identity and lives no longer
// than it.
std::string_view PairKey(std::string_view Identity) {
  return Identity.substr(0, Identity.find('\t', Identity.find('\t') + 1) + 1);
}

// Out only borrows: the row, its summary and Digits must stay unchanged until the backend has used
// the fields.
void StagedValues(const StagedRow &Staged, StagedFields &Out, std::string &Digits) {
  const RecordRow &Row = *Staged.Row;
  const StagedSummary *Summary = Staged.Summary;
  auto Optional = [](const std::optional<std::string> &Text) {
    return Text ? std::optional<std::string_view>(std::string_view(*Text)) : std::nullopt;
  };
  auto Pointed = [](const std::string *Text) { return Text ? std::optional<std::string_view>(*Text) : std::nullopt; };
  // Every number's text first, then the views: Digits does not move once they are taken.
  const uint8_t Leads = Summary ? Summary->Leads : 0;
  const bool Identity = Leads & LeadsIdentity, Sighting = Identity && Summary->Sighted;
  const uint64_t Numbers[] = {Row.LineNumber, (uint64_t)LineKey(Row), Summary ? Summary->Seen : 0,
                              Summary ? Summary->Sighted : 0, Leads};
  // Each number's end within Digits. Numbers 12, 0, 3, 2, 1 become "120321" with ends 2, 3, 4, 5,
  // 6, so Number(2) is "3".
  size_t Ends[std::size(Numbers)];
  Digits.clear();
  for (size_t Index = 0; Index < std::size(Numbers); ++Index) {
    Digits += std::to_string(Numbers[Index]);
    Ends[Index] = Digits.size();
  }
  auto Number = [&](size_t Index) {
    const size_t Start = Index ? Ends[Index - 1] : 0;
    return std::optional<std::string_view>(std::string_view(Digits).substr(Start, Ends[Index] - Start));
  };
  // The order must match STAGED_COLUMNS, since values are bound by position. Summary is
  // dereferenced only where Leads is nonzero, which implies it is not null.
  Out = {Row.Line,
         Optional(Row.Time),
         Row.Result,
         Row.Status,
         Optional(Row.Version),
         Optional(Row.Serial),
         Optional(Row.Uuid),
         RECORD_CHECK_WORDS[Row.Check],
         Row.Crc,
         Row.UuidUsable ? "1" : "0",
         Row.IdentityJudged ? "1" : "0",
         *Staged.Source,
         *Staged.File,
         Number(0),
         Number(1),
         Leads ? std::optional<std::string_view>(Summary->Identity) : std::nullopt,
         Number(4),
         Leads & LeadsSerial ? std::optional<std::string_view>(PairKey(Summary->Identity)) : std::nullopt,
         Identity ? Number(2) : std::nullopt,
         Identity ? Pointed(Summary->First) : std::nullopt,
         Identity ? Pointed(Summary->Last) : std::nullopt,
         Sighting ? Number(3) : std::nullopt,
         Sighting ? Pointed(Summary->SightedFirst) : std::nullopt,
         Sighting ? Pointed(Summary->SightedLast) : std::nullopt};
}

std::string DefaultDatabase() {
  // A variable set to an empty text counts as unset, here and below.
  if (const char *Named = std::getenv("BOARDID_RECORDS_DB"); Named && *Named) {
    return Named;
  }
  if (const char *Data = std::getenv("XDG_DATA_HOME"); Data && *Data) {
    return std::string(Data) + "/boardid/boards.sqlite";
  }
  const char *Home = std::getenv("HOME");
  return std::string(Home && *Home ? Home : ".") + "/.local/share/boardid/boards.sqlite";
}

} // namespace records
