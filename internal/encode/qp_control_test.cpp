/*
 * Checks the QP rule against hand-computed numbers: the starting value and its clamps, single
 * updates from a set state, rounding, and a rate change in mid-stream. No encoder runs; frame
 * sizes are passed in directly.
 */
#include "internal/encode/qp_control.h"

#include <gtest/gtest.h>

#include <cmath>

namespace encode {
namespace {

TEST(QPControlTest, WorkedExamples) {
  qpControl rc = newQPControl(1280, 720, 2'500'000, 30);
  EXPECT_NEAR(rc.budget, 10416.67, 0.01);
  EXPECT_NEAR(rc.qp, 30.87, 0.01);
  EXPECT_EQ(rc.next(), 31);
  // The debt of two budgets halves the target to 5208.33 bytes, so this frame is six times too
  // large: 6 * log2(6) = 15.5.
  rc.update(31250, false);
  EXPECT_NEAR(rc.debt, 20833.33, 0.01);
  EXPECT_NEAR(rc.qp, 42.87, 0.01);  // step 15.5 clamped to +12
  EXPECT_EQ(rc.next(), 43);

  EXPECT_EQ(newQPControl(1920, 1080, 1'000'000, 30).next(), 45);  // 45.82 clamped
  EXPECT_EQ(newQPControl(1920, 1080, 200'000'000, 30).next(), 20);
}

TEST(QPControlTest, StepsAndClamps) {
  struct Case {
    const char* name;
    double qp, debt;
    int64_t n;
    bool key;
    double wantQP, wantDebt;
  };
  // Budget 1000 bytes a frame throughout.
  const Case cases[] = {
      {"on target", 30, 0, 1000, false, 30, 0},
      {"empty frame counts as one byte, fall limited to 2", 30, 0, 0, false, 28, 0},
      {"keyframe moves only the debt", 30, 0, 3000, true, 30, 2000},
      {"debt capped at four budgets", 30, 3500, 3000, true, 30, 4000},
      {"debt lowers the target, never below half", 30, 4000, 500, false, 30, 3500},
      {"rise limited to 12", 30, 0, 1'000'000, false, 42, 4000},
      {"upper clamp 51 for later frames", 48, 0, 8000, false, 51, 4000},
      {"lower clamp 20", 21, 0, 1, false, 20, 0},
      {"half budget frame", 30, 0, 500, false, 28, 0},
  };
  // Each case starts from a fresh state. With debt 4000 and 500 bytes, debt falls to 3500 and the
  // target floors at 500, so the step is zero.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qpControl rc;
    rc.budget = 1000;
    rc.qp = c.qp;
    rc.debt = c.debt;
    rc.update(c.n, c.key);
    EXPECT_NEAR(rc.qp, c.wantQP, 1e-9);
    EXPECT_NEAR(rc.debt, c.wantDebt, 1e-9);
  }
}

// Rounding halves to even would give 30 for 30.5.
TEST(QPControlTest, NextRoundsHalvesAwayFromZero) {
  qpControl rc;
  rc.qp = 30.5;
  EXPECT_EQ(rc.next(), 31);
  rc.qp = 30.49;
  EXPECT_EQ(rc.next(), 30);
}

TEST(QPControlTest, SetRatesChangesOnlyTheBudget) {
  qpControl rc = newQPControl(1280, 720, 2'500'000, 30);
  rc.update(20000, true);
  const double qp = rc.qp, debt = rc.debt;
  rc.setRates(1'200'000, 15);
  EXPECT_DOUBLE_EQ(rc.budget, 10000);
  EXPECT_EQ(rc.qp, qp);
  EXPECT_EQ(rc.debt, debt);
  // Debt stays at 9583.33, so the target is about 7604 bytes and the QP rises by about 2.37,
  // inside the step limits.
  rc.update(10000, false);  // on the new budget, but the debt lowers the target
  EXPECT_NEAR(rc.qp, qp + 6 * std::log2(10000 / (10000 - 0.25 * rc.debt)), 1e-9);
}

}  // namespace
}  // namespace encode
