#include "counting_alloc.h"

#include <malloc.h>

#include <cstdlib>
#include <new>

namespace zxbench {
namespace {

bool g_counting = false;
HeapCounts g_counts;

void* Allocate(std::size_t size) noexcept {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p != nullptr && g_counting) {
    ++g_counts.allocations;
    g_counts.allocatedBytes += malloc_usable_size(p);
  }
  return p;
}

void Release(void* p) noexcept {
  if (p == nullptr) return;
  if (g_counting) {
    ++g_counts.frees;
    g_counts.freedBytes += malloc_usable_size(p);
  }
  std::free(p);
}

void* AllocateOrThrow(std::size_t size) {
  void* p = Allocate(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void StartHeapCounting() {
  g_counts = HeapCounts{};
  g_counting = true;
}

HeapCounts StopHeapCounting() {
  g_counting = false;
  return g_counts;
}

HeapCounts PeekHeapCounts() { return g_counts; }

}  // namespace zxbench

void* operator new(std::size_t size) { return zxbench::AllocateOrThrow(size); }
void* operator new[](std::size_t size) { return zxbench::AllocateOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return zxbench::Allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return zxbench::Allocate(size);
}
void operator delete(void* p) noexcept { zxbench::Release(p); }
void operator delete[](void* p) noexcept { zxbench::Release(p); }
void operator delete(void* p, std::size_t) noexcept { zxbench::Release(p); }
void operator delete[](void* p, std::size_t) noexcept { zxbench::Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { zxbench::Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { zxbench::Release(p); }
