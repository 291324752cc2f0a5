/*
 * Carries out the value handling of CFlashUnitData on the records file. Prepare checks that every
 * pool of the layout exists and frees values left in use. Claim and Release move a run's values
 * into and out of use, each inside one BEGIN IMMEDIATE transaction. Make claims the values, builds
 * the block and its image, and gives the values back when the build fails. Every database step
 * runs under m_mutex because all ports share one connection, and a failing step inside a
 * transaction goes through RollBack, so a half-done claim or release is never committed.
 */
#include "brennix/cli/flash_unit_data.h"

#include "brennix/cli/cli_text.h"
#include "brennix/production/iso_time.h"
#include "brennix/records/pool_store.h"

namespace {

// Ends the open transaction after a failure; the failure's why stays the caller's.
bool RollBack(CSqliteDb& db) {
  // The ROLLBACK's own error is dropped: the first failure's why is the one the caller reports.
  std::string ignored;
  db.Exec("ROLLBACK", ignored);
  return false;
}

}  // namespace

bool CFlashUnitData::Prepare(int64_t& freed, std::string& why) {
  freed = 0;
  // Without a store there are no pools to check or free, so freed stays 0 and nothing touches the
  // database.
  if (!m_store) return true;
  std::lock_guard<std::mutex> lock(m_mutex);
  CSqliteDb& db = m_store->Db();
  for (size_t i = 0; i < m_layout.fields.size(); ++i) {
    const CUnitDataField& field = m_layout.fields[i];
    if (field.pool.empty()) continue;
    bool exists = false;
    if (!PoolExists(db, field.pool, exists, why)) return false;
    if (!exists) {
      why = "unit data file " + Printable(m_layout.path) + ": fields[" + std::to_string(i) +
            "] (" + Printable(field.name) + "): the records have no pool " +
            Printable(field.pool) + "; add a range with brennix pool add";
      return false;
    }
  }
  // None runs now on this file (HoldPools): values in use without a unit are a dead flash's.
  return FreeUnowned(db, freed, why);
}

bool CFlashUnitData::Claim(std::map<std::string, uint64_t>& values, std::string& why) {
  values.clear();
  const std::vector<std::string> pools = m_layout.Pools();
  // A layout without pools claims nothing and never touches m_store, which may then be null.
  if (pools.empty()) return true;
  std::lock_guard<std::mutex> lock(m_mutex);
  CSqliteDb& db = m_store->Db();
  // One transaction for every pool: a unit takes all its values or none.
  if (!db.Exec("BEGIN IMMEDIATE", why)) return false;
  for (const std::string& pool : pools) {
    bool found = false;
    uint64_t value = 0;
    if (!TakeUnowned(db, pool, found, value, why)) return RollBack(db);
    // The reserve had no free value, so one more is drawn locally and the take is tried again; a
    // second miss means the pool is used up.
    if (!found) {
      std::vector<uint64_t> taken;
      if (!DrawLocal(db, pool, 1, taken, why)) return RollBack(db);
      if (!TakeUnowned(db, pool, found, value, why)) return RollBack(db);
      if (!found) {
        why = "pool " + pool + " has no values left; add a range with brennix pool add";
        return RollBack(db);
      }
    }
    values[pool] = value;
  }
  // A failed COMMIT leaves nothing claimed, so values is emptied before the rollback and the
  // caller holds no values.
  if (!db.Exec("COMMIT", why)) {
    values.clear();
    return RollBack(db);
  }
  return true;
}

bool CFlashUnitData::Release(const std::map<std::string, uint64_t>& values, bool spent,
                             std::string& why) {
  if (values.empty()) return true;
  std::lock_guard<std::mutex> lock(m_mutex);
  CSqliteDb& db = m_store->Db();
  if (!db.Exec("BEGIN IMMEDIATE", why)) return false;
  // Every value goes back in the same transaction, so either all of a run's values change state or
  // none does.
  for (const auto& [pool, value] : values) {
    if (!ReleaseUnowned(db, pool, value, spent, why)) return RollBack(db);
  }
  if (!db.Exec("COMMIT", why)) return RollBack(db);
  return true;
}

bool CFlashUnitData::Make(const CKitItem& item, int head, std::map<std::string, uint64_t>& values,
                          CUnitDataBlock& block, std::vector<uint8_t>& image, std::string& why) {
  if (!Claim(values, why)) return false;
  CUnitDataInputs inputs;
  inputs.values = values;
  inputs.started = UtcNowText();
  inputs.station = m_station;
  inputs.head = head;
  if (BuildUnitData(m_layout, inputs, block, why) &&
      UnitDataImage(m_layout, item, block.bytes, image, why)) {
    return true;
  }
  // The build failed, so the values just claimed go back as free (spent false) and values is
  // emptied. A failing release is ignored, and its values stay in use until the next Prepare frees
  // them.
  std::string ignored;
  Release(values, false, ignored);
  values.clear();
  return false;
}

std::string CFlashUnitData::Shown(const CUnitDataBlock& block) const {
  bool anyPool = false;
  // When any field draws from a pool, only pooled fields are shown; e.g. serial from a pool and
  // date from none show just serial=...; with no pooled field, every field is shown.
  for (const CUnitDataField& field : m_layout.fields) anyPool = anyPool || !field.pool.empty();
  std::string text;
  for (const CUnitDataField& field : m_layout.fields) {
    if (anyPool && field.pool.empty()) continue;
    const auto shown = block.shown.find(field.name);
    // A field the block has no shown text for is left out.
    if (shown == block.shown.end()) continue;
    text += (text.empty() ? "" : " ") + Printable(field.name + "=" + shown->second);
  }
  return text;
}
