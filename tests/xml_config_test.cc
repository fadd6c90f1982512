// Configuration nodes over a parsed XML document.
#include "objects/xml_config.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// An attribute that is present but empty answers "", while a missing one answers nullptr, so
// callers can tell the two apart.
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
  EXPECT_STREQ(info->GetAttrValue("SvrID"), "");
  EXPECT_EQ(info->GetAttrValue("AppName"), nullptr);
  EXPECT_EQ(info->GetAttrValue(nullptr), nullptr);
  EXPECT_EQ(pub->GetChild("appinfo"), nullptr) << "names match by case";
  EXPECT_EQ(root->GetChild(nullptr), nullptr);

  // The first AddRef answers 1, so the count starts at zero. Child("pub") then reads 2 because it
  // reaches the same view that GetChild returned.
  EXPECT_EQ(pub->AddRef(), 1);
  EXPECT_EQ(pub->AddRef(), 2);
  EXPECT_EQ(root->Child("pub")->add_refs(), 2);
}

TEST(XmlConfigTest, BadInputSaysWhatIsWrong) {
  kvxhost::XmlConfig xml;
  std::string error;
  EXPECT_FALSE(xml.LoadString("<host><pub></host>", &error));
  EXPECT_NE(error.find("not well-formed XML"), std::string::npos) << error;
  // The same string is reused on purpose: the exact match below holds only if LoadFile replaces
  // the earlier message instead of appending to it.
  EXPECT_FALSE(xml.LoadFile("/nonexistent/host.xml", &error));
  EXPECT_EQ(error, "cannot open the file");
}

}  // namespace
