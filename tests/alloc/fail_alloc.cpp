#include "fail_alloc.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace zxalloc {
namespace {

bool g_armed = false;
bool g_paused = false;
bool g_fired = false;
bool g_nothrowOnly = false;
long g_failAt = 0;
long g_counted = 0;
// Tracked blocks; a plain array so that tracking itself never allocates.
std::array<void*, 8192> g_live{};
std::size_t g_liveCount = 0;
std::array<void*, 256> g_sites{};
std::size_t g_siteCount = 0;

void Track(void* p) {
  if (p != nullptr && g_liveCount < g_live.size()) g_live[g_liveCount++] = p;
}

void Untrack(void* p) {
  for (std::size_t i = 0; i < g_liveCount; ++i) {
    if (g_live[i] == p) {
      g_live[i] = g_live[--g_liveCount];
      return;
    }
  }
}

// True when this allocation is to fail.
bool Fails(void* site, bool nothrow) {
  if (!g_armed || g_paused || (g_nothrowOnly && !nothrow)) return false;
  if (++g_counted != g_failAt) return false;
  g_fired = true;
  if (g_siteCount < g_sites.size()) g_sites[g_siteCount++] = site;
  return true;
}

void* Allocate(std::size_t size, std::size_t align, bool nothrow, void* site) {
  if (Fails(site, nothrow)) {
    if (nothrow) return nullptr;
    throw std::bad_alloc();
  }
  if (size == 0) size = 1;
  void* p = align > alignof(std::max_align_t)
                ? std::aligned_alloc(align, (size + align - 1) / align * align)
                : std::malloc(size);
  if (p == nullptr) {
    if (nothrow) return nullptr;
    throw std::bad_alloc();
  }
  if (g_armed && !g_paused) Track(p);
  return p;
}

void Release(void* p) {
  if (p == nullptr) return;
  Untrack(p);
  std::free(p);
}

}  // namespace

void Arm(long k) {
  g_nothrowOnly = false;
  g_failAt = k;
  g_counted = 0;
  g_fired = false;
  g_armed = true;
}
void ArmNothrow(long k) {
  Arm(k);
  g_nothrowOnly = true;
}
void Disarm() { g_armed = false; }
bool Fired() { return g_fired; }
long Counted() { return g_counted; }
std::size_t Live() { return g_liveCount; }
std::vector<void*> Sites() {
  const Pause pause;
  return std::vector<void*>(g_sites.begin(), g_sites.begin() + static_cast<long>(g_siteCount));
}
void Reset() {
  g_siteCount = 0;
  g_liveCount = 0;
}

Pause::Pause() : was_(g_paused) { g_paused = true; }
Pause::~Pause() { g_paused = was_; }

}  // namespace zxalloc

#define ZX_SITE __builtin_return_address(0)
using zxalloc::Allocate;
using zxalloc::Release;

void* operator new(std::size_t n) { return Allocate(n, 0, false, ZX_SITE); }
void* operator new[](std::size_t n) { return Allocate(n, 0, false, ZX_SITE); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return Allocate(n, 0, true, ZX_SITE);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return Allocate(n, 0, true, ZX_SITE);
}
void* operator new(std::size_t n, std::align_val_t a) {
  return Allocate(n, static_cast<std::size_t>(a), false, ZX_SITE);
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return Allocate(n, static_cast<std::size_t>(a), false, ZX_SITE);
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return Allocate(n, static_cast<std::size_t>(a), true, ZX_SITE);
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return Allocate(n, static_cast<std::size_t>(a), true, ZX_SITE);
}
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete(void* p, std::size_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t) noexcept { Release(p); }
void operator delete(void* p, std::align_val_t) noexcept { Release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { Release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { Release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { Release(p); }
