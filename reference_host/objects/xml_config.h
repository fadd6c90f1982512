// Configuration nodes backed by an XML document.
//
// XmlConfig parses a file once and hands out ConfigObject views of its
// elements: GetChild answers the first child element of that name,
// GetAttrValue the attribute's text. A view is a thin wrapper over the parsed
// node; the document owns every view it hands out, so a view and the texts it
// answers stay valid until the XmlConfig ends. AddRef only counts: the
// component that retains a node keeps it while the document lives, which the
// host arranges by ending the component first.
#ifndef KVX_REFHOST_OBJECTS_XML_CONFIG_H_
#define KVX_REFHOST_OBJECTS_XML_CONFIG_H_

#include <pugixml.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "host/framework.h"
#include "objects/thread_annotations.h"

namespace kvxhost {

class XmlConfig;

class XmlConfigNode final : public ConfigObject {
 public:
  XmlConfigNode(XmlConfig* document, pugi::xml_node node)
      : document_(document), node_(node) {}

  int32_t AddRef() override;
  // Null when there is no child element called `name`.
  ConfigObject* GetChild(const char* name) override;
  // Null when the element has no attribute called `name`.
  const char* GetAttrValue(const char* name) override;

  // Host-side: the same lookup, typed.
  XmlConfigNode* Child(const char* name);
  pugi::xml_node node() const { return node_; }
  int32_t add_refs() const { return add_refs_.load(); }

 private:
  XmlConfig* const document_;
  const pugi::xml_node node_;
  std::atomic<int32_t> add_refs_{0};
};

class XmlConfig {
 public:
  XmlConfig() = default;
  XmlConfig(const XmlConfig&) = delete;
  XmlConfig& operator=(const XmlConfig&) = delete;

  // Parses `path`. On failure answers false and puts one line saying what is
  // wrong (without the file name) in *error. A path that is not a regular
  // file (a directory, a FIFO, a device) is refused before anything is
  // read from it, so it never blocks.
  bool LoadFile(const std::string& path, std::string* error);
  // Parses XML text; the same contract as LoadFile.
  bool LoadString(const std::string& text, std::string* error);

  // The line (from 1) where `node` or `attr` of this document starts; 0
  // when unknown.
  int LineOf(pugi::xml_node node) const;
  int LineOf(pugi::xml_attribute attr) const;

  // The document's root element, or null when the document is empty.
  XmlConfigNode* Root();

  // The one view of `node`, made on first use. Thread-safe.
  XmlConfigNode* ViewOf(pugi::xml_node node);

 private:
  bool Parse(std::string text, std::string* error);
  int LineAtOffset(ptrdiff_t offset) const;

  // The text as read, and the copy the document was parsed from in place:
  // names and values point into `buffer_`, and their offsets there are
  // offsets into `text_`, which gives their lines.
  std::string text_;
  std::string buffer_;
  pugi::xml_document document_;
  Mutex mutex_;
  // Owns the views, keyed by the node they show.
  std::map<pugi::xml_node_struct*, std::unique_ptr<XmlConfigNode>> views_
      KVXH_GUARDED_BY(mutex_);
};

}  // namespace kvxhost

#endif  // KVX_REFHOST_OBJECTS_XML_CONFIG_H_
