// Download images: the one block of bytes the target's loader receives for a firmware file,
// and the two readers that build it (Intel HEX files and hex-text files).
//
// Image layout, every multi-byte field little-endian:
//   header   5 bytes   flags, start IP (16 bit), start CS (16 bit)
//   segment  8 bytes   offset (16 bit), segment (16 bit), length (32 bit), then `length` data bytes
//   ...                one segment record per unbroken run of addresses, in file order
//   end      8 bytes   00h: a segment record with offset, segment and length 0
//
// The segment field holds whatever base was in force when the run began: a paragraph number
// after an extended segment address record, the upper 16 bits of a 32-bit address after an
// extended linear address record. The image itself cannot tell the two apart, so a file that
// places data through a non-zero linear base gets DLF_LINEAR (40h) in the header's flags byte;
// a file whose linear bases are all 0 gets the header exactly as the item's flags give it.
//
// Platform-free and stateless: every function may run on any thread; nothing here keeps state
// between calls. The download job (Win32) calls these from its members of the same names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "brennix/download/download_item.h"

namespace dlcore {

// Sizes of the fixed parts of an image, in bytes.
constexpr size_t kImageHeaderSize = 5;
constexpr size_t kSegmentRecordSize = 8;
constexpr size_t kEndRecordSize = 8;

// Largest file BuildImage accepts, in bytes. An image never exceeds its file's size plus a few
// bytes, and the job keeps the image size in an int, so this bound keeps every size in range
// on 32-bit Windows as well. A larger file is error 3.
constexpr uint64_t kMaxFileSize = 0x7FFFFF00u;

// Intel HEX record types the reader acts on; all other types are ignored.
enum : uint8_t {
  HEX_DATA = 0x00,
  HEX_END_OF_FILE = 0x01,
  HEX_EXT_SEGMENT = 0x02,
  HEX_START_SEGMENT = 0x03,
  HEX_EXT_LINEAR = 0x04,
};

// Reads the whole file item.fileName in one read (binary, no text translation) and builds its
// image with BuildTextImage when item.kind is DLK_HEX_TEXT, with BuildHexImage otherwise.
// Returns 0 with the image in `image` (its size is image.size()), or an error code with
// `image` emptied:
//   DJE_FILE_NOT_FOUND (2)  the file cannot be opened;
//   DJE_FILE_READ (3)       fewer bytes than its length could be read, its length cannot be
//                           determined or exceeds kMaxFileSize, or memory ran out;
//   DJE_PARSE (4)           from BuildHexImage.
// The item is only read, never changed. Relative names resolve against the current folder.
int BuildImage(const CDownloadItem& item, std::vector<uint8_t>& image);

// The same, reading the file at path instead of item.fileName: for a reader that has found the
// item's file itself (where the disk spells the name differently from the description).
int BuildImage(const CDownloadItem& item, const std::string& path, std::vector<uint8_t>& image);

// Builds the image of an Intel HEX file from its bytes (data may be null when count is 0).
// Returns 0 with the image in `image`; DJE_PARSE (4) when a line before the end-of-file
// record is not a valid record or a type 02, 03 or 04 record does not carry the data bytes
// it must; DJE_FILE_READ (3) when memory runs out. On any error `image` is emptied.
int BuildHexImage(const CDownloadItem& item, const uint8_t* data, size_t count,
                  std::vector<uint8_t>& image);

// Builds the image of a hex-text file from its bytes: one segment at offset 0, segment 0,
// holding every byte NextTextByte finds. Returns 0, or DJE_FILE_READ (3) with `image` emptied
// when memory runs out; the text itself cannot make it fail.
int BuildTextImage(const CDownloadItem& item, const uint8_t* data, size_t count,
                   std::vector<uint8_t>& image);

// Takes the line at `cursor` (at most `remaining` bytes) and decodes it as one Intel HEX
// record. The line ends at the first byte <= 0Dh or >= 80h, or at the end of the data; one
// LF directly after that byte belongs to the line end. Whatever the outcome, `cursor` and
// `remaining` move past the line and its line end (so a caller stops exactly at the data's
// end). Returns true for a valid record: ':' first, long enough for its count, upper-case hex
// digits only, checksum right; then `address`, `type`, `count` and the first `count` bytes of
// `data` (room for 255 bytes) are set. On false `data` may have been written. With remaining 0
// it consumes nothing and returns false.
bool ParseHexRecord(const uint8_t*& cursor, size_t& remaining, uint16_t& address, uint8_t& type,
                    uint8_t* data, uint8_t& count);

// Two characters '0'-'9' or 'A'-'F' (upper case only) to one byte, the first the high nibble.
// Reads exactly two characters. Returns false, leaving `value` unchanged, on any other character.
bool ParseHexByte(const char* text, uint8_t& value);

// Four such characters to a 16-bit value, the first pair the high byte. Reads exactly four
// characters. Returns false, leaving `value` unchanged, on any other character.
bool ParseHexWord(const char* text, uint16_t& value);

// The next byte of a hex-text file: skips every character that is not a hex digit (either
// case), reads one digit and, if the very next character is a digit too, a second one.
// Returns the byte (one digit: its value; two: first * 16 + second) and leaves `cursor` after
// the digits read, or -1 with cursor == end when no digit is left.
int NextTextByte(const uint8_t*& cursor, const uint8_t* end);

// 0-9 for '0'-'9', 10-15 for 'A'-'F' and 'a'-'f', -1 for anything else.
int HexDigitValue(int c);

}  // namespace dlcore
