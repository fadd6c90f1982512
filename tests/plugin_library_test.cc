// The library as a host sees it: loaded with dlopen, reached only through
// the four functions it exports by name; and the loader's refusals.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "commagent/plugin_info.h"
#include "support/alloc_hooks.h"
#include "support/plugin_library.h"

namespace {

// What is not the plug-in is refused with a line saying why, and the loader
// then holds nothing.
TEST(PluginLoaderTest, RefusesWhatIsNotThePlugin) {
  const struct {
    const char* path;
    const char* line;
  } cases[] = {
      {"/nonexistent/libkvx_comm_agent.so", "cannot load the plug-in: "},
      // A library that loads but is not the plug-in.
      {"libm.so.6", "libm.so.6 does not export GetCommAgentInfo"},
  };
  for (const auto& c : cases) {
    kvxhost::PluginLibrary library;
    std::string error;
    EXPECT_FALSE(library.Open(c.path, &error)) << c.path;
    EXPECT_NE(error.find(c.line), std::string::npos) << error;
    EXPECT_FALSE(library.is_open()) << c.path;
    EXPECT_FALSE(library.exports().complete()) << c.path;
    EXPECT_EQ(library.exports().info, nullptr) << c.path;
    EXPECT_EQ(library.Symbol("GetCommAgentInfo"), nullptr) << c.path;
  }
}

class PluginLibraryTest : public ::testing::Test {
 protected:
  // Each test loads the library afresh and unloads it at its end.
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(library_.Open(kvxtest::PluginPath(), &error)) << error;
    const kvxhost::PluginExports& x = library_.exports();
    info_fn_ = x.info;
    instance_fn_ = x.instance;
    init_fn_ = x.init;
    depend_fn_ = x.depend;
    ASSERT_NE(info_fn_, nullptr);
    ASSERT_NE(instance_fn_, nullptr);
    ASSERT_NE(init_fn_, nullptr);
    ASSERT_NE(depend_fn_, nullptr);
  }
  void TearDown() override { library_.Close(); }
  void* Sym(const char* name) { return library_.Symbol(name); }

  kvxhost::PluginLibrary library_;
  CommAgentInfoFn info_fn_ = nullptr;
  CommAgentInstanceFn instance_fn_ = nullptr;
  CommAgentInitFn init_fn_ = nullptr;
  CommAgentDependSvrFn depend_fn_ = nullptr;
};

// The dynamic symbol table holds the four functions and nothing else the
// library defines.
TEST_F(PluginLibraryTest, ExportsExactlyTheFourFunctions) {
  const std::string command =
      std::string("nm -D --defined-only ") + kvxtest::PluginPath();
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::set<std::string> exported;
  char line[512];
  while (std::fgets(line, sizeof(line), pipe) != nullptr) {
    char address[64], type[8], name[400];
    if (std::sscanf(line, "%63s %7s %399s", address, type, name) == 3) {
      exported.insert(name);
    }
  }
  ASSERT_EQ(pclose(pipe), 0) << "nm failed";
  EXPECT_EQ(exported,
            (std::set<std::string>{"CommAgentInit", "GetCommAgentDependSvr",
                                   "GetCommAgentInfo",
                                   "GetCommAgentInstance"}));
}

