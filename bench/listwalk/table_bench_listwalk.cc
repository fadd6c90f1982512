// The list-walk table alone (see table_case.h). Built in the list-walk copy,
// where `commagent` names that copy's namespace.
#include "messaging/pending_call_table.h"
#include "table_case.h"

namespace kvxbench {
namespace {

int Register() {
  RegisterAcquireRelease<commagent::PendingCallTable, commagent::PendingCall>(
      "table_acquire/listwalk");
  return 0;
}

[[maybe_unused]] const int kRegistered = Register();

}  // namespace
}  // namespace kvxbench
