/*
 * Keeps each pool's free values in a sorted set under one mutex, so a claim takes the lowest value
 * of every pool together or nothing at all. Load, Give, Add and Wake bump a generation counter and
 * notify the condition variable, and Wait sleeps until that counter differs from the one a caller
 * read before its failed claim. Refill requests are gathered under the lock, with m_refilling
 * marking a pool outstanding, and the refill function runs only after the lock is released.
 */
#include "brennix/station/pool_reserve.h"

#include <chrono>
#include <utility>

CPoolReserve::CPoolReserve(std::vector<std::string> pools, int64_t leaseSize)
    : m_pools(std::move(pools)), m_leaseSize(leaseSize) {
  // Creates an empty set for every pool, so later lookups always find it; Load, Give and Add only
  // fill pools already present here.
  for (const std::string& pool : m_pools) m_free[pool];
}

void CPoolReserve::Load(const std::map<std::string, std::vector<uint64_t>>& free) {
  std::lock_guard<std::mutex> guard(m_lock);
  for (auto& [pool, values] : m_free) {
    values.clear();
    const auto found = free.find(pool);
    if (found != free.end()) values.insert(found->second.begin(), found->second.end());
  }
  ++m_generation;
  m_changed.notify_all();
}

std::optional<CPoolReserve::Values> CPoolReserve::Claim(std::string* empty) {
  std::optional<Values> claimed;
  std::vector<std::string> refills;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    bool all = true;
    // Checks every pool before taking anything, so a failed claim leaves all sets untouched.
    for (const std::string& pool : m_pools) {
      if (m_free[pool].empty()) {
        if (empty) *empty = pool;
        all = false;
        break;
      }
    }
    if (all) {
      claimed.emplace();
      for (const std::string& pool : m_pools) {
        std::set<uint64_t>& values = m_free[pool];
        (*claimed)[pool] = *values.begin();
        values.erase(values.begin());
      }
    }
    // Runs whether the claim succeeded or not, so an empty pool is also asked for values.
    refills = TakeRefillsLocked();
  }
  Refill(refills);
  return claimed;
}

void CPoolReserve::Give(const Values& values) {
  std::lock_guard<std::mutex> guard(m_lock);
  for (const auto& [pool, value] : values) {
    const auto found = m_free.find(pool);
    if (found != m_free.end()) found->second.insert(value);
  }
  ++m_generation;
  m_changed.notify_all();
}

void CPoolReserve::Add(const std::string& pool, const std::vector<uint64_t>& values) {
  std::lock_guard<std::mutex> guard(m_lock);
  const auto found = m_free.find(pool);
  if (found == m_free.end()) return;
  found->second.insert(values.begin(), values.end());
  // Clears the outstanding mark so a later claim may ask this pool again.
  m_refilling.erase(pool);
  ++m_generation;
  m_changed.notify_all();
}

void CPoolReserve::RefillAnswered(const std::string& pool) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_refilling.erase(pool);
}

void CPoolReserve::AskRefill() {
  std::vector<std::string> refills;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    refills = TakeRefillsLocked();
  }
  Refill(refills);
}

int64_t CPoolReserve::Free(const std::string& pool) const {
  std::lock_guard<std::mutex> guard(m_lock);
  const auto found = m_free.find(pool);
  return found == m_free.end() ? 0 : static_cast<int64_t>(found->second.size());
}

void CPoolReserve::Wait(uint64_t seen, int ms) {
  std::unique_lock<std::mutex> lock(m_lock);
  // The predicate absorbs spurious wakeups and returns at once when the generation already moved
  // since `seen`.
  m_changed.wait_for(lock, std::chrono::milliseconds(ms),
                     [this, seen] { return m_generation != seen; });
}

uint64_t CPoolReserve::Generation() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_generation;
}

void CPoolReserve::Wake() {
  std::lock_guard<std::mutex> guard(m_lock);
  ++m_generation;
  m_changed.notify_all();
}

std::vector<std::string> CPoolReserve::TakeRefillsLocked() {
  std::vector<std::string> refills;
  // With no refill function set, no pool is marked outstanding.
  if (!m_refill) return refills;
  for (const std::string& pool : m_pools) {
    const int64_t free = static_cast<int64_t>(m_free[pool].size());
    // With leaseSize 100, 50 free asks and 51 does not; an odd 101 also halves to 50. The insert
    // fails for a pool already outstanding, so it is asked only once.
    if (free <= m_leaseSize / 2 && m_refilling.insert(pool).second) refills.push_back(pool);
  }
  return refills;
}

void CPoolReserve::Refill(const std::vector<std::string>& pools) {
  for (const std::string& pool : pools) m_refill(pool);
}
