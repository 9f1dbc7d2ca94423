/*
 * Checks the policy wrapper against a value held in memory, without touching the machine's own.
 * Store supplies the four callbacks, which record their calls in order and fail on request; tests
 * set its fields, call Run and then look at the error text, the value left behind or the calls
 * made. A Store serves for one Run, as actionDone is not reset.
 */
#include "internal/saspolicy/sas_policy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace saspolicy {
namespace {

// A policy value in memory, with scripted failures and a record of calls.
struct Store {
  std::optional<uint32_t> value;
  base::Error readErr, afterReadErr, setErr, removeErr, actionErr;
  std::optional<uint32_t> changeDuringAction;  // another process writes it
  std::vector<std::string> calls;
  std::optional<uint32_t> seenByAction;
  bool actionDone = false;

  base::Error Run() {
    return WithServicesAllowed(
        [this]() -> base::Result<Policy> {
          calls.push_back("read");
          if (readErr) return readErr;
          // actionDone separates the two reads, so this fails the one after the action and lets
          // the first succeed.
          if (actionDone && afterReadErr) return afterReadErr;
          return Policy{value.value_or(0), value.has_value()};
        },
        [this](uint32_t v) {
          calls.push_back("set " + std::to_string(v));
          if (setErr) return setErr;
          value = v;
          return base::Error();
        },
        [this] {
          calls.push_back("remove");
          if (removeErr) return removeErr;
          value.reset();
          return base::Error();
        },
        [this] {
          calls.push_back("action");
          // Taken before changeDuringAction is applied, so it shows what the wrapper had set.
          seenByAction = value;
          if (changeDuringAction) value = changeDuringAction;
          actionDone = true;
          return actionErr;
        });
  }
};

TEST(WithServicesAllowedTest, PresentValues) {
  struct Case {
    uint32_t value;
    bool runs;
  };
  // ORed with 2 these give 2, 3, 2, 3 and 6, and just those giving 3 may run.
  for (Case c : {Case{0, false}, Case{1, true}, Case{2, false}, Case{3, true}, Case{4, false}}) {
    SCOPED_TRACE(c.value);
    Store s;
    s.value = c.value;
    base::Error err = s.Run();
    EXPECT_EQ(s.actionDone, c.runs);
    EXPECT_EQ(s.value, c.value);  // never touched
    if (!c.runs) {
      EXPECT_EQ(err.Text(),
                "Windows SoftwareSASGeneration policy " + std::to_string(c.value) + " does not allow services");
    } else {
      EXPECT_FALSE(err);
    }
  }
}

TEST(WithServicesAllowedTest, AbsentValueIsOneDuringTheActionAndGoneAfter) {
  Store s;
  EXPECT_FALSE(s.Run());
  EXPECT_EQ(s.seenByAction, 1u);
  EXPECT_FALSE(s.value.has_value());
  EXPECT_EQ(s.calls, (std::vector<std::string>{"read", "set 1", "action", "read", "remove"}));
}

TEST(WithServicesAllowedTest, AValueChangedMeanwhileIsLeftAlone) {
  Store s;
  // The second read finds 3 instead of 1, so remove is not called.
  s.changeDuringAction = 3;
  EXPECT_FALSE(s.Run());
  EXPECT_EQ(s.value, 3u);
}

TEST(WithServicesAllowedTest, Failures) {
  {
    Store s;
    s.readErr = base::Error::New("access denied");
    EXPECT_EQ(s.Run().Text(), "access denied");
    EXPECT_FALSE(s.actionDone);
  }
  {
    Store s;
    // The error passes through without the restore prefix, since nothing was set.
    s.setErr = base::Error::New("Access is denied.");
    EXPECT_EQ(s.Run().Text(), "Access is denied.");
    EXPECT_FALSE(s.actionDone);
  }
  {
    Store s;
    // The action succeeded, so the restore error stands alone.
    s.removeErr = base::Error::New("Access is denied.");
    EXPECT_EQ(s.Run().Text(), "restore SoftwareSASGeneration: Access is denied.");
    EXPECT_TRUE(s.actionDone);
  }
  {
    Store s;
    s.afterReadErr = base::Error::New("read failed");
    s.actionErr = base::Error::New("Windows Sas.dll is unavailable: gone");
    // The action's error comes first, then the restore error on its own line.
    EXPECT_EQ(s.Run().Text(), "Windows Sas.dll is unavailable: gone\nrestore SoftwareSASGeneration: read failed");
  }
  {
    Store s;
    s.actionErr = base::Error::New("sas failed");
    EXPECT_EQ(s.Run().Text(), "sas failed");
    EXPECT_FALSE(s.value.has_value());  // restored even when the action failed
  }
}

}  // namespace
}  // namespace saspolicy
