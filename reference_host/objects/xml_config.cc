#include "objects/xml_config.h"

namespace kvxhost {

int32_t XmlConfigNode::AddRef() { return add_refs_.fetch_add(1) + 1; }

ConfigObject* XmlConfigNode::GetChild(const char* name) { return Child(name); }

XmlConfigNode* XmlConfigNode::Child(const char* name) {
  if (name == nullptr) return nullptr;
  pugi::xml_node child = node_.child(name);
  return child ? document_->ViewOf(child) : nullptr;
}

const char* XmlConfigNode::GetAttrValue(const char* name) {
  if (name == nullptr) return nullptr;
  pugi::xml_attribute attr = node_.attribute(name);
  // The text lives in the parsed document, which outlives every view.
  return attr ? attr.value() : nullptr;
}

bool XmlConfig::LoadFile(const std::string& path, std::string* error) {
  return Check(document_.load_file(path.c_str()), error);
}

bool XmlConfig::LoadString(const std::string& text, std::string* error) {
  return Check(document_.load_string(text.c_str()), error);
}

bool XmlConfig::Check(const pugi::xml_parse_result& result,
                      std::string* error) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    views_.clear();
  }
  if (result) return true;
  if (result.status == pugi::status_file_not_found) {
    *error = "cannot open the file";
  } else if (result.status == pugi::status_io_error) {
    *error = "cannot read the file";
  } else {
    *error = std::string("not well-formed XML at offset ") +
             std::to_string(result.offset) + ": " + result.description();
  }
  return false;
}

XmlConfigNode* XmlConfig::Root() {
  pugi::xml_node root = document_.document_element();
  return root ? ViewOf(root) : nullptr;
}

XmlConfigNode* XmlConfig::ViewOf(pugi::xml_node node) {
  std::lock_guard<std::mutex> guard(mutex_);
  std::unique_ptr<XmlConfigNode>& view = views_[node.internal_object()];
  if (!view) view = std::make_unique<XmlConfigNode>(this, node);
  return view.get();
}

}  // namespace kvxhost
