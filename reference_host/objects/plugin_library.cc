/*
 * Loads a shared library and looks up four entry points, publishing them only as a complete set; a
 * failed Open leaves the object closed.
 */
#include "objects/plugin_library.h"

#include <dlfcn.h>

namespace kvxhost {

namespace {

template <typename Fn>
bool Resolve(void* handle, const char* name, Fn* out) {
  void* symbol = dlsym(handle, name);
  if (symbol == nullptr) return false;
  *out = reinterpret_cast<Fn>(symbol);
  return true;
}

}  // namespace

bool PluginLibrary::Open(const std::string& path, std::string* error) {
  // Reopening unloads the previous library first, so pointers taken from it must no longer be in
  // use.
  Close();
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* why = dlerror();
    *error = std::string("cannot load the plug-in: ") +
             (why != nullptr ? why : path.c_str());
    return false;
  }
  // Filled locally, so exports_ stays all null unless the four lookups succeed; the chain stops at
  // the first missing name, the one reported.
  PluginExports x;
  const char* missing = nullptr;
  if (!Resolve(handle_, "GetCommAgentInfo", &x.info)) {
    missing = "GetCommAgentInfo";
  } else if (!Resolve(handle_, "GetCommAgentInstance", &x.instance)) {
    missing = "GetCommAgentInstance";
  } else if (!Resolve(handle_, "CommAgentInit", &x.init)) {
    missing = "CommAgentInit";
  } else if (!Resolve(handle_, "GetCommAgentDependSvr", &x.depend)) {
    missing = "GetCommAgentDependSvr";
  }
  if (missing != nullptr) {
    *error = path + " does not export " + missing;
    Close();
    return false;
  }
  exports_ = x;
  return true;
}

void PluginLibrary::Close() {
  if (handle_ != nullptr) dlclose(handle_);
  handle_ = nullptr;
  exports_ = PluginExports{};
}

void* PluginLibrary::Symbol(const char* name) const {
  // The handle is tested because glibc's dlsym takes a null one as RTLD_DEFAULT and would search
  // beyond this library.
  return handle_ != nullptr ? dlsym(handle_, name) : nullptr;
}

}  // namespace kvxhost
