// A replacement operator new (every form) that fails the k-th allocation once armed, and keeps
// the blocks allocated while tracking so that a test can tell whether any is left.
#ifndef ZXMGM_TESTS_ALLOC_FAIL_ALLOC_H
#define ZXMGM_TESTS_ALLOC_FAIL_ALLOC_H

#include <cstddef>
#include <vector>

namespace zxalloc {

// From now on, the k-th allocation (1-based) fails: the throwing forms throw std::bad_alloc,
// the nothrow forms return null. Also starts tracking.
void Arm(long k);
// The same, counting only the nothrow forms: the library's own checked allocations (listing
// buffers, services), while the list growth and the test's agent allocate as usual.
void ArmNothrow(long k);
// Stops failing and counting; blocks already tracked stay tracked until freed.
void Disarm();
bool Fired();
// Allocations counted since Arm.
long Counted();
// Blocks allocated while armed and not freed since.
std::size_t Live();
// Where the failed allocations were asked for (return addresses), in order.
std::vector<void*> Sites();
// Forgets the sites and the tracked blocks (a sweep starts afresh after another's leak).
void Reset();

// Allocations inside the scope are neither counted, failed nor tracked (the test's agent).
class Pause {
 public:
  Pause();
  ~Pause();
  Pause(const Pause&) = delete;
  Pause& operator=(const Pause&) = delete;

 private:
  bool was_;
};

}  // namespace zxalloc

#endif
