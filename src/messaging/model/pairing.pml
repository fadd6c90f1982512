/*
 * The pairing of answers with waiting callers, as a Promela model for SPIN.
 * scripts/check-model verifies it exhaustively, and verifies that each
 * variant broken on purpose (MUTANT below) is caught.
 *
 * What is modelled, and where it lives in the code (pending_call_table.cc
 * unless named otherwise):
 *
 *   Slots          PendingCall: inUse, packetId, reply, event, ticket,
 *                  collectors. At most SLOTS are made; a Begin that would
 *                  make one more answers "no slot", which stands for a
 *                  failed allocation.
 *   Index          Lookup, File and Unfile walk and mend the chain of a
 *                  bucket (inext), as the code does; the index starts with
 *                  one bucket and GrowIndex makes two, filing every slot
 *                  again, when the second slot is made. The model keeps one
 *                  stripe: everything Begin, Deliver, Collect and Settle do
 *                  under the stripe lock of a packet id is one atomic step.
 *                  That is sound because such a section touches only the
 *                  stripe's calls and their slots (whose fields that
 *                  stripe's lock guards), so sections of different stripes
 *                  commute.
 *   Free lists     The table keeps one free list per processor, each under
 *                  its own lock; the model keeps one. Begin takes from a
 *                  list (one step) and, finding it empty, looks again under
 *                  every list's lock and the wait lock (TakeOrMake, one
 *                  step): it takes a slot given back meanwhile; or, while
 *                  fewer Begins wait than slots are pinned, joins the
 *                  waiting Begins; or decides to make a slot, which is then
 *                  made in a step of its own (MakeSlot, under the growth
 *                  lock). A waiting Begin sleeps on its own event (the
 *                  SlotWaiter's CEvent, waited on without a limit: it
 *                  blocks until the flag is up) and then takes the slot
 *                  handed to it.
 *                  Settle gives a slot back inside its stripe-lock step.
 *                  Which list a slot sits on decides only where it is found;
 *                  the race that matters, a slot given back after Begin
 *                  looked and before it makes one, needs one list.
 *   Pinning        The Settle that ends a call which other collectors still
 *                  count on (Collect raised the slot's count) signals the
 *                  event and keeps the slot off the free list; the last of
 *                  those collectors to settle gives it back
 *                  (GiveBackPinned, under a list lock and the wait lock,
 *                  after the stripe lock; joined to the stripe-lock step,
 *                  see LeaveEnded): to the Begin that has waited longest,
 *                  whose event it sets, or to the free list.
 *   Ticket         counts the calls a slot has ended, modulo TICKETS; Settle
 *                  compares it and the packet id with the handle's.
 *   Counter        PacketIdCounter::Next is one atomic step. Ids run
 *                  1 .. MAXID and wrap to 1, so that with MAXID smaller
 *                  than the number of calls the counter comes round to ids
 *                  of calls still pending and to ids of calls just ended.
 *   Event          the slot's CEvent: a manual-reset flag. A wait with a
 *                  limit returns "signalled" whenever the flag is up and may
 *                  time out at any moment while it is down (a poll is a wait
 *                  that times out at once); a wait without a limit blocks
 *                  until the flag is up, so a wake-up that never comes is an
 *                  invalid end state. Deliver raises it under the stripe
 *                  lock; the futex wake-up after the lock is not modelled,
 *                  since a woken waiter re-checks the flag and a late one
 *                  changes no state. Begin lowers it (Reset) before the slot
 *                  is filed, with no lock.
 *   Callers        CCommAgent (comm_agent.cc). Start: Begin (a slot, Reset,
 *                  Next until an id no call holds, filing), stamping, then
 *                  SendToPipe. SynSendRecvMsg then waits and settles;
 *                  AsynSendMsg returns, and AsynRecvMsg later does Collect,
 *                  Wait and Settle, or the id is never collected.
 *   Next pipe      decides, as it takes a request, how it is answered:
 *                  never; twice by host threads at any later times; once
 *                  on the caller's own thread inside SendToPipe, perhaps
 *                  with a second answer later. Or there is no next pipe:
 *                  the caller releases its request and settles the call as
 *                  timed out.
 *   Deliverer      a host thread running HandleMessage -> Receive ->
 *                  DeliverAnswer -> Deliver (pipe_endpoint.cc) on queued
 *                  answers, in any order, and once, at any time or never,
 *                  a stray: packet id 0 or -1, an id never handed out, or a
 *                  live call's id under a call mode that selects no slot
 *                  here.
 *   Collector      a second collector of one asynchronous call's id,
 *                  running AsynRecvMsg once, at any time or never: Collect,
 *                  Wait and Settle. When the call's own caller will end it
 *                  (it collects, or its send fails) the Collector may wait
 *                  without a limit; else for a while, or a poll. With it,
 *                  the call's own collector may find its call ended, and
 *                  the call's caller, whose send failed, may settle a
 *                  handle whose call the Collector ended.
 *   Teardown       ~PendingCallTable releases answers still held by slots
 *                  of calls never collected.
 *
 * One table stands for either of the component's two. The code is the
 * same for both, and an answer whose call mode names the other table is
 * released without a match, as it would be there. Calls of both kinds are
 * filed in this one table, so an id is skipped here also when a call of
 * the other kind holds it; the real tables skip per table. AsynRecvMsg
 * looks only at asynchronous calls, as the real one looks only in the
 * asynchronous table.
 *
 * Ownership is tracked for every answer (ans[]) and request (req[]); each
 * hand-over and release asserts the state it leaves, so a message released
 * twice, or by a party that no longer owns it, fails at once.
 *
 * Checked:
 *   - every answer is released exactly once or taken by a caller;
 *   - a collector takes only the answer of the call it found (answers 2c
 *     and 2c+1 belong to call c; the stray belongs to none), never one of
 *     another call still in flight: neither after that call took the slot
 *     (stale collector) nor after the counter came round (two calls with
 *     one id). The one answer a call may take that is not its own is a
 *     late answer of an ended call whose id the counter has handed out
 *     again: nothing tells the two apart, and with 2^31 ids it comes only
 *     after 2^31 calls;
 *   - a Settle ends only the call its handle names (the slot's owner), and
 *     Unfile finds the slot in the chain of the handle's id;
 *   - a caller woken by its event, whose call has not ended, finds an
 *     answer in its slot;
 *   - no free slot holds an answer or a collector; answers go only into
 *     slots in use; an event is reset only while its slot holds no answer
 *     and no collector;
 *   - every request is handed to the pipe or released by its caller, once;
 *   - no two calls in flight hold one id;
 *   - growth to the peak, a call counting as pending from the start of its
 *     Begin: a slot is made only when every slot made belongs to a pending
 *     call (none free, none on its way back; each pinned one promised to a
 *     waiting Begin), so the table never holds more slots than the most
 *     calls pending at once; never more Begins wait than slots are pinned;
 *   - no process is left blocked: SPIN's invalid end states, among them a
 *     collector waiting without a limit for a call that has ended, and a
 *     Begin waiting for a pinned slot that is never handed to it. Every
 *     loop is bounded, so every run ends.
 *
 * Variants broken on purpose, which the check script requires to fail:
 *   -DMUTANT=1  Settle runs without the stripe lock;
 *   -DMUTANT=2  the event is reset after the send instead of before the
 *               slot is filed;
 *   -DMUTANT=3  Settle does not check the call's ticket;
 *   -DMUTANT=4  Begin hands out an id that a call of the table still holds;
 *   -DMUTANT=5  Settle checks the slot's packet id instead of its ticket;
 *   -DMUTANT=6  Begin makes a slot without looking at the lists again
 *               under their locks;
 *   -DMUTANT=7  the Settle that ends a call does not signal the collectors
 *               it leaves the slot to (a stale collector sleeps on);
 *   -DMUTANT=8  Settle gives the slot back after it lets go of the stripe
 *               lock (the slot in transit);
 *   -DMUTANT=9  the ticket is 1 bit wide, so that it comes round, and
 *               Settle compares it alone, as before;
 *   -DMUTANT=10 the last collector of a pinned slot hands it to a waiting
 *               Begin without setting its event (the wake-up lost);
 *   -DMUTANT=11 every Begin that finds no free slot while a slot is
 *               pinned waits, however many wait already.
 *
 * Two runs, each exhaustive over three callers of one call each and two
 * slots:
 *   FINE=0  every plan of the next pipe, the stray answers and the failed
 *           send; ids are distinct (the counter does not come round), and
 *           with no second collector Begin's look again, making, Reset,
 *           Next, filing and send are one step, and Collect and Wait one.
 *           Tickets and ended calls are not kept (nothing reads them
 *           there).
 *   FINE=1  a second collector of call 0 (the callers run the same code,
 *           so one stands for all), ids 1..2 so that the counter comes
 *           round to ids still held and to ids just freed, and Begin's
 *           steps and Collect and Wait one by one; the next pipe answers
 *           never, in the send, or once later, or call 0's send fails, and
 *           no stray comes.
 * (-DNCALLERS, -DCALLS, -DSLOTS, -DMAXID change the size; the state space
 * grows steeply with calls.)
 */

