#include "brennix/production/production_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "brennix/production/production_log.h"

namespace {

std::string SystemError(const char* call, int err) {
  return std::string(call) + " failed, errno " + std::to_string(err) + " (" + std::strerror(err) +
         ")";
}

// Closes the descriptor on every path out of Append; the lock goes with it.
class CFd {
 public:
  explicit CFd(int fd) : m_fd(fd) {}
  ~CFd() {
    if (m_fd >= 0) ::close(m_fd);
  }
  CFd(const CFd&) = delete;
  CFd& operator=(const CFd&) = delete;
  int Get() const { return m_fd; }

 private:
  int m_fd;
};

bool WriteAll(int fd, const std::string& text, std::string& error) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = SystemError("write", n < 0 ? errno : EIO);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string LocalTimeNow() {
  const time_t now = ::time(nullptr);
  struct tm local{};
  if (!::localtime_r(&now, &local)) {
    struct tm utc{};
    ::gmtime_r(&now, &utc);
    return LocalTimeText(utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
                         utc.tm_min, utc.tm_sec, 0);
  }
  return LocalTimeText(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                       local.tm_min, local.tm_sec, static_cast<int>(local.tm_gmtoff / 60));
}

bool CProductionLog::Append(const std::string& line, std::string& error) const {
  // O_APPEND keeps every write at the end even for a writer that ignores the lock.
  // A log this program creates is 0640 whatever the umask (fchmod is not subject to it); one
  // that exists keeps its mode.
  int fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0640);
  if (fd >= 0) {
    ::fchmod(fd, 0640);
  } else if (errno == EEXIST) {
    fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  }
  CFd file(fd);
  if (file.Get() < 0) {
    error = SystemError("open", errno);
    return false;
  }
  // A lock of this open of the file (an open file description lock), so another thread's open
  // waits as another process's does. A record lock of the whole file rather than flock: Wine
  // turns Brennix.exe's LockFileEx into such record locks, so the window under Wine and this
  // program can share one log. Another writer holds it only for one line: a few seconds of
  // waiting means something else keeps the file.
  bool locked = false;
  int lockErrno = 0;
  for (int wait = 0; wait < 500 && !locked; ++wait) {
    struct flock whole{};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    whole.l_start = 0;
    whole.l_len = 0;  // to the end of the file, however far it grows
    if (::fcntl(file.Get(), F_OFD_SETLK, &whole) == 0) {
      locked = true;
      break;
    }
    lockErrno = errno;
    if (lockErrno != EAGAIN && lockErrno != EACCES && lockErrno != EINTR) break;
    ::usleep(10000);
  }
  if (!locked) {
    error = SystemError("fcntl(F_OFD_SETLK)", lockErrno);
    return false;
  }
  // The size under the lock decides the header: a file another writer has just created is
  // empty until that writer has written its header and line, under this same lock.
  struct stat st{};
  if (::fstat(file.Get(), &st) != 0) {
    error = SystemError("fstat", errno);
    return false;
  }
  const std::string text = st.st_size == 0 ? ProductionLogHeader() + line : line;
  if (!WriteAll(file.Get(), text, error)) return false;
  if (::fsync(file.Get()) != 0) {
    error = SystemError("fsync", errno);
    return false;
  }
  return true;
}
