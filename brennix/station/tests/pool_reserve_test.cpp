// The station's values in memory: a claim takes the lowest value of every pool or nothing,
// values given back and added are claimed again, the refill is asked at half the lease, once
// until answered, and heads claiming on many threads never share a value.
#include "brennix/station/pool_reserve.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using Values = CPoolReserve::Values;

TEST(PoolReserve, AClaimTakesTheLowestOfEveryPoolOrNothing) {
  CPoolReserve reserve({"sn", "mac"}, 100);
  reserve.Load({{"sn", {42, 7, 9}}, {"mac", {1000}}, {"other", {1}}});
  EXPECT_EQ(reserve.Free("sn"), 3);
  EXPECT_EQ(reserve.Free("other"), 0) << "a pool the unit data does not use is not held";

  std::optional<Values> first = reserve.Claim();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (Values{{"sn", 7}, {"mac", 1000}}));

  std::string empty;
  EXPECT_FALSE(reserve.Claim(&empty)) << "mac has none left";
  EXPECT_EQ(empty, "mac");
  EXPECT_EQ(reserve.Free("sn"), 2) << "a claim that fails takes nothing";

  // A unit that did not pass gives its values back: the next unit takes them.
  reserve.Give(*first);
  EXPECT_EQ(reserve.Claim(), first);

  reserve.Add("mac", {2000, 1001});
  EXPECT_EQ(reserve.Claim(), (Values{{"sn", 9}, {"mac", 1001}}));
  EXPECT_EQ(reserve.Claim(), (Values{{"sn", 42}, {"mac", 2000}}));
  EXPECT_FALSE(reserve.Claim(&empty));
  EXPECT_EQ(empty, "sn");
}

TEST(PoolReserve, ARefillIsAskedAtHalfTheLeaseOnceUntilAnswered) {
  struct Step {
    const char* what;
    std::function<void(CPoolReserve&)> act;
    std::vector<std::string> asked;  // the refills asked by this step
  };
  const std::vector<Step> steps = {
      {"start: sn above half, mac at half", [](CPoolReserve& r) { r.AskRefill(); }, {"mac"}},
      {"a claim leaves sn above half, mac still outstanding",
       [](CPoolReserve& r) { ASSERT_TRUE(r.Claim()); }, {}},
      {"a claim leaves sn at half", [](CPoolReserve& r) { ASSERT_TRUE(r.Claim()); }, {"sn"}},
      {"asked again while both are outstanding", [](CPoolReserve& r) { r.AskRefill(); }, {}},
      {"mac's refill took nothing: asked again", [](CPoolReserve& r) {
         r.RefillAnswered("mac");
         r.AskRefill();
       }, {"mac"}},
      {"sn's refill came, above half", [](CPoolReserve& r) { r.Add("sn", {100, 101, 102}); },
       {}},
      {"a claim with sn above half", [](CPoolReserve& r) { ASSERT_TRUE(r.Claim()); }, {}},
  };
  CPoolReserve reserve({"sn", "mac"}, 6);
  reserve.Load({{"sn", {1, 2, 3, 4, 5}}, {"mac", {10, 11, 12}}});
  std::vector<std::string> asked;
  reserve.SetRefill([&asked](const std::string& pool) { asked.push_back(pool); });
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    asked.clear();
    step.act(reserve);
    EXPECT_EQ(asked, step.asked);
  }
}

// Heads on their threads claim and give back while the writer's thread adds: every value is
// claimed by one head at a time, and none is lost.
TEST(PoolReserve, HeadsOnManyThreadsNeverShareAValue) {
  constexpr int kHeads = 6;
  constexpr int kRounds = 400;
  CPoolReserve reserve({"sn"}, 10);
  reserve.Load({{"sn", {1, 2, 3, 4}}});
  std::mutex lock;
  std::set<uint64_t> held;  // claimed and not given back
  std::set<uint64_t> spent;
  bool shared = false;
  std::vector<std::thread> heads;
  for (int h = 0; h < kHeads; ++h) {
    heads.emplace_back([&, h] {
      for (int i = 0; i < kRounds; ++i) {
        std::optional<Values> values;
        while (!(values = reserve.Claim())) {
          reserve.Wait(reserve.Generation(), 5);
        }
        const uint64_t value = values->at("sn");
        {
          std::lock_guard<std::mutex> guard(lock);
          if (!held.insert(value).second || spent.count(value)) shared = true;
        }
        const bool passes = (i + h) % 3 == 0;
        {
          std::lock_guard<std::mutex> guard(lock);
          held.erase(value);
          if (passes) spent.insert(value);
        }
        if (!passes) reserve.Give(*values);
      }
    });
  }
  std::thread writer([&] {
    for (uint64_t next = 5; next < 5 + kHeads * kRounds; next += 2) {
      reserve.Add("sn", {next, next + 1});
      std::this_thread::yield();
    }
  });
  for (std::thread& head : heads) head.join();
  writer.join();
  EXPECT_FALSE(shared);
  EXPECT_EQ(static_cast<int64_t>(spent.size()) + reserve.Free("sn"), 4 + kHeads * kRounds)
      << "every value loaded or added is spent or free again";
}

// A held head waits on the reserve: values added on another thread end its wait, and so does
// a Wake (its stop). The waits here are far longer than the test's own limit.
TEST(PoolReserve, AWaitEndsWhenValuesComeOrOnWake) {
  CPoolReserve reserve({"sn"}, 10);
  for (const bool byValues : {true, false}) {
    SCOPED_TRACE(byValues ? "values" : "wake");
    const uint64_t seen = reserve.Generation();
    std::thread other([&] {
      if (byValues) {
        reserve.Add("sn", {77});
      } else {
        reserve.Wake();
      }
    });
    reserve.Wait(seen, 10 * 60 * 1000);
    other.join();
    EXPECT_EQ(reserve.Claim().has_value(), byValues);
  }
}

}  // namespace