#ifndef NCALLERS
#define NCALLERS 3
#endif
#ifndef CALLS
#define CALLS 1                 /* calls by each caller, one after another */
#endif
#ifndef SLOTS
#define SLOTS 2                 /* the most slots the table may hold (2 or 3) */
#endif
#ifndef FINE
#define FINE 0                  /* 1: the second collector, ids that wrap */
#endif
#ifndef MAXID
#if FINE
#define MAXID 2                 /* ids 1 .. MAXID, then 1 again */
#else
#define MAXID (NCALLS + 1)      /* the counter does not come round */
#endif
#endif
#define COLLECTOR FINE
#ifndef MUTANT
#define MUTANT 0
#endif
/* The ticket counts modulo TICKETS. The code's is 64 bits wide and never
 * comes round; 256 does not within these bounds either. The variant that
 * plants the narrow ticket makes it 1 bit wide, so that it comes round
 * after two calls on one slot. */
#if MUTANT == 9
#define TICKETS 2
#else
#define TICKETS 256
#endif

#define NCALLS (NCALLERS * CALLS)     /* at most 8: see PICK */
#define STRAY  (NCALLS * 2)
#define NANS   (STRAY + 1)
#define NOSLOT 255
#define NONE   255              /* no answer; no call */

/* How the next pipe answers a request. */
#define NOPIPE      1
#define NEVER       2
#define LATER2      3
#define EARLY       4
#define EARLY_LATER 5
#define LATER1      6

