// The verdict of one run of the reference host, apart from its printing:
// Judge reads the report's books and fills what they mean (the late and
// unmatched answers, the shares, the problems, the shortfall, the
// unmatched failure); ExitCodeOf gives the run's exit code from them:
// kExitFailed (1) for a problem of exactness, kExitShortfall (5) for a
// share below the threshold or unmatched answers that are not allowed,
// kExitOk otherwise.
#ifndef KVX_REFHOST_PROGRAMS_VERDICT_H_
#define KVX_REFHOST_PROGRAMS_VERDICT_H_

#include "programs/host_report.h"

namespace kvxtool {

void Judge(HostReport* report);
int ExitCodeOf(const HostReport& report);

}  // namespace kvxtool

#endif  // KVX_REFHOST_PROGRAMS_VERDICT_H_
