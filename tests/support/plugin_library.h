// The plug-in's shared library as the host reaches it: loaded with dlopen
// from the build tree, its four exports resolved by name. Tests that call an
// export go through here; the exports are compiled into the shared library
// alone, never into the core the tests link.
//
// The library is loaded once per test program and stays loaded until it
// ends. Every accessor is safe from any thread after the first call.
#ifndef KVX_TESTS_SUPPORT_PLUGIN_LIBRARY_H_
#define KVX_TESTS_SUPPORT_PLUGIN_LIBRARY_H_

#include <string>

#include "commagent/plugin_info.h"

namespace kvxtest {

struct PluginExports {
  void* handle = nullptr;  // from dlopen; null when loading failed
  std::string error;       // dlerror() when handle or a symbol is missing
  CommAgentInfoFn info = nullptr;
  CommAgentInstanceFn instance = nullptr;
  CommAgentInitFn init = nullptr;
  CommAgentDependSvrFn depend = nullptr;

  // The address of any symbol of the library, or null.
  void* Symbol(const char* name) const;
  bool complete() const {
    return info != nullptr && instance != nullptr && init != nullptr &&
           depend != nullptr;
  }
};

// The path of the plug-in in the build tree.
const char* PluginPath();
// The loaded library and its exports (loaded on the first call).
const PluginExports& Plugin();

}  // namespace kvxtest

#endif  // KVX_TESTS_SUPPORT_PLUGIN_LIBRARY_H_
