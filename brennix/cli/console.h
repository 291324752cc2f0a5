// The flasher's output: result and summary lines on standard output, complaints on standard
// error and, on a terminal, one progress line per port redrawn in place below the result lines
// (ANSI cursor movement over the block of lines, at most ten redraws a second). Off a terminal,
// or with -q, only the lines. POSIX edge.
//
// Threads: any; every call takes the object's lock, so lines of a gang's ports never mix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class CConsole {
 public:
  // The least time between two drawings of the progress block, in ms.
  static constexpr uint64_t kRedrawMs = 100;

  // progress: draw the progress block (standard output is a terminal and not -q); ports: one
  // progress line each, in this order.
  CConsole(bool progress, size_t ports);

  // A result line (ending added), printed above the progress block.
  void Line(const std::string& text);
  // A complaint on standard error ("brennix: " added in front, and the ending).
  void Error(const std::string& text);
  // Port `index`'s progress text; drawn now when `now` or when the last drawing is 100 ms old,
  // else at the next drawing.
  void Progress(size_t index, const std::string& text, bool now = false);
  // Removes the progress block (before the summary lines); nothing more is drawn after it.
  void EndProgress();
  // Whether progress lines are drawn at all (a terminal and not -q), as constructed: a port
  // need not build a line that nothing shows.
  bool ShowsProgress() const { return m_showsProgress; }

 private:
  void DrawLocked();
  void EraseLocked();

  std::mutex m_lock;
  const bool m_showsProgress;
  bool m_progress;
  bool m_drawn = false;  // the block is on the screen, the cursor on the line below it
  std::vector<std::string> m_lines;
  size_t m_columns = SIZE_MAX;  // a progress line's longest shown length (the terminal's width)
  uint64_t m_lastDrawMs = 0;
};

// Writes all of text to descriptor fd, whatever it takes (short writes, EINTR).
void WriteOut(int fd, const std::string& text);
