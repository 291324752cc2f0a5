// The rate and time left shown in the title: measured from the acknowledgements, carried from
// one item to the next, and the title keeping the program's title at its start.
#include "brennix/production/run_estimate.h"

#include <gtest/gtest.h>

namespace {

TEST(RunEstimate, RateLeavesOutTheFirstBlocksWait) {
  CRateMeter meter;
  meter.StartItem();
  EXPECT_EQ(meter.BytesPerSecond(), 0);
  // The first block took 3 s (the target's reset); then 1024 bytes every 100 ms.
  meter.Add(3000, 1024);
  EXPECT_EQ(meter.BytesPerSecond(), 0);
  meter.Add(3100, 2048);
  meter.Add(3200, 3072);
  EXPECT_DOUBLE_EQ(meter.BytesPerSecond(), 10240);
  // A repeated sample (same time) changes nothing and divides by nothing.
  meter.Add(3200, 3072);
  EXPECT_DOUBLE_EQ(meter.BytesPerSecond(), 10240);

  // The next item keeps the last rate until it has its own.
  meter.StartItem();
  meter.Add(9000, 128);
  EXPECT_DOUBLE_EQ(meter.BytesPerSecond(), 10240);
  meter.Add(9100, 128 + 512);
  EXPECT_DOUBLE_EQ(meter.BytesPerSecond(), 5120);
}

TEST(RunEstimate, SecondsAndDurations) {
  EXPECT_EQ(SecondsLeft(10000, 0), -1);
  EXPECT_EQ(SecondsLeft(0, 100), 0);
  EXPECT_EQ(SecondsLeft(-5, 100), 0);
  EXPECT_EQ(SecondsLeft(1001, 100), 11);
  EXPECT_EQ(SecondsLeft(1000, 100), 10);
  struct Case {
    long long seconds;
    const char* text;
  } const cases[] = {{-1, "?"}, {0, "0:00"}, {7, "0:07"}, {750, "12:30"}, {3723, "1:02:03"},
                     {360000, "100:00:00"}};
  for (const Case& c : cases) EXPECT_EQ(DurationText(c.seconds), c.text) << c.seconds;
}

TEST(RunEstimate, TitleAddsPortCountersAndRate) {
  const std::string main = "Quorvel Vistrel SDK Brennix";
  CTitleStatus status;
  status.port = "COM3:";
  EXPECT_EQ(StatusTitle(main, status), main + " - COM3:");
  status.continuous = true;
  status.passed = 3;
  status.failed = 1;
  EXPECT_EQ(StatusTitle(main, status), main + " - COM3: passed 3, failed 1");
  // A transfer whose rate is not known yet shows no rate.
  status.transferring = true;
  EXPECT_EQ(StatusTitle(main, status), main + " - COM3: passed 3, failed 1");
  status.bytesPerSecond = 9650.4;
  status.itemSecondsLeft = 4;
  status.runSecondsLeft = -1;
  EXPECT_EQ(StatusTitle(main, status),
            main + " - COM3: passed 3, failed 1 - 9.7 kB/s, item 0:04, run ? left");
  status.continuous = false;
  status.runSecondsLeft = 72;
  status.bytesPerSecond = 480;
  EXPECT_EQ(StatusTitle(main, status), main + " - COM3: - 0.5 kB/s, item 0:04, run 1:12 left");
}

}  // namespace
