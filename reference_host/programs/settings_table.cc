#include "programs/settings_table.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <set>
#include <iostream>

#include "objects/printable.h"
#include "ops/metrics_endpoint.h"
#include "transport/registry.h"

namespace kvxtool {

namespace {

std::string Trim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  // Text made up only of blanks becomes empty. Past this point a non-blank character exists, so
  // `last` is valid: "  12 " gives first 2 and last 3, and two characters are kept.
  if (first == std::string::npos) return std::string();
  const size_t last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// HOST:PORT of a tcp endpoint: HOST is a name, an address or [IPv6]; PORT
// a number (listening: also * or 0).
bool TcpAddressOk(const std::string& address, bool listen, std::string* why) {
  // Searches from the right because an IPv6 host has colons of its own: "[::1]:5555" splits into
  // "[::1]" and "5555".
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos || colon + 1 == address.size()) {
    *why = "it has no :PORT";
    return false;
  }
  const std::string host = address.substr(0, colon);
  const std::string port = address.substr(colon + 1);
  // More than two characters are required, so a bare "[]" does not count as bracketed and is
  // refused below for its brackets. What stands between the brackets is not examined here.
  const bool bracketed =
      host.size() > 2 && host.front() == '[' && host.back() == ']';
  // A colon left in an unbracketed host means the split was ambiguous: "::1:5555" yields the host
  // "::1" and is refused, so an IPv6 address has to be bracketed. A slash is refused as well,
  // which catches a path written before the port.
  if (host.empty() ||
      (!bracketed && host.find_first_of(":/[]; ") != std::string::npos)) {
    *why = "\"" + host + "\" is not a host";
    return false;
  }
  if (listen && port == "*") return true;
  int value = -1;
  const char* end = port.data() + port.size();
  const auto parsed = std::from_chars(port.data(), end, value);
  // Three things must hold: a number was read, it used up the whole port text, and it is in range.
  // "80x" stops before the end, "70000" is too large, and "0" passes only for a listener.
  if (parsed.ec != std::errc() || parsed.ptr != end || value < (listen ? 0 : 1) ||
      value > 65535) {
    *why = "the port \"" + port + "\" is not a number from " +
           (listen ? "0" : "1") + " to 65535";
    return false;
  }
  return true;
}

// Stores `raw` into the setting's target. On failure answers false with what
// is wrong in *why.
bool Assign(const Setting& setting, const std::string& raw, std::string* why) {
  // Numbers are parsed from the trimmed copy, while text and endpoints are checked and stored from
  // `raw`, blanks included. In every case the target is written only after the checks pass, so a
  // refused value leaves it as it was.
  const std::string text = Trim(raw);
  switch (setting.kind) {
    case Setting::kText:
      *static_cast<std::string*>(setting.target) = raw;
      return true;
    // Both endpoint kinds share a std::string target and differ only in the rules and the wording
    // of the error. A connecting endpoint keeps its whole comma-separated list in that one string.
    case Setting::kConnectEndpoints:
    case Setting::kListenEndpoint: {
      const bool listen = setting.kind == Setting::kListenEndpoint;
      std::string detail;
      if (!EndpointSyntaxOk(raw, listen, &detail)) {
        *why = std::string("must be ") +
               (listen ? kListenEndpointForm : kConnectEndpointForm) + " (" +
               detail + ")";
        return false;
      }
      *static_cast<std::string*>(setting.target) = raw;
      return true;
    }
    case Setting::kInt: {
      // Parsed as 64 bits so that a number too large for an int, such as 3000000000, still gets
      // the message that names the limits. The cast to int below is sound as long as each row's
      // min and max fit an int.
      int64_t value = 0;
      const char* end = text.data() + text.size();
      const auto parsed = std::from_chars(text.data(), end, value);
      // from_chars stops at the first character it cannot use, so the end test is what refuses
      // "12ms" and "1.5".
      if (text.empty() || parsed.ec != std::errc() || parsed.ptr != end) {
        *why = "is not a whole number";
        return false;
      }
      if (value < setting.min || value > setting.max) {
        *why = "must be between " + std::to_string(setting.min) + " and " +
               std::to_string(setting.max);
        return false;
      }
      *static_cast<int*>(setting.target) = static_cast<int>(value);
      return true;
    }
    case Setting::kPercent: {
      char* end = nullptr;
      // strtod sets errno on a range error but does not clear it on success, so a value left from
      // an earlier call would look like a failure.
      errno = 0;
      const double value = std::strtod(text.c_str(), &end);
      // The empty test is needed: for empty text strtod leaves `end` at the start, which is also
      // the end, and the last comparison would let it through as 0.
      if (text.empty() || errno != 0 || end != text.c_str() + text.size()) {
        *why = "is not a number";
        return false;
      }
      // Written as a negated "in range" because strtod accepts "nan". Each comparison with NaN is
      // false, so this form refuses it, whereas value < 0 || value > 100 would let it pass.
      if (!(value >= 0 && value <= 100)) {
        *why = "must be a percentage between 0 and 100";
        return false;
      }
      *static_cast<double*>(setting.target) = value;
      return true;
    }
  }
  // Reached only for a kind that no case handles; *why is not set then, so a new kind needs its
  // own case above.
  return false;
}

}  // namespace

