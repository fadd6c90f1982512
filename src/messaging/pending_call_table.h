// Pending-call table: one slot per call in flight, pairing answers that come
// back through the pipe with the callers that wait for them.
//
// Slots are recycled and never freed before the table: a slot reference that
// AcquireSlot or FindSlot answered stays valid memory for the table's whole
// life, also after the slot was given back and taken by another call. That
// the slot still belongs to the same call is guaranteed by the component's
// pairing lock, not by the table.
//
// Every operation on a call's path costs the same whatever the number of
// slots: free slots are kept in a bitmap over their order of making, so the
// front-most free one is found in a few word operations, and slots in use
// are filed in a hash table by packet id. The index grows only when a new
// slot is made, doubling its arrays and refiling every slot once, so taking
// and giving back slots allocates nothing once the table holds its peak.
//
// Filing by packet id. A slot's owner writes packetId without the table's
// lock, right after AcquireSlot, and the table is not told. So a slot is
// taken "unfiled", on a short list, remembering the packetId it had then (0
// when new, -1 when reused); FindSlot first files every unfiled slot whose
// packetId has changed since under its new value, then looks in the hash
// chain of the id it wants and on the unfiled list. This costs no lock
// acquisition beyond FindSlot's own and keeps every answer exact, given that
// the owner writes packetId once per ownership: a second write after FindSlot
// has filed the slot would not move it. The unfiled list holds only slots
// taken and not yet stamped, a few at a time when callers stamp right after
// AcquireSlot as they must; a slot that keeps its first value stays on it and
// is found there.
#ifndef KVX_MESSAGING_PENDING_CALL_TABLE_H_
#define KVX_MESSAGING_PENDING_CALL_TABLE_H_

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

  // The table's index, guarded by the table's lock and used by nobody else.
  //
  // The slot's place in the order of making: lower is nearer the front.
  // Gaps that RemoveById leaves are closed when the index is rebuilt.
  int32_t rank;
  // Where the index holds the slot: free, unfiled, filed, or not at all once
  // RemoveById took it out.
  int32_t indexState;
  // Filed: the packet id it is filed under. Unfiled: its packetId when it
  // was taken.
  int32_t indexedId;
  // Links of its hash chain (filed) or of the unfiled list.
  PendingCall* indexPrev;
  PendingCall* indexNext;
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
  // Null when a new slot, its event or room for it in the index cannot be
  // allocated; the table is then unchanged.
  // Requires: the new owner writes the slot's packetId at most once while it
  // owns the slot, right after this call (see "Filing by packet id").
  PendingCall* AcquireSlot();
  // The front-most slot in use that holds `packetId`, or null.
  PendingCall* FindSlot(int32_t packetId);
  // Gives the slot back (in use 0, packet id -1); null does nothing.
  // Requires: the caller has taken or released any answer it held.
  void ReleaseSlot(PendingCall* slot);
  // Appends a slot at the end of the list. Only AcquireSlot calls it.
  // Requires: room in the index for one more slot, which AcquireSlot makes
  // before it makes the slot.
  void Append(PendingCall* slot);

  // Number of slots, in use or free.
  int32_t Count();
  // Takes the first slot whose packet id equals `packetId`, in use or not,
  // out of the list and the index. Ownership: the slot, its event and any
  // answer pass to the caller. Null when none matches. On no call's path,
  // it walks the list.
  PendingCall* RemoveById(int32_t packetId);

  // Test access to the list ends; read under the lock.
  PendingCall* First();
  PendingCall* Last();

 private:
  enum IndexState : int32_t { kFree, kUnfiled, kFiled, kUnlisted };
  // Bitmap levels for up to kMaxCapacity ranks, 64 per word.
  static constexpr int kMaxLevels = 6;
  static constexpr int32_t kMinCapacity = 64;
  static constexpr int32_t kMaxCapacity = int32_t{1} << 30;

  // Room in the index for rank nextRank_: closes the gaps RemoveById left,
  // or moves to arrays twice the size. False, with the table unchanged,
  // when those cannot be allocated or the table is at kMaxCapacity.
  bool Reserve();
  // Renumbers the listed slots 0, 1, ... in list order and refiles them in
  // the arrays now installed.
  void Rebuild();
  void MarkFree(int32_t rank);
  void MarkTaken(int32_t rank);
  // The lowest free rank, or -1.
  int32_t FirstFree() const;
  uint32_t Bucket(int32_t packetId) const;
  void File(PendingCall* slot, int32_t packetId);
  void Unfile(PendingCall* slot);
  void AddUnfiled(PendingCall* slot);
  void RemoveUnfiled(PendingCall* slot);
  // Files every unfiled slot whose packetId has changed since it was taken.
  void FileStamped();
  // Takes a slot in use or free out of the index.
  void Unindex(PendingCall* slot);

  // Lock order: lock_ is taken alone, or under the component's pairing lock;
  // no other lock is taken while it is held. Everything below is guarded by
  // lock_.
  PendingCall* first_;
  PendingCall* last_;
  int32_t count_;

  // The index. The arrays hold capacity_ entries (a power of two, or 0
  // before the first slot); they are replaced only by Reserve.
  int32_t capacity_;
  int32_t nextRank_;        // the rank of the next slot appended
  PendingCall** byRank_;    // the slot of each rank below nextRank_, or null
  uint64_t* freeBits_;      // free ranks; level k+1 marks non-zero words of k
  int levels_;
  int32_t levelStart_[kMaxLevels];  // first word of each level in freeBits_
  PendingCall** buckets_;   // hash chains of filed slots
  int bucketBits_;
  PendingCall* unfiled_;    // slots in use, not filed yet

  MOSRA2::CThreadMutex lock_;
};

}  // namespace commagent

#endif  // KVX_MESSAGING_PENDING_CALL_TABLE_H_
