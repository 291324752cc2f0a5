// The virtual target's flash memory: `size` bytes, erased state FFh, kept in a file (so that a
// later run, e.g. a Verify, sees what an earlier one wrote) or in memory when no file is given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/vtarget/vt_image.h"

namespace vt {

class FlashMemory {
 public:
  FlashMemory() = default;
  ~FlashMemory();
  FlashMemory(const FlashMemory&) = delete;
  FlashMemory& operator=(const FlashMemory&) = delete;

  // Opens (creating when needed) the file at `path`, or keeps the memory in RAM when `path` is
  // empty. A new or shorter file is extended with FFh up to `size`. False with *error on failure.
  bool Open(const std::string& path, uint64_t size, std::string* error);
  uint64_t Size() const { return size_; }

  // All three expect a range inside Size(); false only when the file fails.
  bool Read(uint64_t address, uint8_t* out, size_t count);
  bool Write(uint64_t address, const uint8_t* data, size_t count);
  bool Erase(uint64_t address, size_t count);

 private:
  int fd_ = -1;
  uint64_t size_ = 0;
  std::vector<uint8_t> ram_;
};

// Carries out what the image's flags ask, in this order of precedence: erase (20h) sets every
// byte the segments cover to FFh; verify (10h) compares the segments with the flash and changes
// nothing; any write bit (01h, 02h, 04h) programs the segments; no action bit leaves the flash
// alone. Returns the result line without its line end: it contains "success" only when
// everything was done, else it says what failed (e.g. the first verify mismatch and its address).
std::string ApplyImage(FlashMemory& flash, const DecodedImage& image, const std::vector<uint8_t>& bytes);

}  // namespace vt
