// Configuration nodes over a parsed XML document.
#include "objects/xml_config.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Parses small documents from strings and checks what the nodes answer, which input is refused and
// what the error text says. Lookups go from Root down through child elements to attribute values,
// and a missing name or a null one answers null. Each test has its own XmlConfig, and a failed
// load reports its reason through the error string.
TEST(XmlConfigTest, ChildrenAndAttributesAnswerNullWhenMissing) {
  kvxhost::XmlConfig xml;
  std::string error;
  ASSERT_TRUE(xml.LoadString(
      "<host><pub><AppInfo SvrName='trade' SvrID=''/></pub></host>", &error))
      << error;
  kvxhost::XmlConfigNode* root = xml.Root();
  ASSERT_NE(root, nullptr);
  ConfigObject* pub = root->GetChild("pub");
  ASSERT_NE(pub, nullptr);
  EXPECT_EQ(root->GetChild("pub"), pub) << "one view per element";
  ConfigObject* info = pub->GetChild("AppInfo");
  ASSERT_NE(info, nullptr);
  EXPECT_STREQ(info->GetAttrValue("SvrName"), "trade");
  // An attribute that is present but empty gives "", so callers can tell it from the missing
  // AppName, which gives null.
  EXPECT_STREQ(info->GetAttrValue("SvrID"), "");
  EXPECT_EQ(info->GetAttrValue("AppName"), nullptr);
  EXPECT_EQ(info->GetAttrValue(nullptr), nullptr);
  EXPECT_EQ(pub->GetChild("appinfo"), nullptr) << "names match by case";
  EXPECT_EQ(root->GetChild(nullptr), nullptr);

  EXPECT_EQ(pub->AddRef(), 1);
  EXPECT_EQ(pub->AddRef(), 2);
  // Child reaches the same view as GetChild, so it sees both references added through pub.
  EXPECT_EQ(root->Child("pub")->add_refs(), 2);
}

// A character reference to 0 would end the value it sits in, silently:
// refused wherever it is, with its line; other references are read.
TEST(XmlConfigTest, ACharacterReferenceToZeroIsRefused) {
  const struct {
    const char* text;
    bool ok;
  } cases[] = {
      {"<host>\n<t service='e&#0;x'/></host>", false},
      {"<host>\n<t service='e&#000;x'/></host>", false},
      {"<host>\n<t service='e&#x0;x'/></host>", false},
      {"<host>\n<t service='e&#X00;x'/></host>", false},
      {"<host>\n<t>a&#0;b</t></host>", false},
      {"<host>\n<t service='e&#48;x&#x41;&#10;'/></host>", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    kvxhost::XmlConfig xml;
    std::string error;
    EXPECT_EQ(xml.LoadString(c.text, &error), c.ok) << error;
    if (!c.ok) {
      EXPECT_NE(error.find("character reference to 0 at line 2"),
                std::string::npos)
          << error;
    }
  }
  kvxhost::XmlConfig xml;
  std::string error;
  ASSERT_TRUE(xml.LoadString("<h><t v='e&#48;x'/></h>", &error)) << error;
  // The reference is replaced by the character it names, so e, &#48; and x read as three
  // characters.
  EXPECT_STREQ(xml.Root()->Child("t")->GetAttrValue("v"), "e0x");
}

TEST(XmlConfigTest, BadInputSaysWhatIsWrong) {
  kvxhost::XmlConfig xml;
  std::string error;
  EXPECT_FALSE(xml.LoadString("<host><pub></host>", &error));
  EXPECT_NE(error.find("not well-formed XML"), std::string::npos) << error;
  // Uses the same error string as the failed parse above; the exact comparison below shows that
  // the old text is replaced, not added to.
  EXPECT_FALSE(xml.LoadFile("/nonexistent/host.xml", &error));
  EXPECT_EQ(error, "cannot open the file");
}

}  // namespace
