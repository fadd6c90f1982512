// Allocation counting for the memory figures. The benchmark program replaces
// the global operator new and delete; counting is off unless the calling
// thread turns it on, so the timed cases pay only a thread-local test.
//
// Bytes are the allocator's usable size of each block (what the process
// really holds for it), not the size asked for.
#ifndef KVX_BENCH_ALLOC_COUNT_H_
#define KVX_BENCH_ALLOC_COUNT_H_

#include <cstdint>

namespace kvxbench {

struct AllocTotals {
  int64_t allocations = 0;
  int64_t bytes_allocated = 0;
  int64_t bytes_freed = 0;
  int64_t live() const { return bytes_allocated - bytes_freed; }
};

// Counts what the calling thread allocates and frees while the object lives.
// Blocks freed in the scope but made before it count as freed, so a scope
// should free only what it made, or read live() as "held more than before".
class AllocScope {
 public:
  AllocScope();
  ~AllocScope();
  AllocScope(const AllocScope&) = delete;
  AllocScope& operator=(const AllocScope&) = delete;

  AllocTotals totals() const;

 private:
  AllocTotals start_;
  bool was_on_;
};

}  // namespace kvxbench

#endif  // KVX_BENCH_ALLOC_COUNT_H_