/* Wait's result. */
#define SIG 0
#define TMO 1

/* Who owns an answer. */
#define UNMADE     0
#define QUEUED     1            /* made by the pipe, not yet handed in */
#define DELIVERING 2            /* inside HandleMessage on some thread */
#define INSLOT     3            /* held in a slot's reply */
#define TAKEN      4            /* handed to a caller through out */
#define RELEASED   5

/* Who owns a request. */
#define R_CALLER   0
#define R_PIPE     1
#define R_RELEASED 2

/* The slots. */
bit   inUse[SLOTS];             /* filed under packetId */
short packetId[SLOTS];
byte  reply[SLOTS] = NONE;
bit   event[SLOTS];
byte  ticket[SLOTS];
byte  collectors[SLOTS];        /* Collect's count, until each one's Settle */
byte  freeIn[SLOTS];            /* 1: on the free list; 0: not */
byte  count;                    /* slots made */
byte  pinned;                   /* ended calls' slots kept for collectors */
/* The waiting Begins (SlotWaiter), oldest first, by caller; each caller's
 * event and the slot handed to it. */
byte  waiting;
byte  waitq[NCALLERS];
bit   handedEv[NCALLERS];
byte  handedSlot[NCALLERS] = NOSLOT;

/* The index: chains of slots by bucket, 2^bits buckets (1, then 2 once the
 * table holds a second slot), linked through inext. */
byte  head[2] = NOSLOT;
byte  inext[SLOTS] = NOSLOT;
bit   bits;
#define BUCKET(id) ((id) & bits)

/* Ghosts, for the checks only. */
byte  owner[SLOTS] = NONE;      /* the call holding the slot */
byte  nheld;                    /* slots that belong to a pending call */
byte  making;                   /* Begins that decided to make a slot */
bit   ended[NCALLS];            /* the call has been settled (FINE only) */
bit   isAsync[NCALLS];          /* an asynchronous call, while in flight */
bit   ends0;                    /* call 0 will be ended: the Collector may
                                   wait on it without a limit */

/* Without a second collector (FINE 0) no call is ever named by a stale
 * ticket, and the counter does not come round: the ticket and the ended
 * calls are not kept there, so that they do not multiply the states. */
#if FINE
#define BumpTicket(s) ticket[s] = (ticket[s] + 1) % TICKETS
#define MarkEnded(c)  ended[c] = 1
#else
#define BumpTicket(s) skip
#define MarkEnded(c)  skip
#endif

