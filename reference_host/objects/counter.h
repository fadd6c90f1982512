// A count that any thread may bump and any thread may read, as one field of
// a plain struct of counts.
//
// Each bump and each read is a relaxed atomic operation: a count orders
// nothing else, and a reader that needs the counts of one moment must get
// them from whoever stops the writers. Copying a Counter reads it, so a
// struct of Counters is copied field by field into a snapshot with its own
// copy constructor: a unit keeps one struct, bumps its fields, and hands out
// `return counts_;` with no hand-written twin.
#ifndef KVX_REFHOST_OBJECTS_COUNTER_H_
#define KVX_REFHOST_OBJECTS_COUNTER_H_

#include <atomic>
#include <cstdint>

namespace kvxhost {

class Counter {
 public:
  constexpr Counter() noexcept = default;
  constexpr Counter(int64_t value) noexcept : value_(value) {}  // NOLINT: a count is a number
  Counter(const Counter& other) noexcept : value_(other.load()) {}
  Counter& operator=(const Counter& other) noexcept {
    store(other.load());
    return *this;
  }

  int64_t load() const noexcept { return value_.load(std::memory_order_relaxed); }
  void store(int64_t value) noexcept { value_.store(value, std::memory_order_relaxed); }
  operator int64_t() const noexcept { return load(); }  // NOLINT: reads as its number

  Counter& operator++() noexcept {
    value_.fetch_add(1, std::memory_order_relaxed);
    return *this;
  }
  Counter& operator+=(int64_t n) noexcept {
    value_.fetch_add(n, std::memory_order_relaxed);
    return *this;
  }
  // Adds one and answers the count it made: each of several threads
  // counting at once gets a number of its own.
  int64_t Next() noexcept {
    return value_.fetch_add(1, std::memory_order_relaxed) + 1;
  }
  Counter& operator--() noexcept {
    value_.fetch_sub(1, std::memory_order_relaxed);
    return *this;
  }
  Counter& operator-=(int64_t n) noexcept {
    value_.fetch_sub(n, std::memory_order_relaxed);
    return *this;
  }

 private:
  std::atomic<int64_t> value_{0};
};

// A JSON library that looks up to_json by argument-dependent lookup writes a
// Counter as its number, with no dependency of this header on that library.
template <typename Json>
void to_json(Json& json, const Counter& counter) {
  json = counter.load();
}

}  // namespace kvxhost

#endif  // KVX_REFHOST_OBJECTS_COUNTER_H_
