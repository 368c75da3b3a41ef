#include "copy/block_hasher.h"

#include <cstdlib>
#include <system_error>

namespace vm::copy {

BlockHasher::Lease::Lease(Lease&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), block_(std::exchange(other.block_, nullptr)) {}

BlockHasher::Lease& BlockHasher::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    if (block_ != nullptr) owner_->give_back(block_);
    owner_ = std::exchange(other.owner_, nullptr);
    block_ = std::exchange(other.block_, nullptr);
  }
  return *this;
}

BlockHasher::Lease::~Lease() {
  if (block_ != nullptr) owner_->give_back(block_);
}

BlockHasher::BlockHasher(std::size_t blocks, std::size_t block_bytes, bool helper)
    : blocks_(blocks), queue_(blocks) {
  free_.reserve(blocks);
  for (Block& block : blocks_) {
    block.buffer.resize(block_bytes);
    free_.push_back(&block);
  }
  if (!helper) return;
  try {
    helper_ = std::thread([this] { helper_main(); });
  } catch (const std::system_error&) {
    // No thread to be had (a process or memory limit): the caller's thread
    // hashes each block as it is handed over.
  }
}

BlockHasher::~BlockHasher() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  if (helper_.joinable()) helper_.join();
}

bool BlockHasher::has_helper() const {
  std::lock_guard lock(mutex_);
  return helper_running();
}

BlockHasher::Lease BlockHasher::take() {
  std::unique_lock lock(mutex_);
  done_.wait(lock, [this] { return !free_.empty() || !helper_running(); });
  if (free_.empty()) hash_queue_here(lock);
  // Every block is then held by the caller: a fault of the copy loop, which
  // would otherwise wait for ever.
  if (free_.empty()) std::abort();
  Block* block = free_.back();
  free_.pop_back();
  block->size = 0;
  return Lease(this, block);
}

void BlockHasher::hash(Lease lease, Sha256& digest) {
  Block* block = std::exchange(lease.block_, nullptr);
  std::unique_lock lock(mutex_);
  if (!helper_running()) {
    // In hand-over order: whatever a helper that ended left queued first.
    hash_queue_here(lock);
    lock.unlock();
    digest.update(std::span<const std::byte>(block->buffer.data(), block->size));
    give_back(block);
    return;
  }
  queue_[(head_ + queued_) % queue_.size()] = Job{block, &digest};
  ++queued_;
  lock.unlock();
  work_ready_.notify_one();
}

void BlockHasher::drain() {
  std::unique_lock lock(mutex_);
  done_.wait(lock, [this] { return queued_ == 0 || !helper_running(); });
  hash_queue_here(lock);
}

void BlockHasher::give_back(Block* block) {
  std::lock_guard lock(mutex_);
  free_.push_back(block);
}

void BlockHasher::pop_job(const Job& job) {
  head_ = (head_ + 1) % queue_.size();
  --queued_;
  free_.push_back(job.block);
}

void BlockHasher::hash_queue_here(std::unique_lock<std::mutex>& lock) {
  while (queued_ > 0) {
    const Job job = queue_[head_];
    lock.unlock();
    job.digest->update(std::span<const std::byte>(job.block->buffer.data(), job.block->size));
    lock.lock();
    pop_job(job);
  }
}

void BlockHasher::helper_main() {
  try {
    std::unique_lock lock(mutex_);
    for (;;) {
      work_ready_.wait(lock, [this] { return stopping_ || queued_ > 0; });
      if (stopping_) return;
      // The job stays queued while it is hashed, so drain() waits for it.
      const Job job = queue_[head_];
      lock.unlock();
      job.digest->update(std::span<const std::byte>(job.block->buffer.data(), job.block->size));
      lock.lock();
      pop_job(job);
      done_.notify_all();
    }
  } catch (...) {
    // Not expected (the digest and the lock do not throw). The caller's
    // thread hashes what is queued and everything after it.
    std::lock_guard lock(mutex_);
    helper_ended_ = true;
  }
  done_.notify_all();
}

}  // namespace vm::copy
