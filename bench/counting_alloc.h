// Heap accounting of the benchmark binary: the global operator new and delete are replaced,
// and while counting is on they add up the blocks, the bytes asked for, and what the C
// library's allocator spends on them. Off, they cost one test of a flag (and every block a
// 16-byte header that holds its size). The benchmarks are single-threaded: plain counters.
#ifndef ZXMGM_BENCH_COUNTING_ALLOC_H
#define ZXMGM_BENCH_COUNTING_ALLOC_H

#include <cstddef>
#include <cstdint>

namespace zxbench {

struct HeapCounts {
  std::uint64_t allocations = 0;
  std::uint64_t frees = 0;
  std::uint64_t allocatedBytes = 0;  // bytes asked for
  std::uint64_t freedBytes = 0;
  std::uint64_t allocatedChunkBytes = 0;  // what the allocator spends on them, its header included
  std::uint64_t freedChunkBytes = 0;

  std::int64_t LiveBlocks() const {
    return static_cast<std::int64_t>(allocations) - static_cast<std::int64_t>(frees);
  }
  std::int64_t LiveBytes() const {
    return static_cast<std::int64_t>(allocatedBytes) - static_cast<std::int64_t>(freedBytes);
  }
  std::int64_t LiveChunkBytes() const {
    return static_cast<std::int64_t>(allocatedChunkBytes) -
           static_cast<std::int64_t>(freedChunkBytes);
  }
};

// Starts counting from zero.
void StartHeapCounting();
// Stops counting and returns what was counted since the start.
HeapCounts StopHeapCounting();
// The counts so far, counting going on.
HeapCounts PeekHeapCounts();

}  // namespace zxbench

#endif
