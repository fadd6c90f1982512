// The plug-in as a host loads it: a shared library opened with dlopen
// (RTLD_NOW | RTLD_LOCAL) and its four C exports resolved by name. The one
// loader of the reference host, its tests and its benchmarks (the example
// host of examples/minimal_host writes its own, as an integrator would).
//
// A PluginLibrary owns its handle: the destructor (or Close) unloads the
// library, so whoever holds one must end every component the library made
// first. Not thread-safe; once opened, exports() and Symbol() may be read
// from any thread.
#ifndef KVX_REFHOST_OBJECTS_PLUGIN_LIBRARY_H_
#define KVX_REFHOST_OBJECTS_PLUGIN_LIBRARY_H_

#include <string>

#include "commagent/plugin_info.h"

namespace kvxhost {

struct PluginExports {
  CommAgentInfoFn info = nullptr;
  CommAgentInstanceFn instance = nullptr;
  CommAgentInitFn init = nullptr;
  CommAgentDependSvrFn depend = nullptr;

  bool complete() const {
    return info != nullptr && instance != nullptr && init != nullptr &&
           depend != nullptr;
  }
};

class PluginLibrary {
 public:
  PluginLibrary() = default;
  ~PluginLibrary() { Close(); }
  PluginLibrary(const PluginLibrary&) = delete;
  PluginLibrary& operator=(const PluginLibrary&) = delete;

  // Loads `path` and resolves the four exports. On failure answers false
  // with one line in *error ("cannot load the plug-in: <dlerror>", or
  // "<path> does not export <name>") and holds nothing.
  bool Open(const std::string& path, std::string* error);
  // Unloads the library; idempotent.
  void Close();

  bool is_open() const { return handle_ != nullptr; }
  const PluginExports& exports() const { return exports_; }
  // The address of any symbol of the library, or null.
  void* Symbol(const char* name) const;

 private:
  void* handle_ = nullptr;
  PluginExports exports_;
};

}  // namespace kvxhost

#endif  // KVX_REFHOST_OBJECTS_PLUGIN_LIBRARY_H_
