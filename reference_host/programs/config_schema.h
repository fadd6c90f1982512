// The names a configuration file may use, and the strict check of a file
// against them.
//
// Both programs read one file, each its own parts of it, so each checks the
// file against every name either of them knows: a name meant for the other
// program is no typo. The names come from the programs' settings tables:
// each row (section, attribute) makes <section> a known element under the
// root and the attribute a known attribute of it, so a new setting is known
// as soon as it has a row. SharedConfigSchema() gathers the rows of both
// programs; a new table of rows is added there once.
//
// The check refuses, naming the file, the line and the closest known name:
// an element or attribute that is not known, an attribute given twice, and
// text inside an element.
#ifndef KVX_REFHOST_PROGRAMS_CONFIG_SCHEMA_H_
#define KVX_REFHOST_PROGRAMS_CONFIG_SCHEMA_H_

#include <map>
#include <set>
#include <string>
#include <vector>

#include "objects/xml_config.h"
#include "programs/settings_table.h"

namespace kvxtool {

class ConfigSchema {
 public:
  // `root` is the name of the root element.
  explicit ConfigSchema(std::string root);

  // Makes the element at `path` known, with `attributes`. A path names the
  // element from the root: "host/pub/AppInfo". Its parent must be known.
  void AllowElement(const std::string& path,
                    const std::vector<std::string>& attributes = {});
  // Each row makes <root>/<section> and its attribute known.
  void AllowSettings(const std::vector<Setting>& rows);

  // Checks the whole document. On failure answers false with one line in
  // *error: "FILE:LINE: what is wrong".
  bool Check(const kvxhost::XmlConfig& document, const std::string& file,
             std::string* error) const;

 private:
  struct Element {
    std::set<std::string> attributes;
    std::set<std::string> children;
  };
  bool CheckElement(const kvxhost::XmlConfig& document, pugi::xml_node node,
                    const std::string& path, const std::string& file,
                    std::string* error) const;

  const std::string root_;
  std::map<std::string, Element> elements_;  // by path
};

// The settings commagent-service reads from the file (its <stage> rows and
// every transport kind's service rows); a new setting of the service gets
// its row here or in its kind's settings, and is then both read by the
// service and known to the host's check.
std::vector<Setting> ServiceSettingsTable(kvxhost::ServiceStageOptions* stage,
                                          kvxhost::TransportKinds* transports);

// The schema of the file commagent-host and commagent-service share: the
// fixed elements (<plugin>, <pub>, <AppInfo>, ...) and the rows of every
// settings table of both programs.
ConfigSchema SharedConfigSchema();

// The name among `known` closest to `name` by edit distance, or empty when
// none is close enough to be a likely typo.
std::string ClosestName(const std::string& name,
                        const std::set<std::string>& known);

}  // namespace kvxtool

#endif  // KVX_REFHOST_PROGRAMS_CONFIG_SCHEMA_H_
