#include "brennix/cli/console.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "brennix/link/posix/monotonic_ms.h"

void WriteOut(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a closed pipe: nobody reads any more
    done += static_cast<size_t>(n);
  }
}

CConsole::CConsole(bool progress, size_t ports)
    : m_showsProgress(progress), m_progress(progress), m_lines(ports) {
  // A progress line wider than the terminal would wrap, and the cursor movement that redraws
  // the block counts lines, not rows: lines are cut to the width known at the start.
  winsize size{};
  if (progress && ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1) {
    m_columns = static_cast<size_t>(size.ws_col) - 1;
  }
}

void CConsole::EraseLocked() {
  if (!m_drawn) return;
  // Up to the block's first line, then clear to the end of the screen.
  WriteOut(STDOUT_FILENO, "\x1b[" + std::to_string(m_lines.size()) + "A\r\x1b[J");
  m_drawn = false;
}

void CConsole::DrawLocked() {
  if (!m_progress || m_lines.empty()) return;
  std::string block;
  if (m_drawn) block = "\x1b[" + std::to_string(m_lines.size()) + "A";
  for (const std::string& line : m_lines) {
    block += "\r\x1b[2K" + (line.size() > m_columns ? line.substr(0, m_columns) : line) + "\n";
  }
  WriteOut(STDOUT_FILENO, block);
  m_drawn = true;
  m_lastDrawMs = MonotonicMs();
}

void CConsole::Line(const std::string& text) {
  std::lock_guard<std::mutex> guard(m_lock);
  EraseLocked();
  WriteOut(STDOUT_FILENO, text + "\n");
  DrawLocked();
}

void CConsole::Error(const std::string& text) {
  std::lock_guard<std::mutex> guard(m_lock);
  // Standard error may share the terminal: the block goes and comes back around the line.
  const bool redraw = m_drawn;
  EraseLocked();
  WriteOut(STDERR_FILENO, "brennix: " + text + "\n");
  if (redraw) DrawLocked();
}

void CConsole::Progress(size_t index, const std::string& text, bool now) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (!m_progress || index >= m_lines.size()) return;
  m_lines[index] = text;
  if (now || !m_drawn || MonotonicMs() - m_lastDrawMs >= kRedrawMs) DrawLocked();
}

void CConsole::EndProgress() {
  std::lock_guard<std::mutex> guard(m_lock);
  EraseLocked();
  m_progress = false;
}
