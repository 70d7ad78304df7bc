// Tests of the 64-bit shift and division steps.
#include "Library/Init.h"
#include "Library/math.h"
#include "tests/Library/CheckReports.h"
#include "tests/support/Fixture.h"

namespace {

// The reporter has to be installed before StartLibrary, which looks it up; the zero divisor rows
// depend on it to record their failed check.
class MathTest : public SimTest {
protected:
  void SetUp() override {
    SimTest::SetUp();
    Fw.InstallCheckReporter();
    StartLibrary();
  }
};

// Only the count's remainder by 64 is used: 68 shifts by 4, so 0xF0 gives 0xF, and 64 shifts by
// nothing. The rows with the top bit set show that zeros move in from the left, not copies of the
// sign.
TEST_F(MathTest, ShiftRight64IsLogicalAndUsesCountModulo64) {
  struct Row {
    int Line;
    UINT64 Operand;
    UINTN Count;
    UINT64 Result;
  } Rows[] = {
      {__LINE__, 0xF0, 4, 0xF},
      {__LINE__, 0xF0, 64, 0xF0},
      {__LINE__, 0xF0, 68, 0xF},
      {__LINE__, 0xF0, 0, 0xF0},
      {__LINE__, 0x8000000000000000ULL, 4, 0x0800000000000000ULL},
      {__LINE__, 0x8000000000000000ULL, 63, 1},
      {__LINE__, 0xFFFFFFFFFFFFFFFFULL, 60, 0xF},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    EXPECT_EQ(ShiftRight64(Row.Operand, Row.Count), Row.Result);
  }
}

TEST_F(MathTest, DivideWithRemainder64) {
  // Stays in Remainder when a null pointer is passed, which shows that the division wrote nothing
  // there.
  constexpr UINT64 Untouched = 0xDEADBEEF;
  struct Row {
    int Line;
    UINT64 Dividend;
    UINT64 Divisor;
    bool WithRemainder;
    UINT64 Quotient;
    UINT64 Remainder;
    Expressions Checks;
  } Rows[] = {
      // A zero divisor is reported; the result still satisfies Dividend == Q * Divisor + R.
      {__LINE__, 987, 0, true, 0, 987, {"Divisor != 0"}},
      {__LINE__, 987, 0, false, 0, Untouched, {"Divisor != 0"}},
      {__LINE__, 987, 10, true, 98, 7, {}},
      {__LINE__, 987, 10, false, 98, Untouched, {}},
      {__LINE__, 5, 7, true, 0, 5, {}},
      {__LINE__, 0, 10, true, 0, 0, {}},
      {__LINE__, 0xFFFFFFFFFFFFFFFFULL, 10, true, 1844674407370955161ULL, 5, {}},
      {__LINE__, 0x8000000000000000ULL, 3, true, 0x2AAAAAAAAAAAAAAAULL, 2, {}},
      {__LINE__, 0xFFFFFFFFFFFFFFFFULL, 0xFFFFFFFFFFFFFFFFULL, true, 1, 0, {}},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(testing::Message() << "line " << Row.Line);
    UINT64 Remainder = Untouched;
    // Earlier rows leave their checks in the list, so only those recorded after this mark are
    // compared.
    const size_t Mark = Fw.FailedChecks().size();
    EXPECT_EQ(DivideWithRemainder64(Row.Dividend, Row.Divisor, Row.WithRemainder ? &Remainder : nullptr), Row.Quotient);
    EXPECT_EQ(Remainder, Row.Remainder);
    EXPECT_EQ(ChecksSince(Fw, Mark, "Library/math.cpp"), Row.Checks);
  }
}

} // namespace
