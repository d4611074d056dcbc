// The program's operator new and delete, through the thread's block cache (block_cache.h).
// Linked into the program and the drivers and benchmarks that stand in for it. Left out where
// the address sanitizer runs, which must see every allocation as its own.
#include <new>

#include "core/block_cache.h"

#if !defined(__SANITIZE_ADDRESS__)

void* operator new(std::size_t size) {
  while (true) {
    if (void* p = lumo::core::blocks::Allocate(size)) return p;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void* operator new[](std::size_t size) { return ::operator new(size); }

void operator delete(void* p) noexcept { lumo::core::blocks::Release(p); }
void operator delete[](void* p) noexcept { lumo::core::blocks::Release(p); }
void operator delete(void* p, std::size_t size) noexcept { lumo::core::blocks::Release(p, size); }
void operator delete[](void* p, std::size_t size) noexcept { lumo::core::blocks::Release(p, size); }

#endif
