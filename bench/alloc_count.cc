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
  void* p = std::malloc(size != 0 ? size : 1);
  if (p != nullptr && t_on) {
    ++t_totals.allocations;
    t_totals.bytes_allocated += static_cast<int64_t>(malloc_usable_size(p));
  }
  return p;
}

void Free(void* p) {
  if (p == nullptr) return;
  if (t_on) t_totals.bytes_freed += static_cast<int64_t>(malloc_usable_size(p));
  std::free(p);
}

}  // namespace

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
void operator delete(void* p, std::size_t) noexcept { kvxbench::Free(p); }
void operator delete[](void* p, std::size_t) noexcept { kvxbench::Free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept {
  kvxbench::Free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  kvxbench::Free(p);
}
