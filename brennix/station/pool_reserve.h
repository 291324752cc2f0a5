// The station's values in memory: every free value of the pools its unit data uses, as the
// records' pool_reserve holds them (loaded at the start), less what the heads have claimed for
// units not begun yet. A head claims one value of every pool before it waits for a display; a
// run without a display, and a unit that did not pass, gives them back. Values the records
// writer has committed to the reserve (a local draw, a lease from the factory) come in by Add.
// Claimed values live in memory only until the unit's Begin writes them in_use, so a station
// that dies holds none of them: the file still has them free.
//
// Refill: after a claim leaves a pool at half the lease or below, the reserve asks its refill
// function for that pool (the owner draws from the file's ranges or wakes the factory link). A
// local draw is asked once until it is answered (Add, or RefillAnswered when it took nothing);
// a held head asks again (AskRefill) while it waits.
//
// Threads: every call from any thread (the heads claim and give, the writer's thread adds, the
// factory link's thread reads Free). The refill function is called outside the reserve's lock,
// on the thread that claimed or asked.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

class CPoolReserve {
 public:
  using Values = std::map<std::string, uint64_t>;  // pool -> value

  // pools: every pool the unit data uses (a claim takes one value of each). leaseSize: the
  // refill's size; a pool at leaseSize/2 free values or fewer asks for one.
  CPoolReserve(std::vector<std::string> pools, int64_t leaseSize);

  // Where a refill of a pool is asked. Set before the first claim.
  void SetRefill(std::function<void(const std::string& pool)> refill) {
    m_refill = std::move(refill);
  }
  // The free values of the records (FreeReserve), replacing what the reserve held; pools not
  // named stay empty.
  void Load(const std::map<std::string, std::vector<uint64_t>>& free);

  // The lowest free value of every pool, taken out of the reserve; none (and nothing taken)
  // when a pool has no free value, `empty` then names the first such pool. Asks the refill of
  // every pool left at half the lease or below.
  std::optional<Values> Claim(std::string* empty = nullptr);
  // Values claimed and not spent come back (pools the reserve does not use are ignored).
  void Give(const Values& values);
  // Values the writer committed to the reserve as free. Answers the pool's refill.
  void Add(const std::string& pool, const std::vector<uint64_t>& values);
  // A pool's refill is over without values (nothing left to draw, or it failed): it may be
  // asked again.
  void RefillAnswered(const std::string& pool);
  // Asks the refill of every pool at half the lease or below that has none outstanding (the
  // start; a held head, again while it waits).
  void AskRefill();
  // A pool's free values now (0 for a pool it does not use).
  int64_t Free(const std::string& pool) const;
  const std::vector<std::string>& Pools() const { return m_pools; }

  // Waits up to ms for a change that may let a claim through (values added or given back) or a
  // Wake. Returns at once when one came since `seen` (Generation before the failed claim).
  void Wait(uint64_t seen, int ms);
  uint64_t Generation() const;
  // Ends every Wait now (a head's stop or pause).
  void Wake();

 private:
  // Pools that want a refill now, marked outstanding; under m_lock.
  std::vector<std::string> TakeRefillsLocked();
  void Refill(const std::vector<std::string>& pools);

  const std::vector<std::string> m_pools;
  const int64_t m_leaseSize;
  std::function<void(const std::string&)> m_refill;

  mutable std::mutex m_lock;
  std::condition_variable m_changed;
  std::map<std::string, std::set<uint64_t>> m_free;
  std::set<std::string> m_refilling;  // a refill asked and not answered
  uint64_t m_generation = 0;
};
