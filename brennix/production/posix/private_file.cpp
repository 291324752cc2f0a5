/*
 * Reads a file whole into text, but only after checks made on the open descriptor find a regular
 * file that no other user may read or write. Each failure closes the descriptor and sets why to
 * what plus the reason, with the failing call and its errno text where there is one.
 */
#include "brennix/production/posix/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

std::string SystemWords(const char* call, int error) {
  return std::string("(") + call + ": " + std::strerror(error) + ", errno " +
         std::to_string(error) + ")";
}

}  // namespace

bool ReadPrivateFile(const std::string& path, const std::string& what, const std::string& exposure,
                     const std::string& missingHint, std::string& text, std::string& why) {
  text.clear();
  // The checks below use fstat on this descriptor, so they judge the file actually opened.
  // O_NOCTTY keeps a terminal device from becoming the controlling terminal.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    const int error = errno;
    why = what + " cannot be opened " + SystemWords("open", error);
    if (error == ENOENT && !missingHint.empty()) why += "; " + missingHint;
    return false;
  }
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    const int error = errno;
    close(fd);
    why = what + " cannot be examined " + SystemWords("fstat", error);
    return false;
  }
  if (!S_ISREG(info.st_mode)) {
    close(fd);
    why = what + " is not a regular file";
    return false;
  }
  // Group bits are allowed and only others' bits are refused: mode 0640 passes, 0644 fails.
  if ((info.st_mode & (S_IROTH | S_IWOTH)) != 0) {
    close(fd);
    why = what + " can be read or written by every user of this machine" + exposure;
    return false;
  }
  char chunk[4096];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n > 0) {
      text.append(chunk, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    const int error = errno;
    close(fd);
    // Any partial content is dropped, so a failed read never hands back part of the file.
    text.clear();
    why = what + " cannot be read " + SystemWords("read", error);
    return false;
  }
  close(fd);
  return true;
}
