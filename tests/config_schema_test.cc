// The strict check of the configuration file both programs read: unknown
// and repeated names are refused with the file, the line and the closest
// known name; paths that are not regular files are refused without a read.
#include "programs/config_schema.h"
#include "transport/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ostream>
#include <set>
#include <string>

namespace {

using kvxtool::ClosestName;
using kvxtool::SharedConfigSchema;

// A file both programs accept: every element, and an attribute of each
// settings table (the host's, the service's and the shared ones).
constexpr const char* kGood = R"(<?xml version="1.0"?>
<host>
  <!-- comments are fine anywhere -->
  <plugin library="" name="a"><args/></plugin>
  <pub><AppInfo SvrName="s" SvrID="1" AppName="a" AppID="2"/></pub>
  <stage workers="2" drop_percent="0.5"/>
  <workload threads="2" min_answered_percent="80" progress_ms="100"/>
  <transport endpoint="tcp://127.0.0.1:1" connect_timeout_ms="10"
             heartbeat_ms="0"/>
</host>
)";

// One row of the mistakes table: `name` ends up in the test's name, `file` is the XML text itself
// rather than a path, and `expected` is compared for equality, so rewording a message means
// changing its row too.
struct Mistake {
  const char* name;
  const char* file;
  const char* expected;  // the whole error line
};

// GoogleTest finds this by argument-dependent lookup; without it a row would be printed as raw
// bytes, pointers included, which can differ between runs.
void PrintTo(const Mistake& m, std::ostream* os) { *os << m.name; }

class ConfigSchemaMistakes : public testing::TestWithParam<Mistake> {};

