// The blocks the asynchronous clients read body pieces into and hand on
// whole to their applications, which give them back with Free.
//
// - A block is mapped pages of its own, never the allocator's: the pieces
//   are taken on pool threads and given back on the application's, which
//   would spread them over the allocator's per-thread arenas, and what an
//   arena once held stays resident in the process that loads the library.
// - The blocks out, of every client at once, stay within budget_ bytes. A
//   client holding fewer than kPiecesAlwaysGranted may always take one more,
//   so no client waits for ever on the blocks of the others.
// - Given-back blocks are kept for the next piece while some client is open
//   or some block out; once neither, they are unmapped and the allocator is
//   asked to hand its free memory back.
// Any thread; one mutex guards the pool, and no callback runs under it.
#ifndef KEL_STREAMING_DETAIL_PIECE_POOL_H
#define KEL_STREAMING_DETAIL_PIECE_POOL_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kel_upnp {
namespace streaming {
namespace detail {

// Bytes of body pieces in flight over every download at once.
constexpr std::uint64_t kPieceBudget = 16u << 20;
// Blocks one client may hold whatever the others hold.
constexpr unsigned kPiecesAlwaysGranted = 2;

// `size` bytes of fresh mapped pages, or NULL; and their end.
char* MapBlock(std::size_t size);
void UnmapBlock(char* block, std::size_t size);

class PiecePool {
 public:
  // One client's share; its resume runs when a block may be had again.
  struct Account {
    unsigned held = 0;
    bool open = true;
    std::function<void()> resume;
  };

  static PiecePool& Instance();

  std::shared_ptr<Account> Open();
  // The client is gone: its resume never runs again, and its blocks still
  // out come back through GiveBack as usual.
  void Close(const std::shared_ptr<Account>& account);

  // A block of `size` bytes for `account`. NULL with `waiting` true when the
  // budget is spent: `resume` then runs once, on the thread that gives back
  // a block, as soon as one may be had (it should only post). An empty
  // `resume` never waits. NULL with `waiting` false when no memory is left.
  char* Take(const std::shared_ptr<Account>& account, std::size_t size,
             std::function<void()> resume, bool& waiting);
  // True when `block` is one of the pool's, which takes it back.
  bool GiveBack(void* block);

  // What the tests look at: clients waiting for a block, bytes out and kept.
  std::size_t WaitingCount();
  std::uint64_t OutBytes();
  std::uint64_t SpareBytes();

  // The bound the tests lower.
  static std::atomic<std::uint64_t> budget_;

 private:
  struct Out {
    std::size_t size;
    std::shared_ptr<Account> account;
  };
  PiecePool() = default;
  // With mutex_ held: true, and the spare blocks to unmap, when nothing is
  // open or out any more.
  bool CollectIdle(std::vector<std::pair<char*, std::size_t>>& unmap);
  // Without it: unmaps, and after the last download trims the allocator.
  static void Release(const std::vector<std::pair<char*, std::size_t>>& unmap, bool idle);

  std::mutex mutex_;  // guards everything below
  std::unordered_map<void*, Out> out_;
  std::vector<std::pair<char*, std::size_t>> spare_;
  std::deque<std::shared_ptr<Account>> waiting_;
  std::uint64_t out_bytes_ = 0;
  std::uint64_t spare_bytes_ = 0;
  unsigned open_ = 0;
};

}  // namespace detail
}  // namespace streaming
}  // namespace kel_upnp

#endif
