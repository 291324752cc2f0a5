// The per-unit data of `brennix flash --unit-data FILE [--db FILE]`: the block's layout, and the
// records file whose pools the values come from. A port's run takes the lowest free value of
// every pool when its unit data item starts (values in use, without a unit: a flash keeps no unit
// records) and gives them back when the run ends: spent when it passed, free otherwise, for the
// next run of any port. A process that dies leaves its values in use; the next flash on the
// file frees them at its start (FreeOrphans). Pools on one records file are used by one process
// at a time, as a station's Open already asks.
//
// Threads: every port's thread calls Claim and Release; one at a time (the mutex), each its own
// transaction on the one connection.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "brennix/production/unit_data.h"
#include "brennix/records/unit_store.h"

class CFlashUnitData {
 public:
  // layout as LoadUnitData read it; store: the records, open, or nullptr for a layout without
  // pools; station: the name a format's {station} gives (the host's name).
  CFlashUnitData(CUnitDataLayout layout, CUnitStore* store, std::string station)
      : m_layout(std::move(layout)), m_store(store), m_station(std::move(station)) {}

  // Checks every pool of the layout is in the records (false with why naming the pool and the
  // field it feeds) and frees the values an earlier flash left in use (freed: how many).
  bool Prepare(int64_t& freed, std::string& why);

  // This run's block for `head` (1-based) and its image for the kit's unit data item: claims the
  // values (a local draw when a pool's reserve has none free), builds the block with the time
  // now. On false (a pool empty, a block that cannot be built) nothing stays claimed. values:
  // what the run holds until Release.
  bool Make(const CKitItem& item, int head, std::map<std::string, uint64_t>& values,
            CUnitDataBlock& block, std::vector<uint8_t>& image, std::string& why);

  // The run's values back: spent (passed) or free again. False with why (they then stay in use
  // until the next flash on the file starts).
  bool Release(const std::map<std::string, uint64_t>& values, bool spent, std::string& why);

  // What a result line shows of a block: "serial=KVT000042 mac=00:50:C2:10:00:2A" (the fields
  // a pool feeds, in the layout's order; every field when none does).
  std::string Shown(const CUnitDataBlock& block) const;

  const CUnitDataLayout& Layout() const { return m_layout; }

 private:
  bool Claim(std::map<std::string, uint64_t>& values, std::string& why);

  const CUnitDataLayout m_layout;
  CUnitStore* const m_store;
  const std::string m_station;
  std::mutex m_mutex;  // the store's connection: one claim or release at a time
};
