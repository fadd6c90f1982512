/*
 * Turns the command line and an XML file into one checked HostSettings. A table ties each setting
 * to its XML attribute, its option and the field it fills, and ParseSettings walks that table once
 * to register options and once to store values. Options are first captured as plain text, because
 * the file's path is itself an option and the file has to be applied before them. Both sources
 * pass through Assign, so they obey the same syntax and limits. Rules that span several settings
 * are checked last, on the merged values.
 */
#include "tools/host_config.h"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <iostream>
#include <vector>

namespace kvxtool {

namespace {

// One setting: where it sits in the file, its option, and where it goes.
// The file gives the value first; an option given on the command line wins.
struct Setting {
  // The kind selects the parser in Assign and the type name shown in the help.
  enum Kind { kInt, kPercent, kText };
  const char* section;  // element under <host>
  const char* attr;
  const char* flag;
  const char* help;
  Kind kind;
  // Assign casts this pointer by kind and nothing verifies the pairing, so a row whose kind does
  // not match its field would write through the wrong type.
  void* target;  // int*, double* or std::string*, by kind
  // Inclusive limits, read for kInt only. A kInt row that leaves them out would accept nothing but
  // 0; percentages have their fixed range in Assign.
  int64_t min = 0;
  int64_t max = 0;
};

// The rows hold pointers into *s and to *seed, so both must stay in place for as long as the table
// is used. The seed goes through a separate int because one value ends up in two uint64_t fields,
// which the kinds here cannot express.
std::vector<Setting> SettingsTable(HostSettings* s, int* seed) {
  using K = Setting::Kind;
  return {
      {"plugin", "library", "--plugin",
       "plug-in library to load (default: the one built with this program)",
       K::kText, &s->plugin_path},
      {"plugin", "name", "--name",
       "instance name given to the component with SetName", K::kText,
       &s->instance_name},
      {"stage", "workers", "--workers",
       "threads of the service stage that answer requests", K::kInt,
       &s->stage.workers, 1, 256},
      {"stage", "delay_us", "--delay-us",
       "base delay before a request is answered, microseconds", K::kInt,
       &s->stage.delay_us, 0, 10000000},
      {"stage", "jitter_us", "--jitter-us",
       "random extra delay, up to this many microseconds", K::kInt,
       &s->stage.jitter_us, 0, 10000000},
      {"stage", "drop_percent", "--drop-percent",
       "share of requests that get no answer at all, percent", K::kPercent,
       &s->stage.drop_percent},
      {"stage", "late_percent", "--late-percent",
       "share of requests answered only after late_delay_ms, percent",
       K::kPercent, &s->stage.late_percent},
      {"stage", "late_delay_ms", "--late-delay-ms",
       "delay of a late answer, milliseconds; must exceed timeout_ms",
       K::kInt, &s->stage.late_delay_ms, 0, 600000},
      {"stage", "type3_percent", "--type3-percent",
       "share of answers sent with packet type 3 instead of 1, percent",
       K::kPercent, &s->stage.type3_percent},
      {"workload", "threads", "--threads", "caller threads", K::kInt,
       &s->workload.threads, 1, 1024},
      {"workload", "calls", "--calls",
       "calls per caller thread (an asynchronous batch counts each request)",
       K::kInt, &s->workload.calls, 1, 100000000},
      {"workload", "sync", "--sync", "weight of synchronous calls (weights are shares of calls)", K::kInt,
       &s->workload.sync_weight, 0, 1000000},
      {"workload", "async", "--async",
       "weight of asynchronous calls, sent in batches, then collected", K::kInt,
       &s->workload.async_weight, 0, 1000000},
      {"workload", "oneway", "--oneway", "weight of one-way sends", K::kInt,
       &s->workload.oneway_weight, 0, 1000000},
      {"workload", "async_batch", "--batch",
       "asynchronous requests sent before their answers are collected",
       K::kInt, &s->workload.async_batch, 1, 4096},
      {"workload", "timeout_ms", "--timeout-ms",
       "each call's timeout, milliseconds, counted from its send", K::kInt,
       &s->workload.timeout_ms, 0, 600000},
      {"workload", "seed", "--seed",
       "seed of the callers' mix and the stage's jitter", K::kInt, seed, 0,
       2147483647},
  };
}

// Strips blanks at both ends and keeps those inside: " 8\n" becomes "8". Text made only of blanks
// has no first character to find and becomes empty, which Assign then rejects for numbers.
std::string Trim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return std::string();
  const size_t last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// Stores `raw` into the setting's target. On failure answers false with what
// is wrong in *why.
bool Assign(const Setting& setting, const std::string& raw, std::string* why) {
  // Only the numeric kinds use the trimmed copy, so workers=" 8 " reads as 8.
  const std::string text = Trim(raw);
  switch (setting.kind) {
    // Text is stored exactly as given, surrounding blanks included, and cannot fail.
    case Setting::kText:
      *static_cast<std::string*>(setting.target) = raw;
      return true;
    case Setting::kInt: {
      int64_t value = 0;
      const char* end = text.data() + text.size();
      // from_chars stops at the first character that does not fit, so the end pointer must be
      // compared too: "8ms" parses as 8 but leaves "ms" and is refused. A number too large for
      // int64_t is reported with the same message.
      const auto parsed = std::from_chars(text.data(), end, value);
      if (text.empty() || parsed.ec != std::errc() || parsed.ptr != end) {
        *why = "is not a whole number";
        return false;
      }
      // With the limits 1 and 256 of workers, 0 and 257 are refused. This check also keeps the
      // cast to int below from losing digits, so limits in the table must themselves fit an int.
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
      // strtod reports overflow only through errno and does not clear it on success, so an old
      // error would otherwise make a good number fail.
      errno = 0;
      const double value = std::strtod(text.c_str(), &end);
      // The empty test is needed here: for empty text strtod consumes nothing, and its end pointer
      // would equal the end of the text as if all had been read.
      if (text.empty() || errno != 0 || end != text.c_str() + text.size()) {
        *why = "is not a number";
        return false;
      }
      // Written as a negated range so that NaN, which strtod accepts and which fails every
      // comparison, is refused as well.
      if (!(value >= 0 && value <= 100)) {
        *why = "must be a percentage between 0 and 100";
        return false;
      }
      *static_cast<double*>(setting.target) = value;
      return true;
    }
  }
  return false;
}

// Hand-written text that repeats the required elements and attributes checked in ParseSettings; a
// change to one needs the same change to the other.
const char* kFooter = R"(The configuration file is XML with the root element <host>:
  <plugin library=".." name="..">  the plug-in; handed to it as "plugin"
    <args/>                        looked up by the plug-in when initialised
  </plugin>
  <pub>                            handed to the plug-in as "pub"
    <AppInfo SvrName=".." SvrID=".." AppName=".." AppID=".."/>
  </pub>
  <stage   .. attributes named in the options above ../>
  <workload .. attributes named in the options above ../>
<plugin>, <pub>, <AppInfo> and its four attributes are required; every other
value has a default. An option given on the command line overrides the file.

Exit status: 0 when every message was accounted for (none lost, none released
twice) and every caller got its own answer; 1 when not; 2 for a bad command
line or configuration file; 3 when the plug-in cannot be loaded or set up.)";

}  // namespace

