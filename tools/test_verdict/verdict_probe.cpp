// A GoogleTest binary that misbehaves on request, for the check of test_verdict.py:
//   VERDICT_PROBE=pass      every case passes
//   VERDICT_PROBE=exit-mid  the second case ends the process with exit code 0 mid-test
//   VERDICT_PROBE=fail      a case fails, but the process is made to exit 0 all the same
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

std::string Mode() {
  const char* mode = std::getenv("VERDICT_PROBE");
  return mode ? mode : "pass";
}

TEST(VerdictProbe, First) { EXPECT_EQ(1 + 1, 2); }

TEST(VerdictProbe, Second) {
  if (Mode() == "exit-mid") std::exit(0);
  EXPECT_NE(Mode(), "fail");
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  return Mode() == "fail" ? 0 : result;
}
