// Key-value half of the store: reads with Consul's index rules, writes with
// cas/acquire/release, deletes with tombstones.
#include <algorithm>

#include "store.h"

namespace devreg {
namespace {

bool sameContent(const KvEntry& a, const KvEntry& b) {
  return a.value == b.value && a.flags == b.flags && a.session == b.session &&
         a.lockIndex == b.lockIndex;
}

}  // namespace

// A present key reports its own modifyIndex, so writes to other keys do not move the index a
// client blocks on. A missing key has none and falls back to kvIndexFloor().
KvRead Store::get(const std::string& key) const {
  Lock lock(mu_);
  KvRead read;
  auto it = kv_.find(key);
  if (it == kv_.end()) {
    read.index = kvIndexFloor();
  } else {
    read.entries.push_back(it->second);
    read.index = it->second.modifyIndex;
  }
  return read;
}

KvRead Store::list(const std::string& prefix) const {
  Lock lock(mu_);
  KvRead read;
  uint64_t latest = 0;
  for (auto it = kv_.lower_bound(prefix); it != kv_.end() && it->first.starts_with(prefix); ++it) {
    read.entries.push_back(it->second);
    latest = std::max(latest, it->second.modifyIndex);
  }
  // Deletions must count, or the index could go backwards: with a/1 at 5 and a/2 at 9, deleting
  // a/2 at index 12 would leave 5 as the highest live index, but its tombstone makes it 12.
  for (auto it = tombstones_.lower_bound(prefix);
       it != tombstones_.end() && it->first.starts_with(prefix); ++it) {
    latest = std::max(latest, it->second);
  }
  read.index = prefix.empty() || latest == 0 ? kvIndexFloor() : latest;
  return read;
}

// Expired delays are dropped here, on lookup, so this changes lockDelays_ and the caller must hold
// mu_, as put does. A delay ending exactly at now is already over.
bool Store::lockDelayed(const std::string& key, TimePoint now) {
  auto it = lockDelays_.find(key);
  if (it == lockDelays_.end()) return false;
  if (it->second > now) return true;
  lockDelays_.erase(it);
  return false;
}

Outcome<bool> Store::put(const KvWrite& write) {
  std::vector<WatchFire> woken;
  {
    Lock lock(mu_);
    if (write.op == KvOp::Acquire) {
      // Lock-delay wins over everything else, even an unknown session.
      if (lockDelayed(write.key, clock_.now())) return false;
      if (!sessions_.contains(write.session)) {
        return ApiError{500, "invalid session \"" + write.session + "\""};
      }
    }
    auto it = kv_.find(write.key);
    const KvEntry* existing = it == kv_.end() ? nullptr : &it->second;
    switch (write.op) {
      case KvOp::Set:
        break;
      case KvOp::Cas:
        // A cas of 0 means "create only" and fails if the key exists; any other value must equal
        // the current modifyIndex.
        if (write.cas == 0 ? existing != nullptr
                           : (existing == nullptr || existing->modifyIndex != write.cas)) {
          return false;
        }
        break;
      case KvOp::Acquire:
        if (existing && !existing->session.empty() && existing->session != write.session) {
          return false;
        }
        break;
      case KvOp::Release:
        if (!existing || existing->session != write.session) return false;
        break;
    }
    KvEntry next;
    if (existing) {
      // Starting from a copy keeps createIndex, lockIndex and the holding session, so a plain Set
      // on a locked key does not release it.
      next = *existing;
    } else {
      next.key = write.key;
    }
    next.value = write.value;
    next.flags = write.flags;
    // lockIndex counts changes of holder: acquiring again with the same session leaves it alone.
    if (write.op == KvOp::Acquire && next.session != write.session) {
      next.session = write.session;
      ++next.lockIndex;
    } else if (write.op == KvOp::Release) {
      next.session.clear();
    }
    // A write that changes nothing keeps the index and wakes no reader.
    if (existing && sameContent(*existing, next)) return true;
    const uint64_t idx = nextIndex();
    if (!existing) next.createIndex = idx;
    next.modifyIndex = idx;
    kv_[write.key] = std::move(next);
    kvTableIndex_ = idx;
    // Watches are collected under the lock but fired after its scope ends, because a read that is
    // evaluated again takes mu_ itself in get or list.
    woken = takeWoken(Changes{{write.key}, false});
  }
  fire(woken, false);
  return true;
}

bool Store::remove(const std::string& key, std::optional<uint64_t> cas) {
  std::vector<WatchFire> woken;
  {
    Lock lock(mu_);
    auto it = kv_.find(key);
    if (it == kv_.end()) return true;
    // A cas of 0 never deletes an existing key, unlike in put, where it allows creation.
    if (cas && (*cas == 0 || it->second.modifyIndex != *cas)) return false;
    const uint64_t idx = nextIndex();
    kv_.erase(it);
    tombstones_[key] = idx;
    kvTableIndex_ = idx;
    woken = takeWoken(Changes{{key}, false});
  }
  fire(woken, false);
  return true;
}

void Store::removeTree(const std::string& prefix) {
  std::vector<WatchFire> woken;
  {
    Lock lock(mu_);
    Changes changes;
    auto it = kv_.lower_bound(prefix);
    while (it != kv_.end() && it->first.starts_with(prefix)) {
      changes.keys.push_back(it->first);
      it = kv_.erase(it);
    }
    if (changes.keys.empty()) return;
    // The whole subtree shares one index and one tombstone. When nothing matched, the return above
    // leaves the index untouched. An empty prefix needs no tombstone, since list("") reports
    // kvIndexFloor() anyway.
    const uint64_t idx = nextIndex();
    if (!prefix.empty()) tombstones_[prefix] = idx;
    kvTableIndex_ = idx;
    woken = takeWoken(changes);
  }
  fire(woken, false);
}

}  // namespace devreg
