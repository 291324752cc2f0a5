// The flash run's rules that decide what the technician is told: the percentage, the error
// box's frame, which items reopen the link, and which result lines are failures.
#include "brennix/production/run_rules.h"

#include <string>

#include "brennix/download/download_errors.h"
#include "brennix/production/exit_codes.h"

#include <gtest/gtest.h>

namespace {

TEST(RunRules, PercentIsTruncatedAndKeptTo16Bits) {
  struct Case {
    int sent, total, percent;
  } const cases[] = {
      {512, 700, 73}, {0, 700, 0},     {700, 700, 100}, {699, 700, 99}, {1, 0, 0},
      {5, -3, 0},     {2000000000, 2000000000, 100},   {1000, 1, 100000 & 0xFFFF},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RunPercent(c.sent, c.total), c.percent) << c.sent << "/" << c.total;
  }
}

TEST(RunRules, ErrorBoxTextHasItsFixedFrame) {
  EXPECT_EQ(RunErrorText("", "FAIL write", "main.hex"),
            "The following error occured:\n\nFAIL write.\n\nFile being downloaded:main.hex"
            "\n\nFlash download operation aborted.");
  EXPECT_EQ(RunErrorText("", "", "fw\\a.hex"),
            "An unknown error occured.\n\nFile being downloaded:fw\\a.hex"
            "\n\nFlash download operation aborted.");
  // The caller's text wins over the target's line; before any item no file is named.
  EXPECT_EQ(RunErrorText("Could not open USB device.", "Flash success", ""),
            "The following error occured:\n\nCould not open USB device..\n\n"
            "Flash download operation aborted.");
  // A line holding a format directive is shown as it stands.
  EXPECT_EQ(RunErrorText("", "%s%n", ""),
            "The following error occured:\n\n%s%n.\n\nFlash download operation aborted.");
}

TEST(RunRules, LinkReopensForTheFirstItemAndAroundTheFlasher) {
  EXPECT_TRUE(ReopenLinkFor(0, "", "BOOT.HEX"));
  EXPECT_FALSE(ReopenLinkFor(1, "BOOT.HEX", "MAIN.HEX"));
  EXPECT_TRUE(ReopenLinkFor(1, "BOOT.HEX", "FLASHER.HEX"));
  EXPECT_TRUE(ReopenLinkFor(1, "FLASHER.HEX", "MAIN.HEX"));
  EXPECT_FALSE(ReopenLinkFor(2, "MAIN.HEX", "PANEL.HEX"));
  EXPECT_FALSE(ReopenLinkFor(1, "FW\\FLASHER.HEX", "MAIN.HEX"));  // the whole name counts
}

TEST(RunRules, OnlyANonEmptyLineWithoutSuccessFails) {
  EXPECT_FALSE(ResultLineFailed(""));
  EXPECT_FALSE(ResultLineFailed("Flash success"));
  EXPECT_FALSE(ResultLineFailed("Verify success"));
  EXPECT_TRUE(ResultLineFailed("Verify error at 00002011h: expected 96h, read CCh"));
  EXPECT_TRUE(ResultLineFailed("FAIL"));
  EXPECT_TRUE(ResultLineFailed("Flash SUCCESS"));  // the word is looked for as written
}

TEST(RunRules, AnItemsEndSetsTheExitCodeAndOnlyALostLineStopsTheRun) {
  struct Case {
    bool finished;
    int jobError;
    const char* targetText;
    int exitCode;
    bool ownText;
    bool runGoesOn;
  };
  const Case cases[] = {
      {true, DJE_NONE, "Flash success", EXIT_OK, false, true},
      {true, DJE_NONE, "", EXIT_OK, false, true},
      {true, DJE_NONE, "Verify error at 00002011h", EXIT_TARGET_REFUSED, false, true},
      {false, DJE_TARGET, "Erase failed", EXIT_TRANSFER_FAILED, false, true},
      {false, DJE_DOWNLOAD, "", EXIT_TRANSFER_FAILED, false, true},
      {false, DJE_PORT_FAILED, "", EXIT_PORT_LOST, true, false},
      {false, DJE_NO_ANSWER, "", EXIT_NO_ANSWER, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.targetText) + " / error " + std::to_string(c.jobError));
    const CItemVerdict v = ItemVerdict(c.finished, c.jobError, c.targetText);
    EXPECT_EQ(v.exitCode, c.exitCode);
    EXPECT_EQ(v.ownText, c.ownText);
    EXPECT_EQ(v.runGoesOn, c.runGoesOn);
  }
}

}  // namespace
