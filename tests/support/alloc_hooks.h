// Test-only control of the program's allocator. The test program replaces
// every form of operator new; a library loaded into it allocates through
// these replacements too.
//
// Counting and failure injection are per thread, so that allocations made by
// other threads (the test framework, delivering threads) neither count nor
// fail unless a test asks for that thread.
#ifndef KVX_TESTS_SUPPORT_ALLOC_HOOKS_H_
#define KVX_TESTS_SUPPORT_ALLOC_HOOKS_H_

#include <cstdint>

namespace kvxtest {

// Allocations made by the calling thread so far.
int64_t ThreadAllocations();
// Allocations made by every thread so far.
int64_t TotalAllocations();
// Blocks allocated by the calling thread minus blocks it freed. An operation
// that allocates and frees on one thread and leaks nothing leaves it as it
// found it.
int64_t ThreadLiveAllocations();

// Makes the n-th allocation (1-based) of the calling thread from now on
// fail: nothrow forms answer null, throwing forms throw std::bad_alloc.
// Later allocations succeed again. n <= 0 disarms.
void FailNthAllocation(int64_t n);
// True when an armed failure has been delivered since the last arming.
bool FailureInjected();

// Counts the calling thread's allocations over a scope.
class AllocationCounter {
 public:
  AllocationCounter() : start_(ThreadAllocations()) {}
  int64_t count() const { return ThreadAllocations() - start_; }

 private:
  int64_t start_;
};

}  // namespace kvxtest

#endif  // KVX_TESTS_SUPPORT_ALLOC_HOOKS_H_
