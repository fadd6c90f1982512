/*
 * Stores what the plug-in logs or replies in vectors, in order of arrival, and answers its request
 * lookups from a map; a null text or name is stored or looked up as an empty string.
 */
#include "objects/services.h"

#include <cstdio>

namespace kvxhost {

int32_t HostLog::WriteLog(const char* text, int32_t level) {
  // Held across the echo too, so this log's lines reach standard error in the order of records_.
  MutexLock guard(&mutex_);
  records_.push_back({text != nullptr ? text : "", level});
  if (echo_) std::fprintf(stderr, "[log level %d] %s\n", level, text);
  return 0;
}

std::vector<HostLog::Record> HostLog::records() const {
  MutexLock guard(&mutex_);
  return records_;
}

int32_t HostRequest::GetInt(const char* name) {
  // Uses find rather than operator[], so asking for a name that was never set adds no entry.
  auto it = ints_.find(name != nullptr ? name : "");
  return it == ints_.end() ? 0 : it->second;
}

int32_t HostReply::AddField(const char* name, char type, int32_t width,
                            int32_t scale) {
  fields_.push_back({name != nullptr ? name : "", type, width, scale});
  return 0;
}

int32_t HostReply::AddStr(const char* text) {
  values_.push_back({false, 0, text != nullptr ? text : ""});
  return 0;
}

int32_t HostReply::AddInt(int32_t value) {
  values_.push_back({true, value, std::string()});
  return 0;
}

std::vector<std::vector<std::string>> HostReply::Rows() const {
  std::vector<std::vector<std::string>> rows;
  if (fields_.empty()) return rows;
  for (size_t i = 0; i < values_.size(); ++i) {
    // Starts a row at each multiple of the column count: with 3 fields, 7 values give rows of 3, 3
    // and 1 cells. The early return above keeps the divisor from being 0.
    if (i % fields_.size() == 0) rows.emplace_back();
    const Value& v = values_[i];
    rows.back().push_back(v.is_int ? std::to_string(v.integer) : v.text);
  }
  return rows;
}

}  // namespace kvxhost