// Answers kRun with *settings filled, kExitOk once the help has been printed, or kUsageError with
// the reason in *error. After an error *settings may be partly filled, since values are stored as
// they are read.
ParseOutcome ParseSettings(int argc, char** argv,
                           const std::string& default_plugin,
                           HostSettings* settings, std::string* error) {
  int seed = 1;
  std::vector<Setting> table = SettingsTable(settings, &seed);

  CLI::App app{
      "Reference host of the communication agent: loads the plug-in, sets it "
      "up, joins it to a service stage, runs caller threads through it and "
      "prints what happened to every call and every message.",
      "commagent-host"};
  app.add_option("-c,--config", settings->config_path,
                 "configuration file (XML, see below); required")
      ->type_name("FILE");
  app.add_flag("--json", settings->json,
               "print the summary as one JSON object on standard output "
               "(other output goes to standard error)");
  bool no_progress = false;
  app.add_flag("--no-progress", no_progress,
               "no progress line, even when standard error is a terminal");
  // Sized once, before the loop, because each option keeps a reference to its own string here;
  // growing the vector later would leave those references dangling. Index i means the same setting
  // in table, given and options.
  std::vector<std::string> given(table.size());
  std::vector<CLI::Option*> options(table.size());
  for (size_t i = 0; i < table.size(); ++i) {
    const Setting& s = table[i];
    // Appends the XML spelling to the help, for example "[<stage workers=..>]".
    std::string help = std::string(s.help) + " [<" + s.section + " " +
                       s.attr + "=..>]";
    options[i] = app.add_option(s.flag, given[i], help)
                     ->type_name(s.kind == Setting::kText ? "TEXT"
                                 : s.kind == Setting::kInt ? "INT"
                                                           : "PERCENT");
  }
  app.footer(kFooter);

  try {
    // CallForHelp derives from ParseError, so it must be caught first, or --help would end as a
    // usage error.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return ParseOutcome::kExitOk;
  } catch (const CLI::ParseError& e) {
    *error = std::string(e.what()) + " (see --help)";
    return ParseOutcome::kUsageError;
  }

  if (settings->config_path.empty()) {
    *error = "no configuration file given: use --config FILE (see --help)";
    return ParseOutcome::kUsageError;
  }
  const std::string& file = settings->config_path;
  // The document is kept in settings because the plugin and pub nodes stored there are taken from
  // it and are used after this function returns.
  settings->xml = std::make_unique<kvxhost::XmlConfig>();
  std::string why;
  if (!settings->xml->LoadFile(file, &why)) {
    *error = file + ": " + why;
    return ParseOutcome::kUsageError;
  }
  kvxhost::XmlConfigNode* root = settings->xml->Root();
  if (root == nullptr || std::string(root->node().name()) != "host") {
    *error = file + ": the root element must be <host>";
    return ParseOutcome::kUsageError;
  }
  settings->plugin_node = root->Child("plugin");
  settings->pub_node = root->Child("pub");
  if (settings->plugin_node == nullptr) {
    *error = file + ": missing required element <plugin>";
    return ParseOutcome::kUsageError;
  }
  if (settings->pub_node == nullptr) {
    *error = file + ": missing required element <pub>";
    return ParseOutcome::kUsageError;
  }
  kvxhost::XmlConfigNode* app_info = settings->pub_node->Child("AppInfo");
  if (app_info == nullptr) {
    *error = file + ": missing required element <AppInfo> in <pub>";
    return ParseOutcome::kUsageError;
  }
  for (const char* attr : {"SvrName", "SvrID", "AppName", "AppID"}) {
    // Only presence is required: SvrID="" passes, a missing SvrID does not.
    if (!app_info->node().attribute(attr)) {
      *error = file + ": <AppInfo> lacks the required attribute \"" + attr +
               "\"";
      return ParseOutcome::kUsageError;
    }
  }

  // Set before the loop so that the file, then an option, can replace them.
  settings->plugin_path = default_plugin;
  settings->instance_name = "commagent-1";
  for (size_t i = 0; i < table.size(); ++i) {
    const Setting& s = table[i];
    kvxhost::XmlConfigNode* section = root->Child(s.section);
    // A missing section or attribute is no error; the field keeps the value it had.
    if (section != nullptr) {
      if (const char* raw = section->GetAttrValue(s.attr)) {
        // The file's value is checked even when an option will replace it, so workers="0" fails
        // although --workers 4 is given.
        if (!Assign(s, raw, &why)) {
          *error = file + ": attribute \"" + s.attr + "\" of <" + s.section +
                   "> " + why + ": \"" + raw + "\"";
          return ParseOutcome::kUsageError;
        }
      }
    }
    // count() tells whether the option was given at all, which the captured string alone cannot
    // show. Running after the file's value is what lets the option win.
    if (options[i]->count() > 0 && !Assign(s, given[i], &why)) {
      *error = std::string(s.flag) + " " + why + ": \"" + given[i] + "\"";
      return ParseOutcome::kUsageError;
    }
  }
  // An empty library attribute, library="", also means the default plug-in.
  if (settings->plugin_path.empty()) settings->plugin_path = default_plugin;
  // The table limits the seed to 0 or more, so the conversion to unsigned keeps its value.
  settings->stage.seed = static_cast<uint64_t>(seed);
  settings->workload.seed = static_cast<uint64_t>(seed);
  settings->workload.progress = !no_progress;

  const WorkloadOptions& w = settings->workload;
  // Checked after the merge because the weights may come from different sources. With a limit of
  // 1000000 each, the sum fits an int.
  if (w.sync_weight + w.async_weight + w.oneway_weight == 0) {
    *error = file + " and options: the weights sync, async and oneway of "
                    "<workload> are all 0";
    return ParseOutcome::kUsageError;
  }
  const kvxhost::ServiceStageOptions& st = settings->stage;
  // A drop of 60 with 40 late is accepted, since exactly 100 is allowed; 60 with 41 is refused.
  if (st.drop_percent + st.late_percent > 100) {
    *error = file + " and options: drop_percent and late_percent of "
                    "<stage> add up to more than 100";
    return ParseOutcome::kUsageError;
  }
  // Equal values are refused too: a delay of 500 with a timeout of 500 fails. With late_percent at
  // 0 the delay is not compared, so any permitted timeout goes.
  if (st.late_percent > 0 && st.late_delay_ms <= w.timeout_ms) {
    *error = file + " and options: late_delay_ms of <stage> (" +
             std::to_string(st.late_delay_ms) +
             ") must exceed timeout_ms of <workload> (" +
             std::to_string(w.timeout_ms) + ") for late answers to be late";
    return ParseOutcome::kUsageError;
  }
  return ParseOutcome::kRun;
}

}  // namespace kvxtool
