// The pending-call table as it was before it had an index: every AcquireSlot
// and FindSlot walks the slot list from its front under the table's lock.
// Kept only so that the benchmarks can run the plug-in with it and with the
// table it has now side by side. bench/CMakeLists.txt builds it, with a copy
// of the plug-in's other sources, in a namespace of its own; it is found
// before src/messaging/pending_call_table.h on that copy's include path.
//
// Slots are recycled and never freed before the table: a slot reference that
// AcquireSlot or FindSlot answered stays valid memory for the table's whole
// life, also after the slot was given back and taken by another call. That
// the slot still belongs to the same call is guaranteed by the component's
// pairing lock, not by the table.
#ifndef KVX_BENCH_LISTWALK_MESSAGING_PENDING_CALL_TABLE_H_
#define KVX_BENCH_LISTWALK_MESSAGING_PENDING_CALL_TABLE_H_

#include <atomic>
#include <cstdint>

#include "host/framework.h"
#include "host/q_os.h"

namespace commagent {

struct PendingCall {
  // 1 while a call owns the slot, 0 while it is free. Guarded by the
  // table's lock.
  int32_t inUse;
  // The owning call's packet id; 0 in a new slot until the owner writes it,
  // -1 once given back. Written by the owner without the table's lock while
  // FindSlot may read it, hence atomic.
  std::atomic<int32_t> packetId;
  // The answer, null while there is none. Guarded by the pairing lock of the
  // component that belongs to this table. A held answer belongs to the slot.
  ESBMessage* reply;
  // Made with the slot, never null in a listed slot, destroyed with it. Its
  // own operations need no lock.
  MOSRA2::CEvent* event;
  // List links in order of making. Guarded by the table's lock.
  PendingCall* prev;
  PendingCall* next;
};

class PendingCallTable {
 public:
  PendingCallTable();
  // Releases every answer still held, destroys every slot and its event.
  // Requires: no other thread uses the table.
  ~PendingCallTable();
  PendingCallTable(const PendingCallTable&) = delete;
  PendingCallTable& operator=(const PendingCallTable&) = delete;

  // A slot now in use: the front-most free one, else a new one appended.
  // Null when a new slot or its event cannot be allocated; the table is then
  // unchanged.
  PendingCall* AcquireSlot();
  // The front-most slot in use that holds `packetId`, or null.
  PendingCall* FindSlot(int32_t packetId);
  // Gives the slot back (in use 0, packet id -1); null does nothing.
  // Requires: the caller has taken or released any answer it held.
  void ReleaseSlot(PendingCall* slot);
  // Appends a slot at the end of the list. Only AcquireSlot calls it.
  void Append(PendingCall* slot);

  // Number of slots, in use or free.
  int32_t Count();
  // Takes the first slot whose packet id equals `packetId`, in use or not,
  // out of the list. Ownership: the slot, its event and any answer pass to
  // the caller. Null when none matches.
  PendingCall* RemoveById(int32_t packetId);

  // Test access to the list ends; read under the lock.
  PendingCall* First();
  PendingCall* Last();

 private:
  PendingCall* first_;  // guarded by lock_
  PendingCall* last_;   // guarded by lock_
  int32_t count_;       // guarded by lock_
  MOSRA2::CThreadMutex lock_;
};

}  // namespace commagent

#endif  // KVX_BENCH_LISTWALK_MESSAGING_PENDING_CALL_TABLE_H_