// Checks form only: no name is resolved and no path is opened. The answer is true only if every
// part passes, and *why describes the first one that does not.
bool EndpointSyntaxOk(const std::string& endpoint, bool listen,
                      std::string* why) {
  std::vector<std::string> parts;
  if (listen) {
    parts.push_back(endpoint);
  } else {
    size_t start = 0;
    for (;;) {
      const size_t comma = endpoint.find(',', start);
      // For the last part `comma` is npos, and the large count that results is cut to the end of
      // the string by substr. After a trailing comma `start` equals the size, which substr allows,
      // and the empty part it yields is refused below.
      parts.push_back(Trim(endpoint.substr(start, comma - start)));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  for (const std::string& part : parts) {
    if (part.empty()) {
      *why = "an endpoint is empty";
      return false;
    }
    // compare clips to the part's length, so a text shorter than six characters is simply unequal.
    // The scheme is matched in lower case only.
    if (part.compare(0, 6, "ipc://") == 0) {
      if (part.size() == 6) {
        *why = "ipc:// has no path";
        return false;
      }
      // The path itself is not examined, so ipc parts skip the host and port check.
      continue;
    }
    if (part.compare(0, 6, "tcp://") != 0) {
      *why = "it has no tcp:// or ipc:// scheme";
      return false;
    }
    if (!TcpAddressOk(part.substr(6), listen, why)) return false;
  }
  return true;
}

CommandLine ParseCommandLine(CLI::App* app, int argc, char** argv,
                             std::string* error) {
  // CLI11 reports both a help request and a mistake by throwing. CallForHelp derives from
  // ParseError, so its handler must come first; otherwise --help would end as a usage error.
  try {
    app->parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app->help();
    return CommandLine::kHelpShown;
  } catch (const CLI::ParseError& e) {
    *error = std::string(e.what()) + " (see --help)";
    return CommandLine::kError;
  }
  return CommandLine::kParsed;
}

std::vector<Setting> StageSettings(kvxhost::ServiceStageOptions* st) {
  using K = Setting::Kind;
  // The percentage rows give no limits because Assign holds every kPercent value to 0..100. Rules
  // that involve two fields, such as the sum of drop_percent and late_percent, cannot be expressed
  // in a row and are left to the caller.
  return {
      {"stage", "workers", "--workers",
       "threads of the service stage that answer requests", K::kInt,
       &st->workers, 1, 256},
      {"stage", "delay_us", "--delay-us",
       "base delay before a request is answered, microseconds", K::kInt,
       &st->delay_us, 0, 10000000},
      {"stage", "jitter_us", "--jitter-us",
       "random extra delay, up to this many microseconds", K::kInt,
       &st->jitter_us, 0, 10000000},
      {"stage", "drop_percent", "--drop-percent",
       "share of requests that get no answer at all, percent", K::kPercent,
       &st->drop_percent},
      {"stage", "late_percent", "--late-percent",
       "share of requests answered only after late_delay_ms, percent",
       K::kPercent, &st->late_percent},
      {"stage", "late_delay_ms", "--late-delay-ms",
       "delay of a late answer, milliseconds; must exceed timeout_ms",
       K::kInt, &st->late_delay_ms, 0, 600000},
      {"stage", "type3_percent", "--type3-percent",
       "share of answers sent with packet type 3 instead of 1, percent",
       K::kPercent, &st->type3_percent},
      {"stage", "queue_max", "--queue-max",
       "requests waiting for their answer; past it requests are refused",
       K::kInt, &st->queue_max, 1, 1000000},
  };
}

std::vector<Setting> MetricsSettings(MetricsOptions* m, bool host) {
  using K = Setting::Kind;
  std::vector<Setting> rows = {
      {"metrics", host ? "host_listen" : "service_listen", "--metrics-listen",
       "serve /metrics (Prometheus), /healthz and /readyz over HTTP at "
       "HOST:PORT (PORT alone: loopback; 0: a free port)",
       K::kText, &m->listen},
  };
  if (host) {
    rows.push_back({"metrics", "linger_ms", "--metrics-linger-ms",
                    "keep the metrics endpoint up this long after the run, "
                    "so that a last scrape sees the final counts, "
                    "milliseconds",
                    K::kInt, &m->linger_ms, 0, 3600000});
  }
  return rows;
}

std::string MetricsListenProblem(const MetricsOptions& m, bool host) {
  if (m.listen.empty()) return std::string();
  std::string form, why;
  if (kvxops::ParseListenAddress(m.listen, &form, &why)) return std::string();
  return std::string("--metrics-listen (") +
         (host ? "host_listen" : "service_listen") + " of <metrics>) \"" +
         kvxhost::Printable(m.listen) + "\": " + why;
}

std::string TransportReason(const CLI::App& app, kvxhost::XmlConfigNode* root,
                            const std::string& file,
                            const kvxhost::TransportKinds& kinds) {
  const std::vector<kvxhost::KindInfo>& list = kvxhost::TransportKindList();
  std::vector<const char*> flags;
  for (const kvxhost::KindInfo& info : list) {
    if (info.select_flag != nullptr) flags.push_back(info.select_flag);
  }
  flags.push_back("--transport-kind");
  for (const char* flag : flags) {
    const CLI::Option* option = app.get_option_no_throw(flag);
    if (option != nullptr && option->count() > 0) {
      return std::string(flag) + " was given";
    }
  }
  kvxhost::XmlConfigNode* node =
      root != nullptr ? root->Child("transport") : nullptr;
  if (node != nullptr && node->node().attribute("kind")) {
    return "kind=\"" + kvxhost::Printable(node->node().attribute("kind").value()) +
           "\" of <transport> in " + file;
  }
  if (kinds.kind() != list.front().kind) return "kind=\"" + kinds.kind() + "\"";
  // The default kind: what would have picked another.
  std::string others;
  for (size_t i = 1; i < list.size(); ++i) {
    if (i > 1) others += i + 1 == list.size() ? " or " : ", ";
    if (list[i].select_flag != nullptr) {
      others += std::string(list[i].select_flag) + " or ";
    }
    others += std::string("kind=\"") + list[i].kind + "\"";
  }
  return std::string(list.front().name) + " unless " + others +
         " of <transport> is given";
}

std::string TransportKindProblem(const CLI::App& app,
                                 kvxhost::XmlConfigNode* root,
                                 const std::string& file,
                                 const kvxhost::TransportKinds& kinds,
                                 const std::string& reason) {
  // Read by every kind: the kind itself, and the timings the host's
  // default rows hold for all (kvxhost::SharedTimings).
  const std::set<std::string> shared = {"kind", "connect_timeout_ms",
                                        "drain_ms", "fail_fast",
                                        "send_timeout_ms"};
  const std::string uses = std::string(", and this run uses ") +
                           kinds.info().name + " (" + reason + ")";
  kvxhost::XmlConfigNode* node =
      root != nullptr ? root->Child("transport") : nullptr;
  for (const kvxhost::KindInfo& info : kvxhost::TransportKindList()) {
    if (kinds.kind() == info.kind) continue;
    const std::string other = std::string(" is read by ") + info.name + " only";
    // Scratch targets, both programs' rows: only the names are wanted.
    for (const bool host : {true, false}) {
      const std::unique_ptr<kvxhost::KindSettings> scratch =
          kvxhost::MakeKindSettings(info.kind, host);
      for (const Setting& row : scratch->Rows()) {
        if (shared.count(row.attr) != 0) continue;
        if (node != nullptr && node->node().attribute(row.attr)) {
          return file + ": attribute \"" + row.attr + "\" of <transport>" +
                 other + uses;
        }
        const CLI::Option* option =
            row.flag != nullptr ? app.get_option_no_throw(row.flag) : nullptr;
        if (option != nullptr && option->count() > 0) {
          return std::string(row.flag) + other + uses;
        }
      }
    }
  }
  return std::string();
}

// CLI11 keeps a reference to each given_[i], so the vector gets its full size up front and must
// not be resized later, or the parse would write into freed strings. Flags are taken as text and
// not converted at once, because the file's values must be applied first and the same conversion
// should serve both.
SettingOptions::SettingOptions(CLI::App* app,
                               const std::vector<Setting>& table)
    : table_(table), given_(table.size()), options_(table.size()) {
  for (size_t i = 0; i < table_.size(); ++i) {
    const Setting& s = table_[i];
    // Adds the place in the file to the help text: the row for --threads ends with "[<workload
    // threads=..>]".
    std::string help = std::string(s.help) + " [<" + s.section + " " +
                       s.attr + "=..>]";
    options_[i] = app->add_option(s.flag, given_[i], help)
                      ->type_name(s.kind == Setting::kInt       ? "INT"
                                  : s.kind == Setting::kPercent ? "PERCENT"
                                  : s.kind == Setting::kText    ? "TEXT"
                                                                : "ENDPOINT");
  }
}

bool SettingOptions::Apply(kvxhost::XmlConfigNode* root,
                           const std::string& file, std::string* error) const {
  std::string why;
  for (size_t i = 0; i < table_.size(); ++i) {
    const Setting& s = table_[i];
    kvxhost::XmlConfigNode* section =
        root != nullptr ? root->Child(s.section) : nullptr;
    // An option given replaces the attribute, which is then not read: one
    // file serves both programs (the host's list of endpoints, a service
    // started with its own --endpoint).
    if (section != nullptr && options_[i]->count() == 0) {
      if (const char* raw = section->GetAttrValue(s.attr)) {
        if (!Assign(s, raw, &why)) {
          *error = file + ": attribute \"" + s.attr + "\" of <" + s.section +
                   "> " + why + ": \"" + raw + "\"";
          return false;
        }
      }
    }
    if (options_[i]->count() > 0 && !Assign(s, given_[i], &why)) {
      *error = std::string(s.flag) + " " + why + ": \"" + given_[i] + "\"";
      return false;
    }
  }
  return true;
}

}  // namespace kvxtool
