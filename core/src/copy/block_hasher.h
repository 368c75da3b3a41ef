#pragma once
// The copy's blocks and the helper thread that hashes them, so that SHA-256
// runs while the copy reads and writes the next block (and, in the read
// back, while the next block comes from the device). A fixed number of
// blocks exists: whoever needs one more than are free waits until the
// helper has hashed one, so the memory in flight stays bounded.
//
// Threads: one BlockHasher belongs to one call of the copy. Only the
// caller's thread calls its methods; the helper thread only feeds queued
// blocks to their digests, in the order they were handed over, and touches
// nothing else (no file, no event, no manifest). The helper is started by
// the constructor and stopped and joined by the destructor, whichever way
// the call ends (success, failure, cancel, exception); blocks still queued
// then are dropped unhashed. When the system cannot start the thread, or
// the helper ends abnormally (its catch-all; neither the digest nor the
// lock is expected to throw), the hashing is done on the caller's thread
// instead: slower, with the same result. No exception leaves the helper.

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "base/sha256.h"

namespace vm::copy {

class BlockHasher {
 private:
  struct Block {
    std::vector<std::byte> buffer;
    std::size_t size = 0;
  };

 public:
  // One block taken from the hasher, owned by the caller until it is handed
  // to hash() or dropped (dropping gives it back unhashed).
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    ~Lease();

    // The whole buffer, to read into.
    std::span<std::byte> space() const { return block_->buffer; }
    // Marks the first `size` bytes of the buffer as the block's content.
    void set_size(std::size_t size) const { block_->size = size; }
    std::span<const std::byte> bytes() const { return {block_->buffer.data(), block_->size}; }

   private:
    friend class BlockHasher;
    Lease(BlockHasher* owner, Block* block) : owner_(owner), block_(block) {}
    BlockHasher* owner_ = nullptr;
    Block* block_ = nullptr;
  };

  // Makes `blocks` zero-filled blocks of `block_bytes` each and, when
  // `helper` is true, starts the helper thread (a thread that cannot be
  // started leaves the hashing to the caller's thread).
  BlockHasher(std::size_t blocks, std::size_t block_bytes, bool helper = true);
  // Stops the helper and joins it. Every Lease and HashedDigest made from
  // this hasher must be gone by then.
  ~BlockHasher();
  BlockHasher(const BlockHasher&) = delete;
  BlockHasher& operator=(const BlockHasher&) = delete;

  // True while a helper thread does the hashing.
  bool has_helper() const;

  // A free block; waits while every block is queued for hashing. The caller
  // never holds every block itself at once (it would wait for ever; the
  // call ends the process instead).
  Lease take();
  // Hands the block over: its content is fed to `digest` after every block
  // handed over before it, then the block is free again. `digest` must
  // outlive that (HashedDigest waits for it).
  void hash(Lease block, Sha256& digest);
  // Waits until every block handed over has been fed to its digest.
  void drain();

 private:
  struct Job {
    Block* block;
    Sha256* digest;
  };

  void give_back(Block* block);
  void helper_main();
  bool helper_running() const { return helper_.joinable() && !helper_ended_; }
  // With the lock held and no helper running: feeds every queued block on
  // this thread.
  void hash_queue_here(std::unique_lock<std::mutex>& lock);
  void pop_job(const Job& job);

  std::vector<Block> blocks_;
  mutable std::mutex mutex_;
  // The helper waits on work_ready_; the caller on done_ (a block freed or
  // the queue emptied).
  std::condition_variable work_ready_;
  std::condition_variable done_;
  std::vector<Block*> free_;
  // Jobs in hand-over order: a ring of blocks_.size() slots.
  std::vector<Job> queue_;
  std::size_t head_ = 0;
  std::size_t queued_ = 0;
  bool stopping_ = false;
  bool helper_ended_ = false;
  std::thread helper_;
};

// One SHA-256 fed through a BlockHasher. Dropping it, or finishing it,
// waits until none of its blocks is still queued, so the helper never feeds
// a digest that is gone.
class HashedDigest {
 public:
  explicit HashedDigest(BlockHasher& hasher) : hasher_(hasher) {}
  ~HashedDigest() { hasher_.drain(); }
  HashedDigest(const HashedDigest&) = delete;
  HashedDigest& operator=(const HashedDigest&) = delete;

  // Hands the block over to be fed to this digest.
  void feed(BlockHasher::Lease block) { hasher_.hash(std::move(block), digest_); }
  // The digest of every block fed, once the helper has fed them all.
  Sha256Digest finish() {
    hasher_.drain();
    return digest_.finish();
  }

 private:
  BlockHasher& hasher_;
  Sha256 digest_;
};

}  // namespace vm::copy
