// The record step's tests' fixture: a board in the table, its files on the volume, the record step run on them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Library/IO.h"
#include "record/BoardRecord.h"
#include "station/Station.h"
#include "tests/bridge/BridgeFixture.h"

inline const std::string HEADER = RECORD_HEADER;
// The board's clock in every run of the fixture.
inline const std::string TIME = "2026-12-15T08:30:05";

class RecordStepTest : public AppTest {
protected:
  void SetUp() override {
    AppTest::SetUp();
    // The record step passes no null where a check stands: a failed check fails the test.
    Fw.InstallCheckReporter();
    StartLibrary();
    LibShellServices = Fw.ShellServices();
    // The image turns the screen on at every boot-manager start and powers off without turning it
    // back; the record step called on its own shows no screen, whichever test ran before.
    StationUseScreen(FALSE);
    Fw.SetClock(BoardTime(2026, 12, 15, 8, 30, 5));
    Board({{"1.0", "S123"}});
  }

  void Board(const BaseBoards &Boards, std::optional<std::string> Uuid = GOOD_UUID) { PlaceBoard(Fw, Boards, Uuid); }

  // The record step for a run that meant to write Sn and Pn, found them on the volume as
  // written, and returned Status.
  EFI_STATUS Record(EFI_STATUS Status, const char *Sn, const char *Pn, bool SnWritten = true, bool PnWritten = true,
                    const LINE_CHOICES &Choices = DEFAULT_LINE_CHOICES, const RECORD_KEEPER *Keeper = nullptr) {
    Fw.ConOut().Clear();
    const RUN_OUTCOME Outcome = {Status, {{u"SN.txt", Sn, SnWritten}, {u"PN.txt", Pn, PnWritten}}};
    return StationRecordRun(&Outcome, &Choices, Keeper);
  }

  // The files as the application leaves them, then the record step.
  EFI_STATUS Run(const char *Sn, const char *Pn, const LINE_CHOICES &Choices = DEFAULT_LINE_CHOICES) {
    WriteFile("SN.txt", Sn);
    WriteFile("PN.txt", Pn);
    return Record(EFI_SUCCESS, Sn, Pn, true, true, Choices);
  }

  // The volume's faults as Set makes them.
  template <typename SET> static sim::FileFaults FaultsWith(SET Set) {
    sim::FileFaults F;
    Set(F);
    return F;
  }

  std::vector<std::string> RecordLines() { return RecordLinesOf(ReadFile("BOARDS.TSV").value_or("")); }
};
