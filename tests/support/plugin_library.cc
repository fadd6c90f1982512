#include "support/plugin_library.h"

#include <dlfcn.h>

namespace kvxtest {

namespace {

template <typename Fn>
void Resolve(PluginExports* x, const char* name, Fn* out) {
  void* symbol = dlsym(x->handle, name);
  if (symbol == nullptr) {
    x->error += std::string(name) + ": not exported; ";
    return;
  }
  *out = reinterpret_cast<Fn>(symbol);
}

PluginExports Load() {
  PluginExports x;
  x.handle = dlopen(PluginPath(), RTLD_NOW | RTLD_LOCAL);
  if (x.handle == nullptr) {
    const char* why = dlerror();
    x.error = why != nullptr ? why : "dlopen failed";
    return x;
  }
  Resolve(&x, "GetCommAgentInfo", &x.info);
  Resolve(&x, "GetCommAgentInstance", &x.instance);
  Resolve(&x, "CommAgentInit", &x.init);
  Resolve(&x, "GetCommAgentDependSvr", &x.depend);
  return x;
}

}  // namespace

void* PluginExports::Symbol(const char* name) const {
  return handle != nullptr ? dlsym(handle, name) : nullptr;
}

const char* PluginPath() { return KVX_PLUGIN_PATH; }

const PluginExports& Plugin() {
  // Never unloaded: components made by the library may outlive any one test.
  static const PluginExports exports = Load();
  return exports;
}

}  // namespace kvxtest
