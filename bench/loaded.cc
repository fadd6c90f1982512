#include "loaded.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace kvxbench {
namespace {

// Opens `path` and finds its factory; null with a line on standard error
// when either fails. The library stays open for the program's life.
ComponentFactory Open(const char* what, const char* path) {
  if (path == nullptr || *path == '\0') {
    std::fprintf(stderr,
                 "kvx_bench: no %s library (set KVX_BENCH_%s_PLUGIN; "
                 "bench/run does): its cases are skipped\n",
                 what, what[0] == 'a' ? "AFTER" : "BEFORE");
    return nullptr;
  }
  void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "kvx_bench: %s library not loaded (%s): its cases "
                 "are skipped\n", what, dlerror());
    return nullptr;
  }
  void* factory = dlsym(library, "GetCommAgentInstance");
  if (factory == nullptr) {
    std::fprintf(stderr, "kvx_bench: %s library has no factory: skipped\n",
                 what);
    return nullptr;
  }
  return reinterpret_cast<ComponentFactory>(factory);
}

}  // namespace

const std::vector<PluginVariant>& LoadedVariants() {
  static const std::vector<PluginVariant> variants = [] {
    std::vector<PluginVariant> found;
    const char* after = std::getenv("KVX_BENCH_AFTER_PLUGIN");
    if (after == nullptr) after = KVX_BENCH_AFTER_DEFAULT;
    if (ComponentFactory make = Open("after", after)) {
      found.push_back({"after", make, nullptr});
    }
    if (ComponentFactory make =
            Open("before", std::getenv("KVX_BENCH_BEFORE_PLUGIN"))) {
      found.push_back({"before", make, nullptr});
    }
    return found;
  }();
  return variants;
}

}  // namespace kvxbench