TEST_F(PluginLibraryTest, DescriptorFillsItsSixFields) {
  PluginInfo info;
  std::memset(&info, 0xAB, sizeof(info));
  ASSERT_EQ(info_fn_(0, &info), 1);
  EXPECT_STREQ(info.pluginId, "commagent");
  EXPECT_EQ(info.version, 20090702);
  EXPECT_EQ(reinterpret_cast<void*>(info.init), Sym("CommAgentInit"));
  EXPECT_EQ(reinterpret_cast<void*>(info.getInstance),
            Sym("GetCommAgentInstance"));
  EXPECT_EQ(reinterpret_cast<void*>(info.getDependSvr),
            Sym("GetCommAgentDependSvr"));
  // "Mmm dd yyyy hh:mm:ss": 20 characters, day padded with a blank.
  ASSERT_NE(info.buildTime, nullptr);
  const std::string built = info.buildTime;
  ASSERT_EQ(built.size(), 20u) << built;
  const std::string months = "JanFebMarAprMayJunJulAugSepOctNovDec";
  EXPECT_EQ(months.find(built.substr(0, 3)) % 3, 0u) << built;
  EXPECT_NE(months.find(built.substr(0, 3)), std::string::npos) << built;
  for (size_t i : {3u, 11u}) EXPECT_EQ(built[i], ' ') << built;
  EXPECT_TRUE(built[4] == ' ' || (built[4] >= '0' && built[4] <= '3')) << built;
  for (size_t i : {5u, 7u, 8u, 9u, 10u, 12u, 13u, 15u, 16u, 18u, 19u}) {
    EXPECT_TRUE(built[i] >= '0' && built[i] <= '9') << built << " at " << i;
  }
  EXPECT_EQ(built[14], ':');
  EXPECT_EQ(built[17], ':');
}

TEST_F(PluginLibraryTest, OtherIndexesLeaveEveryByteAlone) {
  for (int32_t index : {1, -1, 2, 2147483647}) {
    unsigned char record[sizeof(PluginInfo)];
    std::memset(record, 0x5C, sizeof(record));
    EXPECT_EQ(info_fn_(index, reinterpret_cast<PluginInfo*>(record)), 0)
        << index;
    for (unsigned char byte : record) ASSERT_EQ(byte, 0x5C) << index;
  }
  EXPECT_EQ(info_fn_(0, nullptr), 1) << "index 0 exists without a record";
}

TEST_F(PluginLibraryTest, DependencyListWalksToItsEmptyEntry) {
  std::vector<std::string> entries;
  for (const char* p = depend_fn_(nullptr); *p != '\0';
       p += std::strlen(p) + 1) {
    entries.emplace_back(p);
  }
  EXPECT_EQ(entries, (std::vector<std::string>{
                         "com.quorvel.mosra.m2core",
                         "com.quorvel.mosra.esbmessagefactory",
                         "com.quorvel.mosra.log",
                         "com.quorvel.mosra.m2packsvr"}));
}

TEST_F(PluginLibraryTest, ComponentsAreIndependent) {
  IMessageService* a = instance_fn_();
  IMessageService* b = instance_fn_();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  a->SetName("first");
  b->SetName("second");
  EXPECT_EQ(init_fn_(a, nullptr), 0);
  EXPECT_EQ(init_fn_(nullptr, nullptr), 0);
  EXPECT_EQ(a->Release(), 1);
  EXPECT_STREQ(b->GetName(), "second");
  EXPECT_EQ(b->GetServiceKind(), 7);
  void* face = nullptr;
  EXPECT_EQ(b->QueryInterface("iCommAgent", &face), 1);
  EXPECT_NE(face, nullptr);
  EXPECT_EQ(b->Release(), 1);
}

// Each allocation GetCommAgentInstance makes fails once in turn: it answers
// null and leaks nothing (the ASan build checks at exit), and the next call
// succeeds.
TEST_F(PluginLibraryTest, InstanceSurvivesEveryAllocationFailure) {
  int points = 0;
  for (int n = 1;; ++n) {
    kvxtest::FailNthAllocation(n);
    IMessageService* component = instance_fn_();
    const bool injected = kvxtest::FailureInjected();
    kvxtest::FailNthAllocation(0);
    if (!injected) {
      ASSERT_NE(component, nullptr);
      component->Release();
      break;
    }
    ++points;
    EXPECT_EQ(component, nullptr) << "allocation " << n;
    IMessageService* retry = instance_fn_();
    ASSERT_NE(retry, nullptr) << "after failing allocation " << n;
    retry->Release();
    ASSERT_LT(n, 100) << "runaway loop";
  }
  // The component, its three faces, the manager's function entry and its
  // table node, and the two pending-call tables.
  EXPECT_GE(points, 7);
}

}  // namespace