/* Call 0 will be ended by its caller (collected, or its send fails). */
#if FINE
#define NoteEnds0() if :: c == 0 -> ends0 = 1 :: else fi
#else
#define NoteEnds0() skip
#endif

short lastPacketId;             /* the counter: the id handed out last */
short callId[NCALLS];           /* the packet id each call was given */

byte  ans[NANS];
byte  queued;                   /* answers in state QUEUED */
short strayId;
bit   strayOtherTable;

byte  req[NCALLS];
byte  callersDone;
bit   collectorDone;

inline releaseAnswer(x, from) {
  assert(ans[x] == from);
  ans[x] = RELEASED
}

inline releaseRequest(c) {
  assert(req[c] == R_CALLER);
  req[c] = R_RELEASED
}

/* Lookup: the slot filed under `id` in its bucket's chain, else NOSLOT.
 * Under the id's stripe lock. */
inline Lookup(id, s) {
  s = head[BUCKET(id)];
  do
  :: s == NOSLOT -> break
  :: s != NOSLOT && packetId[s] == id -> break
  :: s != NOSLOT && packetId[s] != id -> s = inext[s]
  od
}

/* File: slot fs at the head of the chain of `id`. */
inline File(fs, id) {
  b = BUCKET(id);
  inext[fs] = head[b];
  head[b] = fs;
  b = 0
}

/* Unfile: slot us out of the chain of `id`. A handle that still names its
 * call always finds the slot there: reaching the chain's end would mean a
 * handle matched a slot filed elsewhere, which the code reports as "not
 * there" and the code before followed off the chain. */
inline Unfile(us, id) {
  b = BUCKET(id);
  if
  :: head[b] == us -> head[b] = inext[us]
  :: else ->
       p = head[b];
       do
       :: p != NOSLOT && inext[p] == us -> inext[p] = inext[us]; break
       :: else ->
            assert(p != NOSLOT && inext[p] != NOSLOT);  /* off the chain */
            p = inext[p]
       od
  fi;
  inext[us] = NOSLOT;
  found = 1;
  b = 0;
  p = 0
}

/* GrowIndex: two buckets instead of one, every filed slot filed again. */
inline GrowIndex() {
  bits = 1;
  head[0] = NOSLOT;
  head[1] = NOSLOT;
  p = 0;
  do
  :: p < count ->
       if
       :: inUse[p] -> File(p, packetId[p])
       :: else
       fi;
       p++
  :: p == count -> break
  od;
  p = 0
}

#define ANYFREE (freeIn[0] == 1 || freeIn[1] == 1 || freeIn[SLOTS - 1] == 1)

/* Takes a free slot into s, or leaves s NOSLOT. Under the list's lock. */
inline TakeFree(s) {
  s = 0;
  do
  :: s < count && freeIn[s] != 1 -> s++
  :: s < count && freeIn[s] == 1 ->
       assert(reply[s] == NONE && !inUse[s] && collectors[s] == 0);
       freeIn[s] = 0; nheld++; break
  :: s == count -> s = NOSLOT; break
  od
}

/* TakeOrMake's look, under every list's lock and the wait lock: a slot
 * given back meanwhile; else, while fewer Begins wait than slots are
 * pinned, this Begin joins the waiting ones (waits); else the decision to
 * make a slot. The growth check: a slot is made only when every slot made
 * belongs to a pending call (none free, none on its way back, every pinned
 * one promised to a waiting Begin). */
#if MUTANT == 11
#define ROOM_TO_WAIT (pinned > 0)             /* broken on purpose */
#else
#define ROOM_TO_WAIT (waiting < pinned)
#endif
inline LookAgain(s) {
#if MUTANT != 6
  TakeFree(s);
#else
  s = NOSLOT;
#endif
  if
  :: s == NOSLOT && ROOM_TO_WAIT ->
       waitq[waiting] = me;
       waiting++;
       waits = 1
  :: s == NOSLOT && !ROOM_TO_WAIT && count + making < SLOTS ->
       assert(nheld + pinned == count && pinned <= waiting);
       making++;
       make = 1
  :: else
  fi
}

/* GiveBackPinned, one step under a list lock and the wait lock, by the last
 * collector of a pinned slot: the slot goes to the Begin that has waited
 * longest, and its event is set; or, with none waiting, to the free list. */
