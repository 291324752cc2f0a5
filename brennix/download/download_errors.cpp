#include "brennix/download/download_errors.h"

#include <cstdio>

namespace dlcore {

std::string DownloadErrorText(int code, const std::string& targetText) {
  switch (code) {
    case DJE_NONE:
      return std::string();
    case DJE_FILE_NOT_FOUND:
      return "Unable to find the file";
    case DJE_PARSE:
      return "Error occured while parsing the file";
    case DJE_FORMAT:
      return "The file must be in Intel80 format";
    case DJE_TARGET:
      return targetText.empty() ? std::string("Unknown error occured in target system") : targetText;
    case DJE_DOWNLOAD:
      return "Error occured while downloading firmware to target";
    default: {
      char text[48];
      std::snprintf(text, sizeof text, "Unknown error occured: %d", code);
      return text;
    }
  }
}

}  // namespace dlcore
