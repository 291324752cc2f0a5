// The flasher's lines and the gang's exit code.
#include "brennix/cli/cli_text.h"

#include <gtest/gtest.h>

#include "brennix/production/exit_codes.h"

namespace {

// SuccessLine gives seconds to one decimal (6.14 shows as 6.1) and drops the parenthesised note
// when it is empty; FailureLine drops the file part when the file name is empty, and each failure
// or cancel line ends with its numeric exit code.
TEST(CliText, ResultAndSummaryLines) {
  EXPECT_EQ(SuccessLine("/dev/ttyUSB0", "main.hex", 65536, 6.14, "Flash success"),
            "/dev/ttyUSB0: main.hex: success, 65536 bytes in 6.1 s (Flash success)");
  EXPECT_EQ(SuccessLine("/dev/a", "b.hex", 0, 0, ""), "/dev/a: b.hex: success, 0 bytes in 0.0 s");
  EXPECT_EQ(FailureLine("/dev/a", "b.hex", "the target reported \"Verify error\"",
                        EXIT_TARGET_REFUSED),
            "/dev/a: b.hex: failed: the target reported \"Verify error\" (exit code 255)");
  EXPECT_EQ(FailureLine("/dev/a", "", "busy", EXIT_PORT_FAILED),
            "/dev/a: failed: busy (exit code 4)");
  EXPECT_EQ(CancelLine("/dev/a", "b.hex", 2048, EXIT_CANCELLED),
            "/dev/a: b.hex: cancelled after 2048 bytes (exit code 7)");
  // A summary with code 0 reads as success and leaves out the message; "run" becomes "runs" for
  // any count other than 1.
  EXPECT_EQ(SummaryLine("/dev/a", 0, "", 2, 0), "/dev/a: success (2 runs, 0 failed)");
  EXPECT_EQ(SummaryLine("/dev/a", 0, "", 1, 0), "/dev/a: success (1 run, 0 failed)");
  EXPECT_EQ(SummaryLine("/dev/b", EXIT_PORT_LOST, "gone", 3, 1),
            "/dev/b: failed, exit code 9: gone (3 runs, 1 failed)");
  EXPECT_EQ(SummaryLine("/dev/b", EXIT_TARGET_REFUSED, "no", 1, 1),
            "/dev/b: failed, exit code 255: no (1 run, 1 failed)");
}

// With the last argument 0, only bytes and percent show; 0 of 0 bytes still reads 0% rather than
// dividing by zero.
TEST(CliText, ProgressLineShowsRateOnlyOnceKnown) {
  EXPECT_EQ(ProgressLine("/dev/a", "m.hex", 0, 4096, 0), "/dev/a: m.hex  0/4096 bytes  0%");
  EXPECT_EQ(ProgressLine("/dev/a", "m.hex", 1024, 4096, 1000),
            "/dev/a: m.hex  1024/4096 bytes  25%  1.0 kB/s  0:04 left");
  EXPECT_EQ(ProgressLine("/dev/a", "m.hex", 0, 0, 0), "/dev/a: m.hex  0/0 bytes  0%");
}

TEST(CliText, GangExitCodeIsTheFirstFailingPortsInOrder) {
  const struct {
    std::vector<int> codes;
    int want;
  } cases[] = {
      {{}, 0},
      {{0, 0, 0}, 0},
      {{0, EXIT_PORT_LOST, EXIT_CANCELLED}, 9},
      {{EXIT_TARGET_REFUSED, EXIT_PORT_LOST}, 255},
      {{0, 0, 0, EXIT_NO_ANSWER}, 8},
  };
  // The first non-zero code in port order wins, not the largest: {0, 9, 7} gives 9 and {255, 9}
  // gives 255; an empty list or all zeros gives 0.
  for (const auto& c : cases) EXPECT_EQ(GangExitCode(c.codes), c.want);
}

}  // namespace
