// ByteArena hands out bytes that stay where they are until Reset or the arena's end, from a
// few blocks instead of an allocation each: a head's names and values share one block. It
// never frees single pieces; it is meant for data that lives and dies together.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>
#include <utility>

namespace lumo::httpext {

class ByteArena {
 public:
  ByteArena() = default;
  ByteArena(const ByteArena&) = delete;
  ByteArena& operator=(const ByteArena&) = delete;
  // Blocks move with the arena, so views into them stay valid.
  ByteArena(ByteArena&& other) noexcept
      : newest_(std::exchange(other.newest_, nullptr)),
        next_(std::exchange(other.next_, nullptr)),
        left_(std::exchange(other.left_, 0)) {}
  ByteArena& operator=(ByteArena&& other) noexcept;
  ~ByteArena() { FreeBlocks(newest_); }

  // Allocate gives n bytes of room.
  [[nodiscard]] char* Allocate(std::size_t n) {
    if (n > left_) Grow(n);
    char* p = next_;
    next_ += n;
    left_ -= n;
    return p;
  }

  // Copy keeps the bytes of s and gives a view of the kept copy.
  [[nodiscard]] std::string_view Copy(std::string_view s) {
    if (s.empty()) return {};
    char* p = Allocate(s.size());
    std::memcpy(p, s.data(), s.size());
    return {p, s.size()};
  }

  // Reserve makes the next n bytes come from one block.
  void Reserve(std::size_t n) {
    if (n > left_) Grow(n);
  }

  // Reset takes back every byte handed out; the newest block stays for reuse.
  void Reset();
  // The size of the block Reset keeps.
  [[nodiscard]] std::size_t Room() const { return newest_ == nullptr ? 0 : newest_->size; }

 private:
  struct Block {
    Block* older;
    std::size_t size;
    [[nodiscard]] char* Data() { return reinterpret_cast<char*>(this + 1); }
  };

  void Grow(std::size_t n);
  static void FreeBlocks(Block* b);

  Block* newest_ = nullptr;
  char* next_ = nullptr;
  std::size_t left_ = 0;
};

}  // namespace lumo::httpext
