#include "loaded.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "objects/plugin_library.h"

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
  // Never closed (nor destroyed): components made by them live until the
  // program ends.
  static auto* const kept =
      new std::vector<std::unique_ptr<kvxhost::PluginLibrary>>;
  auto library = std::make_unique<kvxhost::PluginLibrary>();
  std::string error;
  if (!library->Open(path, &error)) {
    std::fprintf(stderr, "kvx_bench: %s library not loaded (%s): its cases "
                 "are skipped\n", what, error.c_str());
    return nullptr;
  }
  kept->push_back(std::move(library));
  return kept->back()->exports().instance;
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
