// BlockCache keeps freed memory blocks of up to 4 KiB on the thread that freed them, by size
// class, for that thread's next allocations of the class; the program's operator new and
// delete go through it (block_cache_new.cpp).
//
// Why by hand: every request suspends a few coroutines whose frames are 1 KiB or so. Asio
// recycles one frame per thread, and glibc's per-thread cache holds seven blocks of a size;
// with fifty connections in flight the rest took malloc's slow path (its bins, splitting and
// merging chunks), a tenth of the client's time on the HTTP path. Here a thread takes a block
// back from its own list without a lock, the one it freed last first, so that it is still in
// the processor's cache.
//
// Bounds: a thread holds at most kMaxHeldBytes of free blocks; what is freed past that, and
// every block over kMaxBlockBytes (give or take the few bytes malloc adds to a block freed
// without its size), goes straight back to malloc. A thread's blocks go back to
// malloc when it ends. A block freed on another thread than the one that took it joins the
// freeing thread's lists.
#pragma once

#include <cstddef>

namespace lumo::core::blocks {

inline constexpr std::size_t kClassBytes = 64;
inline constexpr std::size_t kMaxBlockBytes = 4096;
inline constexpr std::size_t kMaxHeldBytes = std::size_t{512} << 10;

// Allocate gives at least size bytes, aligned as malloc aligns, or nullptr when malloc fails.
[[nodiscard]] void* Allocate(std::size_t size) noexcept;
// Release takes a block from Allocate back; size is what was asked for, when the caller knows it.
void Release(void* block, std::size_t size) noexcept;
void Release(void* block) noexcept;

// HeldBytes is what this thread holds of free blocks now.
[[nodiscard]] std::size_t HeldBytes() noexcept;

}  // namespace lumo::core::blocks
