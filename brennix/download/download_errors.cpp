/*
 * Turns a download error code into text: DownloadErrorText gives the line the job records, with
 * the target's own result line for DJE_TARGET and a numbered fallback; DownloadErrorMeaning gives
 * its own wording for DJE_START, DJE_FILE_READ and DJE_TARGET, and reuses DownloadErrorText for
 * the other listed codes.
 */
#include "brennix/download/download_errors.h"

#include <cstdio>
#include <string>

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
      // An empty result line falls back to the generic target text.
      return targetText.empty() ? std::string("Unknown error occured in target system") : targetText;
    case DJE_DOWNLOAD:
      return "Error occured while downloading firmware to target";
    case DJE_PORT_FAILED:
      return "The port stopped working; check the cable or the USB adapter, then start again";
    case DJE_NO_ANSWER:
      return "The target did not answer in time";
    // Reached by DJE_START, DJE_FILE_READ and unknown codes; 48 bytes hold the 23-character
    // prefix, any int (at most 11 characters, "-2147483648") and the terminator.
    default: {
      char text[48];
      std::snprintf(text, sizeof text, "Unknown error occured: %d", code);
      return text;
    }
  }
}

std::string DownloadErrorMeaning(int code) {
  switch (code) {
    case DJE_NONE:
      return std::string();
    case DJE_START:
      return "The download could not start: the one before is still running, or the USB "
             "device could not be opened again";
    case DJE_FILE_READ:
      return "The file could not be read whole into memory";
    case DJE_TARGET:
      return "The target cancelled the download";
    case DJE_FILE_NOT_FOUND:
    case DJE_PARSE:
    case DJE_FORMAT:
    case DJE_DOWNLOAD:
    case DJE_PORT_FAILED:
    case DJE_NO_ANSWER:
      // DJE_TARGET is not in this group, so the empty target text never changes the result.
      return DownloadErrorText(code, std::string());
    default:
      // Code 42, for example, gives "Error 42".
      return "Error " + std::to_string(code);
  }
}

std::string PortFailedText(const std::string& port) {
  return port + ": the port stopped working; check the cable or the USB adapter, then start again";
}

std::string NoAnswerText(int seconds) {
  return "The target did not answer within " + std::to_string(seconds) + " s";
}

}  // namespace dlcore
