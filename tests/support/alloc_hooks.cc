/*
 * Replaces the global operator new and delete with versions over malloc and free that keep counts
 * and can make one chosen allocation fail. Each form of new asks Count() first and allocates only
 * when it answers true; each form of delete ends in Free(). The thread_local state needs no lock,
 * and only the program-wide total is atomic. Nothing called from here may itself use new, or it
 * would recurse.
 */
#include "support/alloc_hooks.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

thread_local int64_t t_allocations = 0;
thread_local int64_t t_fail_at = 0;  // 0: disarmed; else t_allocations value
thread_local bool t_injected = false;
// Blocks this thread allocated minus blocks this thread freed.
thread_local int64_t t_live = 0;
std::atomic<int64_t> g_allocations{0};

// Answers false when this allocation is the one chosen to fail.
bool Count() {
  // Counted before the check, so an allocation that is made to fail still adds to both totals.
  ++t_allocations;
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (t_fail_at != 0 && t_allocations == t_fail_at) {
    t_fail_at = 0;
    t_injected = true;
    return false;
  }
  return true;
}

// A null result is not a live block, so a failed malloc leaves t_live as it was.
void* Track(void* p) {
  if (p != nullptr) ++t_live;
  return p;
}

void Free(void* p) {
  if (p == nullptr) return;
  // The freeing thread's count drops, whichever thread allocated, so it can go below zero.
  --t_live;
  std::free(p);
}

void* Allocate(std::size_t size) {
  // malloc(0) may answer null, which the throwing forms would take for a failure.
  return Track(std::malloc(size == 0 ? 1 : size));
}

void* AllocateAligned(std::size_t size, std::align_val_t align) {
  const std::size_t a = static_cast<std::size_t>(align);
  // Rounds up to a multiple of the alignment for aligned_alloc: size 100 at 64 gives 163 / 64 * 64
  // = 128. Size 0 rounds to 0 and takes one full unit instead.
  const std::size_t rounded = (size + a - 1) / a * a;
  return Track(std::aligned_alloc(a, rounded == 0 ? a : rounded));
}

}  // namespace

namespace kvxtest {

int64_t ThreadAllocations() { return t_allocations; }
int64_t TotalAllocations() { return g_allocations.load(); }
int64_t ThreadLiveAllocations() { return t_live; }

void FailNthAllocation(int64_t n) {
  t_injected = false;
  // Stored as an absolute count: after 10 allocations, n = 3 gives 13.
  t_fail_at = n > 0 ? t_allocations + n : 0;
}

bool FailureInjected() { return t_injected; }

}  // namespace kvxtest

void* operator new(std::size_t size) {
  void* p = Count() ? Allocate(size) : nullptr;
  // Reached by an injected failure and by a real one alike.
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t size) {
  void* p = Count() ? Allocate(size) : nullptr;
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return Count() ? Allocate(size) : nullptr;
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return Count() ? Allocate(size) : nullptr;
}
void* operator new(std::size_t size, std::align_val_t align) {
  void* p = Count() ? AllocateAligned(size, align) : nullptr;
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t size, std::align_val_t align) {
  void* p = Count() ? AllocateAligned(size, align) : nullptr;
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new(std::size_t size, std::align_val_t align,
                   const std::nothrow_t&) noexcept {
  return Count() ? AllocateAligned(size, align) : nullptr;
}
void* operator new[](std::size_t size, std::align_val_t align,
                     const std::nothrow_t&) noexcept {
  return Count() ? AllocateAligned(size, align) : nullptr;
}

void operator delete(void* p) noexcept { Free(p); }
void operator delete[](void* p) noexcept { Free(p); }
void operator delete(void* p, std::size_t) noexcept { Free(p); }
void operator delete[](void* p, std::size_t) noexcept { Free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  Free(p);
}
void operator delete(void* p, std::align_val_t) noexcept { Free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { Free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  Free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  Free(p);
}