inline GiveBackPinned(s) {
  assert(pinned > 0 && waiting <= pinned && !inUse[s] && collectors[s] == 0);
  pinned--;
  if
  :: waiting > 0 ->
       gw = waitq[0];
       p = 0;
       do
       :: p + 1 < waiting -> waitq[p] = waitq[p + 1]; p++
       :: else -> break
       od;
       p = 0;
       waiting--;
       handedSlot[gw] = s;
       nheld++;
#if MUTANT != 10
       handedEv[gw] = 1;                      /* CEvent::Set */
#endif
       gw = 0
  :: else -> freeIn[s] = 1
  fi
}

/* MakeSlot, under the growth lock, with no list lock held: the index
 * grows before the table holds more slots than buckets. */
inline MakeSlot(s) {
  if
  :: count + 1 > 1 && !bits -> GrowIndex()
  :: else
  fi;
  s = count;
  count++;
  nheld++;
  making--;
  make = 0;
  packetId[s] = 0;
  ticket[s] = 0;
  event[s] = 0
}

/* CEvent::Reset. Resetting while the slot holds no answer keeps the event up
 * whenever an answer waits in it; no collector of an earlier call is left on
 * a slot that is reused. */
inline Reset(s) {
  assert(reply[s] == NONE && collectors[s] == 0);
  event[s] = 0
}

/* CEvent::Wait with a finite timeout. */
inline Wait(s, w) {
  if
  :: event[s] -> w = SIG
  :: !event[s] -> w = TMO
  fi
}

/* Deliver for answer x, which carries packet id xid and, when `other`, a
 * call mode that selects no slot here. One step: the fields are read from a
 * message the thread owns, and the rest runs under the id's stripe lock. */
inline Deliver(x, xid, other) {
  if
  :: xid < 1 || other ->
       releaseAnswer(x, DELIVERING)           /* ids below 1 never pair */
  :: else ->
       Lookup(xid, ds);
       if
       :: ds == NOSLOT ->
            releaseAnswer(x, DELIVERING)      /* no call holds the id */
       :: else ->
            assert(inUse[ds]);
            if
            :: reply[ds] != NONE ->
                 /* a second answer replaces the first, released here */
                 releaseAnswer(reply[ds], INSLOT)
            :: else
            fi;
            assert(ans[x] == DELIVERING);
            reply[ds] = x;
            ans[x] = INSLOT;
            event[ds] = 1                     /* CEvent::Signal */
       fi;
       ds = 0
  fi
}

/* The answer r taken by a collector of call cc: cc's own, or a late one of
 * an ended call whose id the counter handed to cc again. */
inline CheckTaken(r, cc) {
  assert(r != STRAY);
  assert(r / 2 == cc || (ended[r / 2] && callId[r / 2] == callId[cc]))
}

/* Takes or releases the answer of call cc in slot s after a wait that
 * returned w: the call has ended. */
inline EndCall(s, w, cc) {
  r = reply[s];
  reply[s] = NONE;
  if
  :: w == SIG ->
       assert(r != NONE);                     /* woken only with an answer */
       CheckTaken(r, cc);
       assert(ans[r] == INSLOT);
       ans[r] = TAKEN
  :: w == TMO && r != NONE ->                 /* came after the wait ended */
       releaseAnswer(r, INSLOT)
  :: w == TMO && r == NONE
  fi;
  assert(owner[s] == cc);
  inUse[s] = 0;
  packetId[s] = -1;
  BumpTicket(s);
  MarkEnded(cc);
  isAsync[cc] = 0;
  owner[s] = NONE;
  nheld--;
  r = 0
}

/* Whether the handle (s, id, tk) still names the slot's call. */
#if MUTANT == 3
#define StillHeld(s, id, tk) (1)
#elif MUTANT == 5
#define StillHeld(s, id, tk) (inUse[s] && packetId[s] == id)
#elif MUTANT == 9
#define StillHeld(s, id, tk) (ticket[s] == tk)
#else
#define StillHeld(s, id, tk) (ticket[s] == tk && packetId[s] == id)
#endif

/* The Settle that ended a call gives its slot back, or pins it for the
 * collectors still counted, whom the signal wakes. */
#if MUTANT == 8
#define FreeOrPin(s) \
  if \
  :: collectors[s] == 0 -> live = 1 \
  :: else -> pinned++; event[s] = 1 \
  fi
#elif MUTANT == 7
#define FreeOrPin(s) \
  if \
  :: collectors[s] == 0 -> freeIn[s] = 1 \
  :: else -> pinned++ \
  fi
