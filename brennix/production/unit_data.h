// The unit data file (`--unit-data FILE`): a small block written into every display as one more
// item after the kit's items, its fields filled per unit from pools of numbers (serial number,
// MAC ...), constants, the unit's start date and the station's name, with a CRC-16 over them.
// This file reads the layout (refusing every mistake with its place in the file), builds one
// unit's block from its inputs, adds the block's item to a kit and builds that item's image the
// way a kit's Intel HEX file is built. Formats are fmt's syntax with named arguments only.
// Native only (the station and the command-line flasher). Stateless: any thread, any number of
// calls at once; a layout is read-only after it was parsed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "brennix/production/flash_kit.h"

// The download item's file name of the block (it has no file).
constexpr char kUnitDataItemName[] = "unit data";

// Largest block, in bytes: a few records of the Intel HEX path, a few blocks on the wire.
constexpr size_t kMaxUnitDataSize = 4096;

// One field of the block, as the file gives it.
struct CUnitDataField {
  std::string name;    // unique in the layout; the key of CUnitDataBlock::shown
  size_t at = 0;       // first byte, from the block's start
  std::string type;    // text u8 u16le u16be u32le u32be u64le u64be mac48 crc16 bytes
  size_t size = 0;     // bytes it takes (given for text; the type's width for the others)
  std::string pool;    // the pool its value comes from; empty for none
  std::string format;  // fmt syntax with named arguments; empty for none
  std::vector<uint8_t> bytes;          // bytes: the constant
  size_t overFrom = 0, overTo = 0;     // crc16: block bytes [overFrom, overTo)
};

struct CUnitDataLayout {
  std::string path;         // the file it was read from (LoadUnitData); empty from ParseUnitData
  uint32_t address = 0;     // the block's first address on the target
  size_t size = 0;          // 1 .. kMaxUnitDataSize bytes, inside one 64 KiB page
  uint8_t fill = 0xFF;      // every byte no field writes
  std::vector<CUnitDataField> fields;  // in file order, never overlapping

  // The pool names in field order, each once (a pool feeds one field).
  std::vector<std::string> Pools() const;
};

// Reads a unit data file's text into layout. False with why, which names the place of the
// first mistake ("fields[1] (mac): mac48 needs a pool"): not JSON, an unknown key or one named
// twice in an object, a missing or
// bad address, size or fill, a size of 0 or over kMaxUnitDataSize, a block crossing a 64 KiB
// boundary, an unknown type, a field outside the block or overlapping another, a type without
// what it needs (text: size and format; numbers: pool or format; mac48: pool; crc16: over
// inside the block and not over its own bytes; bytes: hex of the given size), a pool feeding
// two fields, two fields of one name, a format fmt refuses, one naming an unknown argument or
// taking one by position ({} or {0}), a text that is too long or not ASCII whatever the unit,
// a constant number that does not fit its type. Numbers may be JSON numbers or strings ("0x3F000",
// "32"). layout is only meaningful when true.
bool ParseUnitData(const std::string& json, CUnitDataLayout& layout, std::string& why);

// Reads the file at path as above, with layout.path = path. why starts "unit data file PATH: "
// (PATH printable), also when the file cannot be read.
bool LoadUnitData(const std::string& path, CUnitDataLayout& layout, std::string& why);

// What one unit's block is made from.
struct CUnitDataInputs {
  std::map<std::string, uint64_t> values;  // pool -> the unit's value from it
  std::string serial;    // the serial typed or scanned for the head; "" when none
  std::string started;   // the unit's start, ISO 8601 UTC as the records write it
  std::string station;   // the station's name
  int head = 0;
};

struct CUnitDataBlock {
  std::vector<uint8_t> bytes;               // layout.size bytes
  std::map<std::string, std::string> shown; // field name -> the text shown to people: text the
                                            // text, numbers decimal, mac48 "00:50:C2:10:00:2A",
                                            // crc16 "0x1234", bytes upper-case hex
};

// One unit's block: fill, then every field in file order but the crc16 fields, then those (so
// each covers the final bytes). A format's arguments: value (the field's pool value, only in a
// field with a pool), serial, yyyy yy mm dd (inputs.started's UTC date), station, head. False
// with why naming the field ("field serial: text \"...\" is 14 characters, over its 12") when a
// pool has no value in inputs, a text is not printable ASCII or too long, a number does not fit
// its type or a format's result is not a decimal number, a mac48 value exceeds 48 bits, or a
// format needs the start and started is not an ISO 8601 time, or a field does not fit the block
// (a layout not made by ParseUnitData); block is then meaningless.
bool BuildUnitData(const CUnitDataLayout& layout, const CUnitDataInputs& inputs,
                   CUnitDataBlock& block, std::string& why);

// Appends the block's item to a valid kit (LoadKit) as the last item: named kUnitDataItemName,
// Intel HEX, the flags a File= line of the kit gets in its mode, unitData set, its image that of
// a block of layout.fill bytes (so plans and byte counts are right before the first unit). The
// reset bit of the last sent item (flags and image header) moves to it. Refuses (false with why,
// kit unchanged) an invalid kit, a block crossing a 64 KiB boundary, a kit that holds a unit data
// item already, and a block overlapping a sent item's address ranges: the image's load ranges
// (what the run writes, as the plan shows them) and the range the file list reads from a HEX file
// for its conflict test. why names the file and both ranges.
bool AddUnitDataItem(CFlashKit& kit, const CUnitDataLayout& layout, std::string& why);

// The image of one unit's block for item (the kit's unit data item: its flags), built as a kit's
// Intel HEX file is: the text of an extended linear address record, data records of up to 16
// bytes and an end-of-file record through dlcore::BuildHexImage. False with why when block is not
// layout.size bytes or the image cannot be built.
bool UnitDataImage(const CUnitDataLayout& layout, const CKitItem& item,
                   const std::vector<uint8_t>& block, std::vector<uint8_t>& image,
                   std::string& why);

// Lines for `brennix plan --unit-data`, printable ASCII, no line ends: the block (file, address
// range end exclusive, size, fill), then one line per field (name, at, size, type and where its
// bytes come from: pool, format, over or hex).
std::vector<std::string> UnitDataPlanLines(const CUnitDataLayout& layout);
