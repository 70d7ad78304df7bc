// The queries: the schema, the import's merge and every question the verbs ask, the same SQL on both backends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tools/records/RecordFile.h"
#include "tools/records/Store.h"

namespace records {

// One PATH of an import, its record files read.
struct ImportSource {
  std::string Name;
  struct File {
    std::string Name;
    RecordFile Records;
  };
  std::vector<File> Files;
  uint64_t Lines() const;
  uint64_t Count(LineFault Fault) const;
  uint64_t Boards() const;
};

// This machine's clock in UTC, by default as imports and posts are stamped (2026-12-17T08:00:00Z).
std::string NowUtc(const char *Format = "%Y-%m-%dT%H:%M:%SZ");

// Creates the tables that are missing (a verb that reads a new database finds it empty).
void EnsureSchema(Store &Db);

// Brings every source's boards into the store in one transaction, keyed by each line's text
// (checksum included; LineKey finds it, the text decides): a line the store holds already is not
// added again, and the summary tables take the new lines' figures. Returns how many lines
// of each source were new. Progress gets the boards staged so far, of all sources together.
std::vector<uint64_t> ImportRecords(Store &Db, const std::vector<ImportSource> &Sources,
                                    const std::function<void(uint64_t)> &Progress);

// A line a board posted to the line server: kept as an imported line is (source
// "http ADDRESS", file POSTED_FILE, line 1), with the server's verdict as its result and check
// (its text and checksum stay the board's), and the server's answer beside it (posts).
constexpr char POSTED_SOURCE[] = "http ";
constexpr char POSTED_FILE[] = "POST /boards";
struct PostVerdict {
  bool New = false;          // the line was not stored before this post
  std::string Result, Check; // the server's verdict: PASS or FAIL, and its check word
  std::string Answer;        // "<result> <check>[: <why>]", the answer's one line (without LF)
};
// A post that could not be judged and committed before AnswerBy: rolled back, nothing of it
// stored, so that the board's retry is judged as if it were the first post.
class LateVerdict : public StoreError {
public:
  using StoreError::StoreError;
};
// Stores a posted line in one transaction and judges it against every line recorded before it,
// whichever station or stick it came from: a clone of an earlier board fails. A line stored
// already gets the verdict it got the first time (its retry doubles nothing). Peer: the
// station's address, as its source "http ADDRESS". Every wait for another's lock ends by
// AnswerBy, and a transaction that would commit after it is rolled back (LateVerdict).
// Choices, when given, are the line's (the BOARDID.CFG the server serves): the line is judged by
// them as well (JudgeByChoices).
PostVerdict PostRecord(Store &Db, const RecordRow &Posted, const std::string &Peer,
                       std::chrono::steady_clock::time_point AnswerBy, const LINE_CHOICES *Choices = nullptr);

// Each board identity (version, serial, uuid): its latest line's result and check, when it was
// first and last seen and how often; the rows one at a time (Store::Scan), for a line's million
// identities.
void ScanBoards(Store &Db, const ColumnsCall &Columns, const RowCall &Each);
// How many rows ScanBoards hands over.
uint64_t CountIdentities(Store &Db);
// One identity (version, serial) with several usable UUIDs: a row per UUID.
Table Clones(Store &Db);
// One usable UUID with several identities: a row per identity.
Table Reprogrammed(Store &Db);
// FAIL lines by check, status and the server's reason (a clone it found names the earlier board).
Table Failures(Store &Db);
// Each FAIL line: its board (serial, uuid), station, time, check, status and the server's reason,
// in the boards' time.
Table FailedLines(Store &Db);
// Every record line with where it came from and the server's reason, where it gave one, in the
// order of the sticks' files.
Table Export(Store &Db);

// The report's figures.
struct Totals {
  uint64_t Lines = 0, Pass = 0, Fail = 0, Identities = 0, Sticks = 0, Imports = 0;
  std::string First, Last; // the earliest and latest board clock ("" with none)
};
Totals CountTotals(Store &Db);
// Lines per hour (YYYY-MM-DDTHH) or per day (YYYY-MM-DD) of the boards' clocks: period, pass, fail.
Table PerHour(Store &Db);
Table PerDay(Store &Db);

} // namespace records
