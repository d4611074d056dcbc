#include "httpext/byte_arena.h"

#include <algorithm>
#include <new>

namespace lumo::httpext {
namespace {

// With its bookkeeping, the first block is a small one (512 bytes) that malloc's per-thread
// cache serves, and holds the names and values of most heads.
constexpr std::size_t kFirstBlockBytes = 496;
// Later blocks double up to this, so a head of many fields takes few blocks and an arena
// asked for a little more does not take a lot more.
constexpr std::size_t kLargestGrowthBytes = 64 * 1024;

}  // namespace

ByteArena& ByteArena::operator=(ByteArena&& other) noexcept {
  if (this != &other) {
    FreeBlocks(newest_);
    newest_ = std::exchange(other.newest_, nullptr);
    next_ = std::exchange(other.next_, nullptr);
    left_ = std::exchange(other.left_, 0);
  }
  return *this;
}

void ByteArena::Grow(std::size_t n) {
  const std::size_t doubled = newest_ == nullptr ? kFirstBlockBytes : std::min(newest_->size * 2, kLargestGrowthBytes);
  const std::size_t size = std::max(n, doubled);
  auto* block = static_cast<Block*>(::operator new(sizeof(Block) + size));
  block->older = newest_;
  block->size = size;
  newest_ = block;
  next_ = block->Data();
  left_ = size;
}

void ByteArena::Reset() {
  if (newest_ == nullptr) return;
  FreeBlocks(std::exchange(newest_->older, nullptr));
  next_ = newest_->Data();
  left_ = newest_->size;
}

void ByteArena::FreeBlocks(Block* b) {
  while (b != nullptr) {
    Block* older = b->older;
    ::operator delete(b);
    b = older;
  }
}

}  // namespace lumo::httpext
