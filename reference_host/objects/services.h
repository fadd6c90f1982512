// Host services handed to the plug-in: log, management request and reply.
// Shared by the tests, the reference host and the benchmarks. (The host's
// configuration nodes are read from XML: objects/xml_config.h.)
#ifndef KVX_REFHOST_OBJECTS_SERVICES_H_
#define KVX_REFHOST_OBJECTS_SERVICES_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/framework.h"
#include "objects/thread_annotations.h"

namespace kvxhost {

// Keeps every record; optionally echoes each to standard error as
// "[log level N] text". Thread-safe.
class HostLog final : public LogService {
 public:
  explicit HostLog(bool echo_to_stderr = false) : echo_(echo_to_stderr) {}
  int32_t WriteLog(const char* text, int32_t level) override;

  struct Record {
    std::string text;
    int32_t level;
  };
  std::vector<Record> records() const;

 private:
  const bool echo_;
  mutable Mutex mutex_;
  std::vector<Record> records_ KVXH_GUARDED_BY(mutex_);
};

// A management request: named integer fields.
class HostRequest final : public RequestUnpacker {
 public:
  int32_t GetInt(const char* name) override;
  void Set(const std::string& name, int32_t value) { ints_[name] = value; }

 private:
  std::map<std::string, int32_t> ints_;
};

// A management reply: records column declarations and values in order.
class HostReply final : public ReplyPacker {
 public:
  int32_t AddField(const char* name, char type, int32_t width,
                   int32_t scale) override;
  int32_t AddStr(const char* text) override;
  int32_t AddInt(int32_t value) override;

  struct Field {
    std::string name;
    char type;
    int32_t width;
    int32_t scale;
  };
  struct Value {
    bool is_int;
    int32_t integer;
    std::string text;
  };
  const std::vector<Field>& fields() const { return fields_; }
  const std::vector<Value>& values() const { return values_; }
  bool empty() const { return fields_.empty() && values_.empty(); }
  // Values regrouped as rows of fields().size() cells, rendered as text.
  std::vector<std::vector<std::string>> Rows() const;

 private:
  std::vector<Field> fields_;
  std::vector<Value> values_;
};

}  // namespace kvxhost

#endif  // KVX_REFHOST_OBJECTS_SERVICES_H_
