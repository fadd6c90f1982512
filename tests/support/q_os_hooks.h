// CEventTestHooks: what the tests may see inside a CEvent and nothing else
// does: whether a thread waiting on it is past its spin (parked, or about to
// park).
#ifndef KVX_TESTS_SUPPORT_Q_OS_HOOKS_H_
#define KVX_TESTS_SUPPORT_Q_OS_HOOKS_H_

#include "host/q_os.h"

namespace MOSRA2 {

struct CEventTestHooks {
  static bool HasParkedWaiter(const CEvent& event) {
    return event.waiters_.load(std::memory_order_seq_cst) != 0;
  }
};

}  // namespace MOSRA2

#endif  // KVX_TESTS_SUPPORT_Q_OS_HOOKS_H_
