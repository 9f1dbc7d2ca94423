/*
 * Drives the measurement with a fake clock moved by hand, so every expected time is an exact
 * number. One test follows the report from no picture, through a normal one, to one with a future
 * stamp and a zero side; the other covers the health rule.
 */
#include "internal/session/measurement.h"

#include <gtest/gtest.h>

namespace session {
namespace {

using std::chrono::microseconds;
using std::chrono::nanoseconds;

TEST(MeasurementTest, Snapshots) {
  base::FakeClock clock;
  measurement m(clock);
  const base::SteadyTime origin = clock.Now();

  clock.Advance(nanoseconds(1'234'567));
  base::Json empty = m.snapshot();
  // Comparing the whole text pins the key order and the nulls as well as the values. The clock
  // stands at 1'234'567 ns, and the last 567 ns are cut to give 1.234.
  EXPECT_EQ(empty.dump(),
            R"({"captureHealth":"starting","captureHeight":null,"capturePresentationTimeMs":null,)"
            R"("captureToEncoderQueueMs":null,"captureWidth":null,"encodeCompletedAtMs":null,)"
            R"("frameSentAtMs":null,"framesSubmitted":0,"hostCaptureReceivedAtMs":null,)"
            R"("hostStatsAtMs":1.234,"hostSubmittedToEncoderAtMs":null,"lastCaptureAgeMs":null})");

  m.setHealth("running");
  m.submitted(origin + microseconds(1'000'250), origin + microseconds(1'003'500), 1280, 720);
  clock.Advance(std::chrono::seconds(2));
  base::Json s = m.snapshot();
  EXPECT_EQ(s["captureHealth"], "running");
  EXPECT_EQ(s["framesSubmitted"], 1);
  EXPECT_EQ(s["captureWidth"], 1280);
  EXPECT_EQ(s["captureHeight"], 720);
  EXPECT_EQ(s["hostCaptureReceivedAtMs"].get<double>(), 1000.25);
  EXPECT_EQ(s["capturePresentationTimeMs"].get<double>(), 1000.25);
  EXPECT_EQ(s["hostSubmittedToEncoderAtMs"].get<double>(), 1003.5);
  EXPECT_EQ(s["captureToEncoderQueueMs"].get<double>(), 3.25);
  // Now is 2'001'234'567 ns after the origin and the picture came at 1'000'250'000 ns; the
  // difference, 1'000'984'567 ns, is cut to 1'000'984 microseconds.
  EXPECT_EQ(s["lastCaptureAgeMs"].get<double>(), 1000.984);
  EXPECT_TRUE(s["encodeCompletedAtMs"].is_null());
  EXPECT_TRUE(s["frameSentAtMs"].is_null());

  // A picture stamped after now (a clock that stepped back) is 0 old, not negative.
  m.submitted(clock.Now() + std::chrono::seconds(1), clock.Now() + std::chrono::seconds(1), 0, 720);
  s = m.snapshot();
  EXPECT_EQ(s["lastCaptureAgeMs"].get<double>(), 0);
  EXPECT_EQ(s["framesSubmitted"], 2);
  // The earlier 1280 x 720 must not linger either, and the valid height of 720 is withheld along
  // with the width.
  EXPECT_TRUE(s["captureWidth"].is_null());  // a side of 0 is no size
  EXPECT_TRUE(s["captureHeight"].is_null());
}

TEST(MeasurementTest, FailedIsFinal) {
  base::FakeClock clock;
  measurement m(clock);
  m.setHealth("idle");
  m.setHealth("failed");
  m.setHealth("running");
  EXPECT_EQ(m.snapshot()["captureHealth"], "failed");
}

}  // namespace
}  // namespace session
