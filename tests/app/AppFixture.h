// The application tests' fixture: a temporary directory served as fs0:, and the report's texts.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "app/BoardId.h"
#include "tests/support/ApplicationState.h"
#include "tests/support/Fixture.h"
#include "tests/support/HostFiles.h"
#include "tests/support/ReportText.h"
#include "tests/support/SmbiosTable.h"

class AppTest : public SimTest {
protected:
  void SetUp() override {
    SimTest::SetUp();
    ResetApplicationState();
    Fw.AddVolume(u"fs0:", Root);
  }
  void TearDown() override {
    SimTest::TearDown();
    ResetApplicationState();
  }

  // Files below the served directory: the bytes, or nothing when the file does not exist.
  std::optional<std::string> ReadFile(const std::filesystem::path &Name) const { return Dir.Read(Name); }
  void WriteFile(const std::filesystem::path &Name, const std::string &Bytes) const { Dir.Write(Name, Bytes); }

  support::TempDir Dir{"boardid-app"};
  const std::filesystem::path Root = Dir.Path();
};

// ---- Expected console text (LF line ends; the console receives CR LF) ----------------------

using support::BoardText;
using support::CrLf;
using support::OpenFailedText;
using support::PlacedTable;
using support::PlaceTable;
using support::TableBuilder;

inline const std::string STAR_RULE = support::StarRule();
inline const std::string REPORT_START = support::ReportStartText();
inline const std::string NOT_FOUND_TEXT = support::NotFoundText();

// Points the application at a placed table as LocateSmbiosEntryPoint would, for tests that
// call the index routines directly.
inline void UseTable(const support::PlacedTable &Placed) {
  SmbiosEntryPoint = Placed.EntryPoint;
  StructureTableAddress = Placed.EntryPoint->TableAddress;
}