#else
#define FreeOrPin(s) \
  if \
  :: collectors[s] == 0 -> freeIn[s] = 1 \
  :: else -> pinned++; event[s] = 1 \
  fi
#endif

/* A collector's Settle of a call ended already: uncounted; the last one out
 * of a pinned slot gives it back. The code does that after it lets go of
 * the stripe lock (GiveBackPinned); the model joins the two steps, which is
 * sound: the step under the stripe lock touches only the slot's collector
 * count, which nothing else reads while the slot is pinned (it is filed
 * nowhere and on no list), so it commutes with every step of the others and
 * can be moved up to the give-back. */
inline LeaveEnded(s, coll) {
  if
  :: coll ->
       assert(collectors[s] > 0);
       collectors[s]--;
       if
       :: !mine && collectors[s] == 0 ->
            assert(!inUse[s]);
            GiveBackPinned(s)
       :: else
       fi
  :: else
  fi
}

/* Settle for the handle (s, id, tk) of call cc after a wait that returned
 * w; coll: the handle came from Collect. A request that no pipe took
 * (unsent) is released by its caller first, merged into the step as nobody
 * else can see it. */
#if MUTANT == 1
/* Broken on purpose: no stripe lock, so each part is a step of its own. */
inline Settle(s, id, tk, w, cc, unsent, coll) {
  if
  :: unsent -> releaseRequest(cc)
  :: else
  fi;
  mine = StillHeld(s, id, tk);
  if
  :: mine ->
       r = reply[s];
       if
       :: w == SIG && r != NONE -> CheckTaken(r, cc); ans[r] = TAKEN
       :: w == TMO && r != NONE -> releaseAnswer(r, INSLOT)
       :: else
       fi;
       d_step {
         Unfile(s, id);
         reply[s] = NONE; inUse[s] = 0; packetId[s] = -1; BumpTicket(s);
         MarkEnded(cc); isAsync[cc] = 0; owner[s] = NONE; nheld--; r = 0;
         if
         :: coll -> collectors[s]--
         :: else
         fi;
         FreeOrPin(s)
       }
  :: else -> d_step { LeaveEnded(s, coll) }
  fi;
  mine = 0
}
#else
inline Settle(s, id, tk, w, cc, unsent, coll) {
  d_step {                                    /* under the id's stripe lock */
    if
    :: unsent -> releaseRequest(cc)
    :: else
    fi;
    mine = StillHeld(s, id, tk);
    found = 0;
    if
    :: mine -> Unfile(s, id)
    :: else
    fi;
    if
    :: found ->
         EndCall(s, w, cc);
         if
         :: coll -> collectors[s]--
         :: else
         fi;
         FreeOrPin(s)
    :: else ->                                /* ended already: -1 */
         LeaveEnded(s, coll)
    fi;
    mine = 0;
    found = 0
  };
#if MUTANT == 8
  /* Broken on purpose: given back after the stripe lock is let go. */
  if
  :: atomic { live -> freeIn[s] = 1; live = 0 }
  :: atomic { !live }
  fi
#else
  skip
#endif
}
#endif

/* Collect among the asynchronous calls, with the call's ticket and owner:
 * the collector is counted on the slot. */
inline CollectAsync(id, s, tk, cc) {
  Lookup(id, s);
  if
  :: s != NOSLOT && isAsync[owner[s]] ->
       tk = ticket[s]; cc = owner[s]; collectors[s]++
  :: else -> s = NOSLOT
  fi
}

/* Next: one atomic step. */
inline DrawId() {
  lastPacketId = lastPacketId % MAXID + 1;
  id = lastPacketId
}

/* Under the stripe lock of the id: files slot s under it for call c, or
 * skips an id that a call still holds (filed stays 0). */
inline FileOrSkip() {
  Lookup(id, ds);
#if MUTANT == 4
  ds = NOSLOT;                                /* broken on purpose */
#endif
  if
  :: ds != NOSLOT                             /* held: skipped */
  :: else ->
       Lookup(id, ds);
       assert(ds == NOSLOT);                  /* one id, one call in flight */
       assert(!inUse[s]);
       inUse[s] = 1;
       packetId[s] = id;
       File(s, id);
       owner[s] = c;
       callId[c] = id;
       tk = ticket[s];
       filed = 1
  fi;
  ds = 0
}

/* How the next pipe will answer, and the send: the pipe takes the request,
 * which is then its own. Inside an atomic, not a d_step, which would always
 * take the first choice. FINE runs only the plans that the new rules need;
 * the others are checked without it. */
