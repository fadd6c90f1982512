#include "support/plugin_library.h"

namespace kvxtest {

const char* PluginPath() { return KVX_PLUGIN_PATH; }

const PluginExports& Plugin() {
  // Never unloaded: components made by the library may outlive any one test.
  static kvxhost::PluginLibrary* const library = new kvxhost::PluginLibrary;
  static const PluginExports exports = [] {
    PluginExports x;
    if (library->Open(PluginPath(), &x.error)) {
      static_cast<kvxhost::PluginExports&>(x) = library->exports();
    }
    return x;
  }();
  return exports;
}

}  // namespace kvxtest
