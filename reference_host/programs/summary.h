// The two renderings of what the reference host saw in one run (a judged
// HostReport): a table for people and one JSON object for scripts.
#ifndef KVX_REFHOST_PROGRAMS_SUMMARY_H_
#define KVX_REFHOST_PROGRAMS_SUMMARY_H_

#include <cstdio>

#include "programs/host_report.h"

namespace kvxtool {

void PrintTable(const HostReport& report, FILE* out);
void PrintJson(const HostReport& report, FILE* out);

}  // namespace kvxtool

#endif  // KVX_REFHOST_PROGRAMS_SUMMARY_H_
