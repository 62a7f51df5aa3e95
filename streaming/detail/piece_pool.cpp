#include "streaming/detail/piece_pool.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kel_upnp {
namespace streaming {
namespace detail {

std::atomic<std::uint64_t> PiecePool::budget_{kPieceBudget};

namespace {

std::uintptr_t PageMask() {
  static const std::uintptr_t mask = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE)) - 1;
  return mask;
}

}  // namespace

char* MapBlock(std::size_t size) {
  void* block = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return block == MAP_FAILED ? nullptr : static_cast<char*>(block);
}

void UnmapBlock(char* block, std::size_t size) {
  if (block != nullptr) ::munmap(block, size);
}

PiecePool& PiecePool::Instance() {
  // Never destroyed: blocks may come back from threads that outlive statics.
  static PiecePool* pool = new PiecePool();
  return *pool;
}

std::shared_ptr<PiecePool::Account> PiecePool::Open() {
  std::shared_ptr<Account> account = std::make_shared<Account>();
  std::lock_guard<std::mutex> lock(mutex_);
  ++open_;
  return account;
}

void PiecePool::Close(const std::shared_ptr<Account>& account) {
  if (!account) return;
  std::vector<std::pair<char*, std::size_t>> unmap;
  std::function<void()> dropped;
  bool idle = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!account->open) return;
    account->open = false;
    dropped.swap(account->resume);
    waiting_.erase(std::remove(waiting_.begin(), waiting_.end(), account), waiting_.end());
    --open_;
    idle = CollectIdle(unmap);
  }
  Release(unmap, idle);
}

char* PiecePool::Take(const std::shared_ptr<Account>& account, std::size_t size,
                      std::function<void()> resume, bool& waiting) {
  waiting = false;
  char* block = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (resume && account->held >= kPiecesAlwaysGranted &&
        out_bytes_ + size > budget_.load()) {
      account->resume = std::move(resume);
      if (std::find(waiting_.begin(), waiting_.end(), account) == waiting_.end()) {
        waiting_.push_back(account);
      }
      waiting = true;
      return nullptr;
    }
    // The block given back last is the one most likely still in the cache.
    for (auto it = spare_.rbegin(); it != spare_.rend(); ++it) {
      if (it->second == size) {
        block = it->first;
        spare_.erase(std::next(it).base());
        spare_bytes_ -= size;
        break;
      }
    }
    // Counted before it is mapped, so that no other taker overshoots.
    ++account->held;
    out_bytes_ += size;
  }
  if (block == nullptr) block = MapBlock(size);
  std::lock_guard<std::mutex> lock(mutex_);
  if (block == nullptr) {
    --account->held;
    out_bytes_ -= size;
    return nullptr;
  }
  try {
    out_.emplace(block, Out{size, account});
  } catch (const std::bad_alloc&) {
    --account->held;
    out_bytes_ -= size;
    UnmapBlock(block, size);
    return nullptr;
  }
  return block;
}

bool PiecePool::GiveBack(void* block) {
  // Blocks are page-aligned; almost nothing else the clients hand out is.
  if (block == nullptr || (reinterpret_cast<std::uintptr_t>(block) & PageMask()) != 0) {
    return false;
  }
  std::vector<std::pair<char*, std::size_t>> unmap;
  std::vector<std::function<void()>> resumes;
  bool idle = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = out_.find(block);
    if (found == out_.end()) return false;
    const std::size_t size = found->second.size;
    std::shared_ptr<Account> owner = std::move(found->second.account);
    out_.erase(found);
    --owner->held;
    out_bytes_ -= size;
    char* const bytes = static_cast<char*>(block);
    bool kept = false;
    // Kept for the next piece rather than mapped afresh: what the downloads
    // hold stays at the peak of the blocks out.
    if (spare_bytes_ + size <= budget_.load()) {
      try {
        spare_.emplace_back(bytes, size);
        spare_bytes_ += size;
        kept = true;
      } catch (const std::bad_alloc&) {
      }
    }
    if (!kept) unmap.emplace_back(bytes, size);
    // The first in line may take this block; the owner, now under its
    // always-granted count, may take one whatever the budget.
    auto wake = [&](const std::shared_ptr<Account>& account) {
      if (!account->resume) return;
      resumes.emplace_back(std::move(account->resume));
      account->resume = nullptr;
      waiting_.erase(std::remove(waiting_.begin(), waiting_.end(), account), waiting_.end());
    };
    if (!waiting_.empty()) wake(std::shared_ptr<Account>(waiting_.front()));
    wake(owner);
    idle = CollectIdle(unmap);
  }
  Release(unmap, idle);
  for (std::function<void()>& resume : resumes) resume();
  return true;
}

std::size_t PiecePool::WaitingCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiting_.size();
}

std::uint64_t PiecePool::OutBytes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return out_bytes_;
}

std::uint64_t PiecePool::SpareBytes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return spare_bytes_;
}

bool PiecePool::CollectIdle(std::vector<std::pair<char*, std::size_t>>& unmap) {
  if (open_ != 0 || out_bytes_ != 0) return false;
  unmap.insert(unmap.end(), spare_.begin(), spare_.end());
  spare_.clear();
  spare_bytes_ = 0;
  return true;
}

void PiecePool::Release(const std::vector<std::pair<char*, std::size_t>>& unmap, bool idle) {
  for (const auto& block : unmap) UnmapBlock(block.first, block.second);
#if defined(__GLIBC__)
  // What the downloads' heads, records and threads left in the allocator's
  // arenas is free now; without this it stays resident in the host process.
  if (idle) ::malloc_trim(0);
#else
  (void)idle;
#endif
}

}  // namespace detail
}  // namespace streaming
}  // namespace kel_upnp
