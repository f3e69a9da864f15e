#include "counting_alloc.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace zxbench {
namespace {

bool g_counting = false;
HeapCounts g_counts;

// Every block carries its requested size in a header of its own, so that a delete without a
// size still knows what it frees; 16 bytes keep the alignment that malloc gives.
constexpr std::size_t kHeader = 16;

// What glibc's allocator spends on a block: its 8-byte size field, 16-byte steps, 32 at least.
std::uint64_t ChunkBytes(std::size_t size) {
  const std::size_t chunk = (size + 8 + 15) & ~std::size_t{15};
  return chunk < 32 ? 32 : chunk;
}

void* Allocate(std::size_t size) noexcept {
  auto* base = static_cast<unsigned char*>(std::malloc(size + kHeader));
  if (base == nullptr) return nullptr;
  std::memcpy(base, &size, sizeof size);
  if (g_counting) {
    ++g_counts.allocations;
    g_counts.allocatedBytes += size;
    g_counts.allocatedChunkBytes += ChunkBytes(size);
  }
  return base + kHeader;
}

void Release(void* p) noexcept {
  if (p == nullptr) return;
  unsigned char* base = static_cast<unsigned char*>(p) - kHeader;
  if (g_counting) {
    std::size_t size;
    std::memcpy(&size, base, sizeof size);
    ++g_counts.frees;
    g_counts.freedBytes += size;
    g_counts.freedChunkBytes += ChunkBytes(size);
  }
  std::free(base);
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
