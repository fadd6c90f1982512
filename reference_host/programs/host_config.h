// The reference host's settings: a configuration file, with command-line
// options that override it.
//
// File layout (root element <host>):
//   <plugin library="..." name="..."> <args .../> </plugin>   required
//   <pub> <AppInfo SvrName=".." SvrID=".." AppName=".." AppID=".."/> </pub>
//                                                             required
//   <stage workers=".." delay_us=".." .../>                   optional
//   <workload threads=".." calls=".." .../>                   optional
//   <transport endpoint=".." .../>                            optional
// The "plugin" and "pub" elements are handed to the component as they are.
#ifndef KVX_REFHOST_PROGRAMS_HOST_CONFIG_H_
#define KVX_REFHOST_PROGRAMS_HOST_CONFIG_H_

#include <string>

#include "programs/host_settings.h"

namespace kvxtool {

enum class ParseOutcome { kRun, kExitOk, kUsageError };

// Reads the command line and the configuration file it names into
// *settings. On kUsageError, *error holds one line naming the file (or the
// option) and what is wrong. On kExitOk the help text has been printed.
ParseOutcome ParseSettings(int argc, char** argv,
                           const std::string& default_plugin,
                           HostSettings* settings, std::string* error);

}  // namespace kvxtool

#endif  // KVX_REFHOST_PROGRAMS_HOST_CONFIG_H_
