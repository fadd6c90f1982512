// Host framework objects that the plug-in calls.
//
// The host framework owns the code behind these interfaces: messages and
// their fields, the message factory, the log service, configuration nodes and
// the request and reply of a management call. The plug-in reaches each one
// through a pointer to the abstract class below and calls only the
// operations declared here.
//
// Binary contract: each class is a vtable the host fills. The order of the
// operations is part of the host's ABI: new operations go at the end, none is
// reordered or removed. The classes hold no data and have no virtual
// destructor; the protected destructor keeps anyone from deleting a host
// object through one of these pointers. Host-side programs use their own
// concrete classes for anything more.
//
// Integers are signed 32-bit; texts are zero-terminated 8-bit strings.
#ifndef KVX_HOST_FRAMEWORK_H_
#define KVX_HOST_FRAMEWORK_H_

#include <cstdint>

// One field of a message: integer or text values by index.
class ESBItem {
 public:
  // The integer stored at `index`.
  virtual int32_t GetInt(int32_t index) = 0;
  // Stores a copy of `text` at `index`.
  virtual int32_t SetString(const char* text, int32_t index) = 0;
  // Stores `value` at `index`.
  virtual int32_t SetInt(int32_t value, int32_t index) = 0;

 protected:
  ~ESBItem() = default;
};

// A message of the host's pipe: items by integer tag.
//
// Ownership: a message has exactly one owner at a time; `Release` disposes
// of it, and the owner's pointer is dead afterwards.
class ESBMessage {
 public:
  virtual int32_t Release() = 0;
  // The field with `tag`, created on first use. Never null for the tags the
  // plug-in uses.
  virtual ESBItem* GetItem(int32_t tag) = 0;
  // Called on a new message before any field is written.
  virtual int32_t Prepare(int32_t a, int32_t b) = 0;

 protected:
  ~ESBMessage() = default;
};

class ESBMsgFactory {
 public:
  // Ownership: the new message belongs to the caller. Null when none could
  // be made.
  virtual ESBMessage* CreateMessage() = 0;

 protected:
  ~ESBMsgFactory() = default;
};

class LogService {
 public:
  virtual int32_t WriteLog(const char* text, int32_t level) = 0;

 protected:
  ~LogService() = default;
};

// A node of the host's configuration tree.
class ConfigObject {
 public:
  // Keeps the node valid while the holder keeps it.
  virtual int32_t AddRef() = 0;
  // The child node called `name`, or null.
  virtual ConfigObject* GetChild(const char* name) = 0;
  // The attribute's value, or null. Owned by the node; callers copy it and
  // do not keep the pointer.
  virtual const char* GetAttrValue(const char* name) = 0;

 protected:
  ~ConfigObject() = default;
};

// The request of a management call.
class RequestUnpacker {
 public:
  virtual int32_t GetInt(const char* name) = 0;

 protected:
  ~RequestUnpacker() = default;
};

// The reply of a management call: columns first, then values row by row, one
// per column, in column order.
class ReplyPacker {
 public:
  virtual int32_t AddField(const char* name, char type, int32_t width,
                           int32_t scale) = 0;
  virtual int32_t AddStr(const char* text) = 0;
  virtual int32_t AddInt(int32_t value) = 0;

 protected:
  ~ReplyPacker() = default;
};

#endif  // KVX_HOST_FRAMEWORK_H_
