// The plug-in as an integrator gets it: a shared library opened with dlopen
// (RTLD_LOCAL) and reached only through its exported factory and its
// interfaces. Two of them run side by side in one benchmark run:
//
//   after   the library built from this tree (build/default);
//   before  the library built from the pinned commit bench/run names
//           (KVX_BENCH_BEFORE_COMMIT there), found through the environment
//           variable KVX_BENCH_BEFORE_PLUGIN. When it is absent (a shallow
//           clone without that commit, or kvx_bench run by hand), its cases
//           are not registered and a line on standard error says so.
#ifndef KVX_BENCH_LOADED_H_
#define KVX_BENCH_LOADED_H_

#include <vector>

#include "bench_support.h"

namespace kvxbench {

// The libraries that could be opened, "after" first. Their async_slots is
// null: the table is out of reach through the interfaces.
const std::vector<PluginVariant>& LoadedVariants();

}  // namespace kvxbench

#endif  // KVX_BENCH_LOADED_H_
