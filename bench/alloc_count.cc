/*
 * Replaces the global operator new and delete so that a thread can count its own heap traffic. The
 * new forms go through Allocate or AllocateAligned and the delete forms through Free, which add to
 * thread-local totals only while the thread's flag is on. An AllocScope switches the flag on and
 * keeps a copy of the totals from its start; totals() subtracts that copy, so the running totals
 * are never reset and scopes can nest.
 */
#include "alloc_count.h"

#include <malloc.h>

#include <cstdlib>
#include <new>

namespace kvxbench {
namespace {

// Constant-initialised, so reading them inside operator new needs no TLS
// constructor.
thread_local bool t_on = false;
thread_local AllocTotals t_totals;

void* Allocate(std::size_t size) {
  // operator new has to return a non-null pointer even for zero bytes, while malloc(0) may return
  // null, which the throwing forms would report as std::bad_alloc.
  void* p = std::malloc(size != 0 ? size : 1);
  if (p != nullptr && t_on) {
    ++t_totals.allocations;
    t_totals.bytes_allocated += static_cast<int64_t>(malloc_usable_size(p));
  }
  return p;
}

// For types aligned past what malloc guarantees (cache-line aligned slots).
// aligned_alloc wants a size that is a multiple of the alignment.
void* AllocateAligned(std::size_t size, std::align_val_t align) {
  const std::size_t a = static_cast<std::size_t>(align);
  // Rounds up to the next multiple: size 100 at alignment 64 gives 163 / 64 * 64 = 128. Size 0
  // gives 0, which the next line replaces by one full alignment unit.
  const std::size_t rounded = (size + a - 1) / a * a;
  void* p = std::aligned_alloc(a, rounded == 0 ? a : rounded);
  if (p != nullptr && t_on) {
    ++t_totals.allocations;
    t_totals.bytes_allocated += static_cast<int64_t>(malloc_usable_size(p));
  }
  return p;
}

void Free(void* p) {
  if (p == nullptr) return;
  // The size has to be read before free, because the block may not be inspected afterwards.
  if (t_on) t_totals.bytes_freed += static_cast<int64_t>(malloc_usable_size(p));
  std::free(p);
}

}  // namespace

// Putting the saved flag back, instead of clearing it, lets an inner scope end while an outer one
// goes on counting. The flag is thread-local, so a scope must be destroyed on the thread that made
// it.
AllocScope::AllocScope() : start_(t_totals), was_on_(t_on) { t_on = true; }
AllocScope::~AllocScope() { t_on = was_on_; }

AllocTotals AllocScope::totals() const {
  AllocTotals now = t_totals;
  now.allocations -= start_.allocations;
  now.bytes_allocated -= start_.bytes_allocated;
  now.bytes_freed -= start_.bytes_freed;
  return now;
}

}  // namespace kvxbench

void* operator new(std::size_t size) {
  void* p = kvxbench::Allocate(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t size) {
  void* p = kvxbench::Allocate(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return kvxbench::Allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return kvxbench::Allocate(size);
}
void operator delete(void* p) noexcept { kvxbench::Free(p); }
void operator delete[](void* p) noexcept { kvxbench::Free(p); }
// The size passed in is ignored: Free asks the allocator, so freed bytes use the same measure as
// allocated ones.
void operator delete(void* p, std::size_t) noexcept { kvxbench::Free(p); }
void operator delete[](void* p, std::size_t) noexcept { kvxbench::Free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept {
  kvxbench::Free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  kvxbench::Free(p);
}

// The aligned forms: blocks from aligned_alloc are freed by free, so every
// aligned delete shares Free.
void* operator new(std::size_t size, std::align_val_t align) {
  void* p = kvxbench::AllocateAligned(size, align);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t size, std::align_val_t align) {
  void* p = kvxbench::AllocateAligned(size, align);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new(std::size_t size, std::align_val_t align,
                   const std::nothrow_t&) noexcept {
  return kvxbench::AllocateAligned(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align,
                     const std::nothrow_t&) noexcept {
  return kvxbench::AllocateAligned(size, align);
}
void operator delete(void* p, std::align_val_t) noexcept { kvxbench::Free(p); }
void operator delete[](void* p, std::align_val_t) noexcept {
  kvxbench::Free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  kvxbench::Free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  kvxbench::Free(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  kvxbench::Free(p);
}
void operator delete[](void* p, std::align_val_t,
                       const std::nothrow_t&) noexcept {
  kvxbench::Free(p);
}
