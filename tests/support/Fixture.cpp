// The test fixture: fresh firmware and library state per test, the firmware's end-of-run check after it.
#include "tests/support/Fixture.h"

#include "Library/Init.h"

void SimTest::SetUp() { ResetLibraryState(); }

void SimTest::TearDown() {
  ExpectNoProblems(Fw);
  ResetLibraryState();
}

void ExpectNoProblems(const sim::Firmware &Fw) {
  for (const std::string &Problem : Fw.Problems()) {
    ADD_FAILURE() << Problem;
  }
}

void SimTest::StartLibrary() { LibStartup(Fw.ImageHandle(), Fw.SystemTable()); }

std::string SimTest::Utf8(const std::u16string &Text) { return sim::ToUtf8(Text); }

std::string SimTest::Utf8(const CHAR16 *Text) { return Text ? Utf8(std::u16string(Text)) : std::string("(null)"); }
