// What an integer field accepts: the Reset Time box must refuse what is not a whole int, so a
// run never starts with a reset time the user did not type.
#include "brennix/ui/exchange_rules.h"

#include <gtest/gtest.h>

namespace {

TEST(ExchangeRules, IntegerFieldAcceptsOnlyOneWholeInt) {
  struct Case {
    const char* text;
    bool ok;
    int value;
  };
  const Case cases[] = {
      {"3000", true, 3000},          {"  42  ", true, 42},     {"-7", true, -7},
      {"+8", true, 8},               {"\t12\r\n", true, 12},   {"0", true, 0},
      {"2147483647", true, 2147483647}, {"-2147483648", true, -2147483647 - 1},
      {"", false, 0},                {"   ", false, 0},       {"-", false, 0},
      {"12a", false, 0},             {"1 2", false, 0},       {"0x10", false, 0},
      {"3.5", false, 0},             {"2147483648", false, 0}, {"-2147483649", false, 0},
      {"99999999999999999999", false, 0},
  };
  for (const Case& c : cases) {
    int value = -12345;
    EXPECT_EQ(ParseDialogInteger(c.text, value), c.ok) << '"' << c.text << '"';
    EXPECT_EQ(value, c.ok ? c.value : -12345) << '"' << c.text << '"';
  }
}

}  // namespace