inline PlanAndSend() {
  if
#if !FINE
  :: plan = NOPIPE                            /* not joined */
  :: plan = EARLY_LATER                       /* in the send, and again later */
#else
  :: c == 0 && async -> plan = NOPIPE         /* the send fails under the
                                                 Collector's eyes */
#endif
  :: plan = NEVER                             /* taken, never answered */
  :: plan = EARLY                             /* on this thread, in the send */
#if FINE
  :: plan = LATER1                            /* once, by a host thread */
#else
  :: plan = LATER2                            /* twice, by host threads */
#endif
  fi;
  if
  :: plan == NOPIPE -> handed = 0; NoteEnds0()
  :: plan == NEVER
  :: plan == LATER2 ->
       ans[2 * c] = QUEUED; ans[2 * c + 1] = QUEUED;
       queued = queued + 2
  :: plan == LATER1 -> ans[2 * c] = QUEUED; queued++
  :: plan == EARLY -> early = 1
  :: plan == EARLY_LATER ->
       early = 1; ans[2 * c + 1] = QUEUED; queued++
  fi;
  if
  :: plan != NOPIPE -> handed = 1; req[c] = R_PIPE
  :: else
  fi;
  plan = 0
}

proctype Caller(byte me) {
  byte k, c, s, w, r, ds, plan, tk, cc, b, p, gw;
  short id;
  bit async, collects, handed, early, live, filed, make, mine, found;
  bit waits;

  do
  :: k < CALLS ->
       /* CCommAgent::Start -> Begin: a slot from the free list. */
       atomic {
         c = me * CALLS + k;
         if
         :: async = 0                         /* SynSendRecvMsg */
         :: async = 1;                        /* AsynSendMsg, collected */
            collects = 1;
            NoteEnds0()
         :: async = 1                         /* AsynSendMsg, never collected */
         fi;
         isAsync[c] = async;
         TakeFree(s)
       };
#if FINE
       if
       :: s == NOSLOT ->
            atomic { LookAgain(s) };
            if
            :: make -> atomic { MakeSlot(s) }
            :: else
            fi
       :: else
       fi;
       atomic {
         if
         :: waits ->
              /* Asleep, no lock held, until the slot's last collector
               * hands it over and sets this Begin's event (the atomic
               * step ends here while it blocks); then the slot is taken
               * under the wait lock. */
              handedEv[me] ->
              assert(handedSlot[me] != NOSLOT);
              s = handedSlot[me];
              handedSlot[me] = NOSLOT;
              handedEv[me] = 0;
              waits = 0
         :: else
         fi;
         if
         :: s == NOSLOT -> releaseRequest(c)              /* -1 */
         :: else ->
#if MUTANT != 2
              Reset(s);
#endif
              DrawId()
         fi
       };
       if
       :: s != NOSLOT ->
            /* Next until an id that no call holds, then filing under the
             * stripe lock of the id, each a step of its own. */
            do
            :: atomic {
                 FileOrSkip();
                 if
                 :: filed -> break
                 :: else -> DrawId()
                 fi
               }
            od;
            /* How the next pipe will answer, and the send. */
            atomic { PlanAndSend(); filed = 0 };
#else
       atomic {
         if
         :: s == NOSLOT ->
              LookAgain(s);
              assert(!waits);                 /* no collector, none pinned */
              if
              :: make -> MakeSlot(s)
              :: else
              fi
         :: else
         fi;
         if
         :: s == NOSLOT -> releaseRequest(c)              /* -1 */
         :: else ->
              /* Reset, Next, filing and the send in one step: ids are
               * distinct here (the counter does not come round), no other
               * collector looks at the slot, and nobody else looks before
               * the send but a stray, which may as well come after it. */
#if MUTANT != 2
              Reset(s);
#endif
              DrawId();
              FileOrSkip();
              assert(filed);
              filed = 0;
              PlanAndSend()
         fi
       };
       if
       :: s != NOSLOT ->
#endif
            if
            :: early ->
                 /* the pipe answers on this thread inside SendToPipe */
                 d_step {
                   ans[2 * c] = DELIVERING;
                   Deliver(2 * c, id, 0);
                   early = 0
                 }
            :: else
            fi;
#if MUTANT == 2
            Reset(s);                         /* broken on purpose: too late */
#endif
            if
            :: !handed ->
                 /* nobody took the request: released here, and the call
                  * ends like a timed-out one */
                 Settle(s, id, tk, TMO, c, 1, 0)
            :: handed && !async ->
                 Wait(s, w);
                 Settle(s, id, tk, w, c, 0, 0)
            :: handed && async && collects ->
                 atomic {                     /* AsynRecvMsg: Collect */
                   CollectAsync(id, ds, tk, cc);
#if !FINE
                   /* with no other collector, nothing ends the call
                    * between Collect and Wait */
                   if
                   :: ds != NOSLOT -> Wait(ds, w)
                   :: else
                   fi
#endif
                 };
                 if
                 :: ds != NOSLOT ->           /* Wait, no lock held */
#if FINE
                      Wait(ds, w);
#endif
                      Settle(ds, id, tk, w, cc, 0, 1)
                 :: else                      /* ended by another: -1 */
                 fi
            :: handed && async && !collects   /* never collected */
            fi
       :: else
       fi;
       d_step {
         k++; c = 0; s = 0; w = 0; async = 0; collects = 0; handed = 0;
         tk = 0; cc = 0; ds = 0; id = 0
       }
  :: k == CALLS -> callersDone++; break
  od
}

