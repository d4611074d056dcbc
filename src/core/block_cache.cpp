#include "core/block_cache.h"

#include <malloc.h>

#include <array>
#include <cstdlib>

namespace lumo::core::blocks {
namespace {

constexpr std::size_t kClasses = kMaxBlockBytes / kClassBytes;

struct FreeBlock {
  FreeBlock* next;
};

// Plain data, so that every access is a load from the thread's block, with no guard.
struct ThreadLists {
  std::array<FreeBlock*, kClasses + 1> heads;  // by class; class c holds blocks of c * kClassBytes or more
  std::size_t held;
  bool drainRegistered;
  bool drained;  // the thread is ending: nothing is kept any more
};

thread_local ThreadLists lists{};

void Drain() noexcept {
  lists.drained = true;
  for (auto& head : lists.heads) {
    while (head != nullptr) {
      FreeBlock* block = head;
      head = block->next;
      std::free(block);
    }
  }
  lists.held = 0;
}

// Registered on the first block a thread keeps, so that threads which never free one pay
// nothing for it.
void RegisterDrain() noexcept {
  struct Drainer {
    Drainer() = default;
    Drainer(const Drainer&) = delete;
    Drainer& operator=(const Drainer&) = delete;
    ~Drainer() { Drain(); }
  };
  lists.drainRegistered = true;
  thread_local Drainer drainer;
  (void)drainer;
}

std::size_t ClassOf(std::size_t size) { return size == 0 ? 1 : (size + kClassBytes - 1) / kClassBytes; }

void Keep(void* block, std::size_t cls) noexcept {
  const std::size_t bytes = cls * kClassBytes;
  if (lists.drained || lists.held + bytes > kMaxHeldBytes) {
    std::free(block);
    return;
  }
  if (!lists.drainRegistered) RegisterDrain();
  auto* free = static_cast<FreeBlock*>(block);
  free->next = lists.heads[cls];
  lists.heads[cls] = free;
  lists.held += bytes;
}

}  // namespace

void* Allocate(std::size_t size) noexcept {
  if (size > kMaxBlockBytes) return std::malloc(size);
  const std::size_t cls = ClassOf(size);
  if (FreeBlock* block = lists.heads[cls]; block != nullptr) {
    lists.heads[cls] = block->next;
    lists.held -= cls * kClassBytes;
    return block;
  }
  return std::malloc(cls * kClassBytes);
}

void Release(void* block, std::size_t size) noexcept {
  if (block == nullptr) return;
  if (size > kMaxBlockBytes) {
    std::free(block);
    return;
  }
  // A block of this size came from its class's list or from malloc asked for the whole class.
  Keep(block, ClassOf(size));
}

void Release(void* block) noexcept {
  if (block == nullptr) return;
  // Without the size the block is filed by what it can hold, which is at least what it was
  // asked for: a class it can serve whole.
  const std::size_t usable = malloc_usable_size(block);
  if (usable < kClassBytes || usable > kMaxBlockBytes + kClassBytes - 1) {
    std::free(block);
    return;
  }
  Keep(block, usable / kClassBytes);
}

std::size_t HeldBytes() noexcept { return lists.held; }

}  // namespace lumo::core::blocks