TEST_P(ConfigSchemaMistakes, AreRefusedWithLineAndClosestName) {
  kvxhost::XmlConfig xml;
  std::string error;
  // Every row must load as XML, even the one that repeats an attribute: the mistakes are for Check
  // to find, and a row that failed to load would never reach it.
  ASSERT_TRUE(xml.LoadString(GetParam().file, &error)) << error;
  // "f.xml" is only the label that starts the error line; the text came from a string and no such
  // file is opened.
  EXPECT_FALSE(SharedConfigSchema().Check(xml, "f.xml", &error));
  EXPECT_EQ(error, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConfigSchemaMistakes,
    testing::Values(
        Mistake{"AttributeTypo",
                "<host>\n<workload thread='2'/>\n</host>",
                "f.xml:2: unknown attribute \"thread\" of <workload>; did "
                "you mean \"threads\"?"},
        Mistake{"AttributeOnAContinuedLine",
                "<host>\n<stage workers='1'\n\n       drop_percnt='50'/></host>",
                "f.xml:4: unknown attribute \"drop_percnt\" of <stage>; did "
                "you mean \"drop_percent\"?"},
        Mistake{"ElementTypo", "<host>\n\n<stag drop_percent='50'/></host>",
                "f.xml:3: unknown element <stag> in <host>; did you mean "
                "<stage>?"},
        Mistake{"NestedElementTypo",
                "<host><pub>\n<AppInf SvrName='s'/></pub></host>",
                "f.xml:2: unknown element <AppInf> in <pub>; did you mean "
                "<AppInfo>?"},
        Mistake{"CaseOfAName", "<host><pub><AppInfo SvrId='1'/></pub></host>",
                "f.xml:1: unknown attribute \"SvrId\" of <AppInfo>; did you "
                "mean \"SvrID\"?"},
        Mistake{"NothingClose",
                "<host><pub><AppInfo colour='red'/></pub></host>",
                "f.xml:1: unknown attribute \"colour\" of <AppInfo>; known "
                "attributes: \"AppID\", \"AppName\", \"SvrID\", \"SvrName\""},
        Mistake{"NoAttributesAtAll", "<host><plugin><args x='1'/></plugin></host>",
                "f.xml:1: unknown attribute \"x\" of <args>; known "
                "attributes: none"},
        Mistake{"DuplicateAttribute",
                "<host>\n<workload threads='4' calls='9' threads='2'/></host>",
                "f.xml:2: attribute \"threads\" of <workload> is given twice"},
        Mistake{"TextInAnElement", "<host>\n<workload>8</workload></host>",
                "f.xml:2: <workload> takes no text; values are attributes"},
        Mistake{"WrongRoot", "<hots/>",
                "f.xml:1: the root element must be <host>, not <hots>"}),
    [](const testing::TestParamInfo<Mistake>& info) {
      // GoogleTest takes only letters, digits and underscores here, and each name must be unique
      // within the table.
      return std::string(info.param.name);
    });

TEST(ConfigSchemaTest, AcceptsEveryNameOfBothPrograms) {
  kvxhost::XmlConfig xml;
  std::string error;
  ASSERT_TRUE(xml.LoadString(kGood, &error)) << error;
  EXPECT_TRUE(SharedConfigSchema().Check(xml, "f.xml", &error)) << error;
}

// Every row of every transport kind, of either program, is a name the file
// may use: a row only one program's table lists (such as the NATS
// service's subscriptions) is still read from the shared file.
TEST(ConfigSchemaTest, KnowsEveryRowOfEveryTransportKind) {
  const kvxtool::ConfigSchema schema = SharedConfigSchema();
  for (const kvxhost::KindInfo& info : kvxhost::TransportKindList()) {
    for (const bool host : {true, false}) {
      const auto settings = kvxhost::MakeKindSettings(info.kind, host);
      ASSERT_NE(settings, nullptr) << info.kind;
      for (const kvxhost::Setting& row : settings->Rows()) {
        const std::string text = std::string("<host><") + row.section + " " +
                                 row.attr + "='1'/></host>";
        kvxhost::XmlConfig xml;
        std::string error;
        ASSERT_TRUE(xml.LoadString(text, &error)) << error;
        EXPECT_TRUE(schema.Check(xml, "f.xml", &error))
            << info.kind << (host ? " host: " : " service: ") << error;
      }
    }
  }
}

// "thread" and "timout_ms" each lack one letter. "CALLS" differs from "calls" in all five letters,
// yet matches because only the case differs. "x" and "seed" are too far from every name, and an
// empty set has nothing to offer; both give an empty string.
TEST(ConfigSchemaTest, ClosestNameOnlyForLikelyTypos) {
  const std::set<std::string> known = {"threads", "timeout_ms", "calls"};
  EXPECT_EQ(ClosestName("thread", known), "threads");
  EXPECT_EQ(ClosestName("timout_ms", known), "timeout_ms");
  EXPECT_EQ(ClosestName("CALLS", known), "calls");
  EXPECT_EQ(ClosestName("x", known), "");
  EXPECT_EQ(ClosestName("seed", known), "");
  EXPECT_EQ(ClosestName("threads", {}), "");
}

// A directory and a FIFO are refused at once: a FIFO opened for reading
// would block until a writer came, and none comes here.
TEST(ConfigSchemaTest, PathsThatAreNotRegularFilesAreRefusedWithoutReading) {
  // A writable array, because mkdtemp replaces the X characters in place.
  char dir[] = "/tmp/kvx_config_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  // The .xml ending shows that the kind of file decides, not its name.
  const std::string fifo = std::string(dir) + "/config.xml";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  kvxhost::XmlConfig xml;
  std::string error;
  EXPECT_FALSE(xml.LoadFile(dir, &error));
  EXPECT_EQ(error, "is a directory, not a regular file: give the path of an "
                   "XML file");
  EXPECT_FALSE(xml.LoadFile(fifo, &error));
  EXPECT_EQ(error,
            "is a FIFO, not a regular file: give the path of an XML file");
  // The FIFO goes first, since rmdir removes only an empty directory.
  unlink(fifo.c_str());
  rmdir(dir);
}

TEST(ConfigSchemaTest, NotWellFormedSaysTheLine) {
  kvxhost::XmlConfig xml;
  std::string error;
  EXPECT_FALSE(xml.LoadString("<host>\n<pub>\n</host>", &error));
  EXPECT_NE(error.find("at line 3"), std::string::npos) << error;
}

}  // namespace
