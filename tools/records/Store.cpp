// Choosing the backend from --db, and the default database's place.
#include "tools/records/Store.h"

#include <cstdlib>

namespace records {

bool IsPostgresUri(std::string_view Database) {
  return Database.substr(0, 13) == "postgresql://" || Database.substr(0, 11) == "postgres://";
}

std::unique_ptr<Store> OpenStore(const std::string &Database, OpenFor Purpose) {
  if (IsPostgresUri(Database)) {
    return OpenPostgresStore(Database);
  }
  return OpenSqliteStore(Database, Purpose);
}

void StagedValues(const StagedRow &Staged, StagedFields &Out, std::string &Digits) {
  const RecordRow &Row = *Staged.Row;
  auto Optional = [](const std::optional<std::string> &Text) {
    return Text ? std::optional<std::string_view>(*Text) : std::nullopt;
  };
  Digits = std::to_string(Row.LineNumber);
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
         Digits};
}

std::string DefaultDatabase() {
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
