#include "programs/config_schema.h"

#include <algorithm>
#include <cctype>

#include "programs/host_settings.h"

namespace kvxtool {

namespace {

// Edit distance, letters compared without case ("svrid" is one step from
// nothing but "SvrID" reads as a typo of it).
size_t Distance(const std::string& a, const std::string& b) {
  // One row of the edit-distance table is enough: before pass i, row[j] is the cost of turning the
  // first i - 1 letters of a into the first j letters of b.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      // Saves the old row[j] before it is overwritten, because the next column needs it as its
      // diagonal.
      const size_t above = row[j];
      const bool same =
          std::tolower(static_cast<unsigned char>(a[i - 1])) ==
          std::tolower(static_cast<unsigned char>(b[j - 1]));
      // The three choices are dropping a letter of a, adding one of b, and replacing or keeping
      // one. Two swapped neighbours cost two edits.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::string List(const std::set<std::string>& names, const char* open,
                 const char* close) {
  // An element without attributes or children then gives "known attributes: none" instead of a
  // message that ends at the colon.
  if (names.empty()) return "none";
  std::string out;
  for (const std::string& name : names) {
    if (!out.empty()) out += ", ";
    out += open + name + close;
  }
  return out;
}

std::string Where(const std::string& file, int line) {
  // A line number of zero or less counts as unknown, and the message names the file alone.
  return line > 0 ? file + ":" + std::to_string(line) : file;
}

}  // namespace

std::string ClosestName(const std::string& name,
                        const std::set<std::string>& known) {
  std::string best;
  size_t best_distance = 0;
  for (const std::string& candidate : known) {
    const size_t d = Distance(name, candidate);
    // The strict comparison keeps the first of equally close names in set order, so the suggestion
    // is the same on each run.
    if (best.empty() || d < best_distance) {
      best = candidate;
      best_distance = d;
    }
  }
  // A likely typo: a third of the longer name at most, and never more than
  // three edits.
  const size_t longer = std::max(name.size(), best.size());
  // "SvrNmae" is two edits from "SvrName" and 7 / 3 allows two, so it is suggested; "AppDI" is
  // also two from "AppID", but 5 / 3 allows one, so nothing is.
  const size_t limit = std::min<size_t>(3, std::max<size_t>(1, longer / 3));
  return !best.empty() && best_distance <= limit ? best : std::string();
}

ConfigSchema::ConfigSchema(std::string root) : root_(std::move(root)) {
  // Creates the root's entry, which CheckElement looks up even if nothing else was registered.
  elements_[root_];
}

void ConfigSchema::AllowElement(const std::string& path,
                                const std::vector<std::string>& attributes) {
  Element& element = elements_[path];
  element.attributes.insert(attributes.begin(), attributes.end());
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos) {
    // Links the element to its direct parent only: "host/pub/AppInfo" adds "AppInfo" to "host/pub"
    // but does not add "pub" to "host".
    elements_[path.substr(0, slash)].children.insert(path.substr(slash + 1));
  }
}

void ConfigSchema::AllowSettings(const std::vector<Setting>& rows) {
  for (const Setting& row : rows) {
    AllowElement(root_ + "/" + row.section, {row.attr});
  }
}

bool ConfigSchema::Check(const kvxhost::XmlConfig& document,
                         const std::string& file, std::string* error) const {
  kvxhost::XmlConfigNode* view =
      const_cast<kvxhost::XmlConfig&>(document).Root();
  if (view == nullptr) {
    *error = file + ": the file holds no element; the root must be <" + root_ +
             ">";
    return false;
  }
  const pugi::xml_node root = view->node();
  if (root.name() != root_) {
    *error = Where(file, document.LineOf(root)) + ": the root element must be <" +
             root_ + ">, not <" + root.name() + ">";
    return false;
  }
  return CheckElement(document, root, root_, file, error);
}

bool ConfigSchema::CheckElement(const kvxhost::XmlConfig& document,
                                pugi::xml_node node, const std::string& path,
                                const std::string& file,
                                std::string* error) const {
  // at() finds an entry because the caller has already matched the name in the parent's children,
  // and AllowElement creates an entry for each such child.
  const Element& known = elements_.at(path);
  const std::string name = node.name();
  std::set<std::string> seen;
  for (pugi::xml_attribute attr : node.attributes()) {
    const std::string attr_name = attr.name();
    const std::string where = Where(file, document.LineOf(attr));
    // The match is exact in case while the suggestion ignores it, so "svrid" is refused with
    // "SvrID" offered.
    if (known.attributes.count(attr_name) == 0) {
      const std::string close = ClosestName(attr_name, known.attributes);
      *error = where + ": unknown attribute \"" + attr_name + "\" of <" +
               name + ">; " +
               (close.empty() ? "known attributes: " +
                                    List(known.attributes, "\"", "\"")
                              : "did you mean \"" + close + "\"?");
      return false;
    }
    // pugixml keeps repeated attributes as separate nodes, so they have to be detected here.
    if (!seen.insert(attr_name).second) {
      *error = where + ": attribute \"" + attr_name + "\" of <" + name +
               "> is given twice";
      return false;
    }
  }
  for (pugi::xml_node child : node.children()) {
    const std::string where = Where(file, document.LineOf(child));
    switch (child.type()) {
      case pugi::node_element: {
        const std::string child_name = child.name();
        if (known.children.count(child_name) == 0) {
          const std::string close = ClosestName(child_name, known.children);
          *error = where + ": unknown element <" + child_name + "> in <" +
                   name + ">; " +
                   (close.empty() ? "known elements: " +
                                        List(known.children, "<", ">")
                                  : "did you mean <" + close + ">?");
          return false;
        }
        // The failing call has already filled *error, so the outer levels just pass false up.
        // Recursion goes no deeper than the registered paths.
        if (!CheckElement(document, child, path + "/" + child_name, file,
                          error)) {
          return false;
        }
        break;
      }
      // Indentation between elements passes as long as the parser makes no text node of it, which
      // is pugixml's default.
      case pugi::node_pcdata:
      case pugi::node_cdata:
        *error = where + ": <" + name +
                 "> takes no text; values are attributes";
        return false;
      default:
        break;  // comments, processing instructions, declarations
    }
  }
  return true;
}

std::vector<Setting> ServiceSettingsTable(kvxhost::ServiceStageOptions* stage,
                                          kvxhost::TransportKinds* transports) {
  std::vector<Setting> table = StageSettings(stage);
  const std::vector<Setting> rows = transports->Rows();
  table.insert(table.end(), rows.begin(), rows.end());
  return table;
}

ConfigSchema SharedConfigSchema() {
  ConfigSchema schema("host");
  // Handed to the plug-in as they are: it reads these and nothing else.
  schema.AllowElement("host/plugin");
  schema.AllowElement("host/plugin/args");
  schema.AllowElement("host/pub");
  schema.AllowElement("host/pub/AppInfo",
                      {"SvrName", "SvrID", "AppName", "AppID"});
  // Every settings table of both programs, over scratch targets: only the
  // names are wanted.
  HostSettings host;
  int seed = 0;
  schema.AllowSettings(HostSettingsTable(&host, &seed));
  kvxhost::ServiceStageOptions stage;
  kvxhost::TransportKinds transports(/*host=*/false);
  schema.AllowSettings(ServiceSettingsTable(&stage, &transports));
  MetricsOptions metrics;
  schema.AllowSettings(MetricsSettings(&metrics, /*host=*/false));
  return schema;
}

}  // namespace kvxtool
