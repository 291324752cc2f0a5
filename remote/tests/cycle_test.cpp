/*
 * Checks that CycleDelayFromText yields a delay only when the whole field is one decimal number
 * from 0 to 9999, and yields no value for anything else.
 */
#include "remote/cycle.h"

#include <gtest/gtest.h>

namespace {

TEST(CycleDelay, ReadsTheWholeFieldAsOneSignedNumber) {
  struct Case {
    const char* text;
    std::optional<uint32_t> ms;
  };
  // Leading blanks and a sign are accepted, and "-000" reads as 0; trailing or inner blanks, any
  // other negative value and anything above 9999 give no value.
  const Case cases[] = {
      {"0500", 500u}, {"0000", 0u},   {"2000", 2000u},  {"0020", 20u},  {"9999", 9999u},
      {" 120", 120u}, {"  12", 12u},  {"+012", 12u},    {"-000", 0u},   {"0 12", std::nullopt},
      {"12  ", std::nullopt},         {"    ", std::nullopt},          {"", std::nullopt},
      {"-050", std::nullopt},         {"  -5", std::nullopt},          {"+", std::nullopt},
      {"1+2", std::nullopt},          {"--12", std::nullopt},          {"10000", std::nullopt},
      {"99999999999", std::nullopt},
  };
  for (const Case& c : cases) {
    // The quotes make blanks in a failing case's text visible.
    EXPECT_EQ(CycleDelayFromText(c.text), c.ms) << "\"" << c.text << "\"";
  }
}

}  // namespace
