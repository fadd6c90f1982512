// The pending-call table alone (see table_case.h).
#include "messaging/pending_call_table.h"
#include "table_case.h"

namespace kvxbench {
namespace {

int Register() {
  RegisterAcquireRelease<commagent::PendingCallTable, commagent::PendingCall>(
      "table_acquire/plugin");
  return 0;
}

[[maybe_unused]] const int kRegistered = Register();

}  // namespace
}  // namespace kvxbench
