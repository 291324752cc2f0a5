/*
 * Backs the target's flash either with an FFh-filled RAM vector or with a file reached through
 * pread/pwrite, and applies a decoded image to it. Open picks the backing: fd_ stays -1 for RAM,
 * and Read, Write and Erase each branch on that same fd_. Erase builds an FFh buffer and passes it
 * through Write, so it takes the same route. ApplyImage first checks every segment's range, then
 * erases, verifies or writes segment by segment and returns the result line.
 */
#include "tools/vtarget/vt_flash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vt {

FlashMemory::~FlashMemory() {
  if (fd_ >= 0) close(fd_);
}

bool FlashMemory::Open(const std::string& path, uint64_t size, std::string* error) {
  size_ = size;
  // An empty path means RAM of exactly `size` bytes, all erased; fd_ stays -1, so later calls use
  // ram_.
  if (path.empty()) {
    ram_.assign(size, 0xFF);
    return true;
  }
  fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    *error = "open " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (fstat(fd_, &st) != 0) {
    *error = "fstat " + path + ": " + std::strerror(errno);
    return false;
  }
  std::vector<uint8_t> erased(65536, 0xFF);
  // Only the part past the file's current end is filled, 64 KiB per write, so a file written by an
  // earlier run keeps its contents, and a file already longer than size stays as it is. E.g. a new
  // empty file with size 16 MiB takes 256 writes.
  for (uint64_t at = uint64_t(st.st_size); at < size;) {
    size_t n = size_t(std::min<uint64_t>(erased.size(), size - at));
    if (pwrite(fd_, erased.data(), n, off_t(at)) != ssize_t(n)) {
      *error = "write " + path + ": " + std::strerror(errno);
      return false;
    }
    at += n;
  }
  return true;
}

bool FlashMemory::Read(uint64_t address, uint8_t* out, size_t count) {
  if (fd_ < 0) {
    std::memcpy(out, ram_.data() + address, count);
    return true;
  }
  return pread(fd_, out, count, off_t(address)) == ssize_t(count);
}

bool FlashMemory::Write(uint64_t address, const uint8_t* data, size_t count) {
  if (fd_ < 0) {
    std::memcpy(ram_.data() + address, data, count);
    return true;
  }
  return pwrite(fd_, data, count, off_t(address)) == ssize_t(count);
}

bool FlashMemory::Erase(uint64_t address, size_t count) {
  std::vector<uint8_t> erased(count, 0xFF);
  return Write(address, erased.data(), count);
}

std::string ApplyImage(FlashMemory& flash, const DecodedImage& image, const std::vector<uint8_t>& bytes) {
  char text[200];
  for (const ImageSegment& s : image.segments) {
    // Every segment is checked before any is applied, so an image with one out-of-range segment
    // leaves the flash untouched.
    if (s.address + s.length > flash.Size()) {
      std::snprintf(text, sizeof text,
                    "Address error: %u bytes at %04X:%04X (%08llXh) lie outside the %llu-byte flash",
                    s.length, s.segment, s.offset, (unsigned long long)s.address,
                    (unsigned long long)flash.Size());
      return text;
    }
  }
  const char* done = "Flash success";
  for (const ImageSegment& s : image.segments) {
    bool ok = true;
    if (image.flags & kFlagErase) {
      ok = flash.Erase(s.address, s.length);
      done = "Erase success";
    } else if (image.flags & kFlagVerify) {
      std::vector<uint8_t> stored(s.length);
      ok = flash.Read(s.address, stored.data(), s.length);
      for (size_t i = 0; ok && i < s.length; ++i) {
        if (stored[i] != bytes[s.dataPos + i]) {
          std::snprintf(text, sizeof text, "Verify error at %08llXh: expected %02Xh, read %02Xh",
                        (unsigned long long)(s.address + i), bytes[s.dataPos + i], stored[i]);
          return text;
        }
      }
      done = "Verify success";
    } else if (image.flags & (kFlagBootromWrite | kFlagFlashWrite | kFlagWrite)) {
      ok = flash.Write(s.address, bytes.data() + s.dataPos, s.length);
    }
    // errno comes from the failed pread or pwrite; the RAM branches always return true.
    if (!ok) return std::string("Flash error: the flash file cannot be accessed: ") + std::strerror(errno);
  }
  // With no segments the loop never runs and done is still "Flash success", so an erase or verify
  // image still reports its own action here.
  if (image.segments.empty()) {
    if (image.flags & kFlagErase) done = "Erase success";
    else if (image.flags & kFlagVerify) done = "Verify success";
  }
  return done;
}

}  // namespace vt
