// The plug-in's shared library as the host reaches it: loaded from the build
// tree by the reference host's loader (objects/plugin_library.h), its four
// exports resolved by name. Tests that call an export go through here; the
// exports are compiled into the shared library alone, never into the core
// the tests link.
//
// The library is loaded once per test program and stays loaded until it
// ends. Every accessor is safe from any thread after the first call.
#ifndef KVX_TESTS_SUPPORT_PLUGIN_LIBRARY_H_
#define KVX_TESTS_SUPPORT_PLUGIN_LIBRARY_H_

#include <string>

#include "commagent/plugin_info.h"
#include "objects/plugin_library.h"

namespace kvxtest {

// The four exports (all null when loading failed) and why loading failed.
struct PluginExports : kvxhost::PluginExports {
  std::string error;  // the loader's line when the library or an export is
                      // missing
};

// The path of the plug-in in the build tree.
const char* PluginPath();
// The loaded library and its exports (loaded on the first call).
const PluginExports& Plugin();

}  // namespace kvxtest

#endif  // KVX_TESTS_SUPPORT_PLUGIN_LIBRARY_H_
