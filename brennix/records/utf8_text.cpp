#include "brennix/records/utf8_text.h"

#include <utf8cpp/utf8.h>

#include <iterator>

std::string ValidUtf8(const std::string& text) {
  std::string valid;
  valid.reserve(text.size());
  utf8::replace_invalid(text.begin(), text.end(), std::back_inserter(valid));
  return valid;
}