/* A second collector of an asynchronous call's id, once or never: it
 * collects the call, waits on its slot with no lock held (without a limit
 * when the call will be ended by its own caller; else for a while, or a
 * poll), and settles. */
proctype Collector() {
  byte c, s, w, r, tk, cc, b, p, gw;
  short id;
  bit live, mine, found;

  /* Call 0's: the callers run the same code, so any one stands for all. */
  if
  :: atomic { (callId[0] != 0 && isAsync[0]) -> c = 0 }
  :: goto done
  fi;
  atomic {
    id = callId[c];
    CollectAsync(id, s, tk, cc);
    if
    :: s == NOSLOT -> goto done
    :: else
    fi
  };
  if
  :: ends0 && cc == 0 -> event[s]; w = SIG     /* AsynRecvMsg(id, out, -1) */
  :: Wait(s, w)
  fi;
  Settle(s, id, tk, w, cc, 0, 1);
done:
  collectorDone = 1
}

/* Takes any one queued answer. */
#define PICK(i) :: i < STRAY && ans[i] == QUEUED -> a = i

/* A host thread delivering what the pipe queued, in any order, and one
 * stray at any time, or none. */
proctype Deliverer() {
  byte a, ds;

  do
  :: atomic {
       queued > 0 ->
       if
       PICK(0) PICK(1) PICK(2) PICK(3) PICK(4) PICK(5) PICK(6) PICK(7)
       PICK(8) PICK(9) PICK(10) PICK(11) PICK(12) PICK(13) PICK(14) PICK(15)
       fi;
       queued--;
       ans[a] = DELIVERING;
       Deliver(a, callId[a / 2], 0);
       a = 0
     }
  :: atomic {
       !FINE && ans[STRAY] == UNMADE ->       /* strays are checked without FINE */
       if
       :: strayId = 0
       :: strayId = -1
       :: strayId = MAXID + 1                 /* never handed out */
       :: lastPacketId > 0 ->                 /* live id, other call mode */
            strayId = lastPacketId; strayOtherTable = 1
       fi;
       ans[STRAY] = DELIVERING;
       Deliver(STRAY, strayId, strayOtherTable);
       strayId = 0;
       strayOtherTable = 0
     }
  :: atomic { callersDone == NCALLERS && collectorDone && queued == 0 -> break }
  od
}

init {
  byte i;
  atomic {
    for (i : 0 .. NCALLERS - 1) {
      run Caller(i)
    }
#if COLLECTOR
    run Collector();
#else
    collectorDone = 1;
#endif
    run Deliverer();
    i = 0
  };

  _nr_pr == 1;                                /* all the others have ended */

  d_step {
    assert(pinned == 0 && waiting == 0);
    /* ~PendingCallTable: answers held by slots in use are released. */
    for (i : 0 .. SLOTS - 1) {
      if
      :: reply[i] != NONE ->
           assert(inUse[i]);
           releaseAnswer(reply[i], INSLOT);
           reply[i] = NONE
      :: else
      fi
    }
    for (i : 0 .. NANS - 1) {
      assert(ans[i] == UNMADE || ans[i] == TAKEN || ans[i] == RELEASED)
    }
    for (i : 0 .. NCALLS - 1) {
      assert(req[i] == R_PIPE || req[i] == R_RELEASED)
    }
  }
}
