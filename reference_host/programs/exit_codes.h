// The exit status of commagent-host and commagent-service: one table for
// both programs, and the text of it that --help prints. The README's table
// says the same.
//
// A mistake in the command line or the configuration (an option's syntax,
// a file's content, a key file without its partner or of the wrong kind)
// is found before any library, socket or thread is opened and ends the
// program with kExitUsage; kExitTransport is for what fails at run time.
#ifndef KVX_REFHOST_PROGRAMS_EXIT_CODES_H_
#define KVX_REFHOST_PROGRAMS_EXIT_CODES_H_

#include <string>

namespace kvxtool {

enum ExitCode : int {
  kExitOk = 0,
  kExitFailed = 1,
  kExitUsage = 2,
  kExitPlugin = 3,
  kExitTransport = 4,
  kExitShortfall = 5,
};

enum class Program { kHost, kService };

struct ExitCodeRow {
  ExitCode code;
  bool host, service;  // which programs end with it
  const char* meaning;
};

inline constexpr ExitCodeRow kExitCodes[] = {
    {kExitOk, true, true,
     "every message released exactly once; the host: every caller got its "
     "own answer, no answer matched no call, and at least "
     "min_answered_percent of the calls were answered and of the one-way "
     "sends delivered"},
    {kExitFailed, true, true,
     "a message was lost or released twice, or a caller got another's "
     "answer"},
    {kExitUsage, true, true,
     "a bad command line or configuration file (found before anything is "
     "opened)"},
    {kExitPlugin, true, false, "the plug-in cannot be loaded or set up"},
    {kExitTransport, true, true,
     "the transport cannot be opened (the service: cannot listen), or no "
     "service answered within connect_timeout_ms"},
    {kExitShortfall, true, false,
     "the run was exact, but fewer calls were answered (or one-way sends "
     "delivered) than min_answered_percent, or answers came that match no "
     "call sent (unless allow_unmatched_answers)"},
};

// "Exit status:" and the codes the program uses, each meaning wrapped at
// 78 columns, for --help.
inline std::string ExitStatusHelp(Program program) {
  std::string text = "Exit status:";
  for (const ExitCodeRow& row : kExitCodes) {
    if (program == Program::kHost ? !row.host : !row.service) continue;
    std::string line = "  " + std::to_string(static_cast<int>(row.code)) + " ";
    const std::string meaning = row.meaning;
    size_t start = 0;
    while (start < meaning.size()) {
      size_t end = meaning.find(' ', start);
      if (end == std::string::npos) end = meaning.size();
      const std::string word = meaning.substr(start, end - start);
      if (line.size() + 1 + word.size() > 78) {
        text += "\n" + line;
        line = "    ";
      }
      line += " " + word;
      start = end + 1;
    }
    text += "\n" + line;
  }
  return text;
}

}  // namespace kvxtool

#endif  // KVX_REFHOST_PROGRAMS_EXIT_CODES_H_
