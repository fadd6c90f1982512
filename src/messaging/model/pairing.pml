/*
 * The pairing of answers with waiting callers, as a Promela model for SPIN.
 * scripts/check-model verifies it exhaustively.
 *
 * What is modelled, and where it lives in the code:
 *
 *   Table          PendingCallTable (pending_call_table.cc), at most SLOTS
 *                  slots. AcquireSlot, FindSlot and ReleaseSlot hold the
 *                  table's own lock for their whole body and take no other
 *                  lock, so each is one atomic step. A table that holds
 *                  SLOTS slots, all in use, answers "no slot": this stands
 *                  for a failed allocation of a new slot.
 *   Pairing lock   syncLock / asyncLock of CCommAgentImpl. Each section
 *                  under it (PairAnswer's find-store-signal, Settle's
 *                  take-or-release and ReleaseSlot) is one atomic step.
 *                  That is sound because everything such a section touches
 *                  is either guarded by the pairing lock (reply, and inUse
 *                  going to 0) or commutes with what other threads do
 *                  meanwhile (other slots; packet ids are distinct), and it
 *                  holds at most one step that other threads can observe.
 *   Event          the slot's CEvent: a manual-reset flag. Wait answers
 *                  "signalled" whenever the flag is up and may time out at
 *                  any moment while it is down. PairAnswer raises the flag
 *                  under the pairing lock (CEvent::Signal) and makes the
 *                  futex wake-up call after the lock is let go; the wake-up
 *                  is not modelled, since a woken waiter re-checks the flag
 *                  and a late one changes no state.
 *   Callers        CCommAgent (comm_agent.cc). Start: AcquireSlot,
 *                  NextPacketId, the id stored into the slot, Reset,
 *                  SendToPipe. Then SynSendRecvMsg waits and settles
 *                  (Settle); AsynSendMsg returns, and AsynRecvMsg later does
 *                  FindSlot, Wait and Settle, or the id is never collected.
 *   Next pipe      decides, as it takes a request, how it is answered:
 *                  never; twice by host threads at any later times; once
 *                  on the caller's own thread inside SendToPipe, perhaps
 *                  with a second answer later. (Once, later, is the "twice"
 *                  case whose second answer comes after the call ended: it
 *                  is then released and changes nothing else.) Or there is
 *                  no next pipe (not joined, or just left): the caller
 *                  releases its request and settles the call as timed
 *                  out.
 *   Deliverer      a host thread running HandleMessage -> DeliverAnswer ->
 *                  PairAnswer (pipe_endpoint.cc) on queued answers, and
 *                  once, at any time or never, on a stray: packet id 0 or
 *                  -1, an id no call was given, or a live call's id under a
 *                  call mode that does not select this table.
 *   Teardown       ~PendingCallTable releases answers still held by slots of
 *                  asynchronous calls that were never collected.
 *
 * One table stands for either of the component's two. The waiting side is
 * the same code for both, and the tables share only the packet-id counter,
 * whose ids are distinct across both; so callers of both kinds use the one
 * table here, and an answer whose call mode names the other table (or no
 * table) is released without a match, as it would be there.
 *
 * Ownership is tracked for every answer (ans[]) and request (req[]); each
 * hand-over and release asserts the state it leaves, so a message released
 * twice, or by a party that no longer owns it, fails at once.
 *
 * Checked:
 *   - every answer is released exactly once or taken by a caller;
 *   - a caller takes only its own call's answer (answers 2c and 2c+1 belong
 *     to call c; the stray belongs to none);
 *   - a caller woken by its event finds an answer in its slot;
 *   - no free slot holds an answer; answers go only into slots in use;
 *   - every request is handed to the pipe or released by its caller, once;
 *   - an event is reset only while its slot holds no answer, so a stored
 *     answer always ends its caller's wait;
 *   - no process is left blocked: SPIN's invalid end states. Every loop is
 *     bounded, so every run ends.
 *
 * Variants broken on purpose, which the check script requires to fail:
 *   -DMUTANT=1  the waiter settles without the pairing lock;
 *   -DMUTANT=2  the event is reset after the send instead of before.
 *
 * The check runs three callers of one call each (-DNCALLERS, -DCALLS and
 * -DSLOTS change the size; the state space grows steeply with calls).
 */

#ifndef NCALLERS
#define NCALLERS 3
#endif
#ifndef CALLS
#define CALLS 1                 /* calls by each caller, one after another */
#endif
#ifndef SLOTS
#define SLOTS 2                 /* the most slots the table may hold */
#endif
#ifndef MUTANT
#define MUTANT 0
#endif

#define NCALLS (NCALLERS * CALLS)     /* at most 8: see PICK */
#define STRAY  (NCALLS * 2)
#define NANS   (STRAY + 1)
#define NOSLOT 255
#define NONE   255              /* no answer */

/* How the next pipe answers a request. */
#define NOPIPE      1
#define NEVER       2
#define LATER2      3
#define EARLY       4
#define EARLY_LATER 5

/* Wait's answer. */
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

/* The table and its slots. */
bit   inUse[SLOTS];
short packetId[SLOTS];
byte  reply[SLOTS] = NONE;
bit   event[SLOTS];
byte  count;

short lastPacketId;             /* NextPacketId is one atomic step */
short callId[NCALLS];           /* the packet id each call was given */

byte  ans[NANS];
byte  queued;                   /* answers in state QUEUED */
short strayId;
bit   strayOtherTable;          /* the stray's call mode selects no slot here */

byte  req[NCALLS];
byte  callersDone;

inline releaseAnswer(x, from) {
  assert(ans[x] == from);
  ans[x] = RELEASED
}

inline releaseRequest(c) {
  assert(req[c] == R_CALLER);
  req[c] = R_RELEASED
}

/* The table operations below run inside an atomic step: each holds the
 * table's lock for its whole body. */

/* PendingCallTable::AcquireSlot: the front-most free slot, else a new one
 * (packet id 0, no answer, event reset). */
inline AcquireSlot(s) {
  s = 0;
  do
  :: s < count && inUse[s] -> s++
  :: s < count && !inUse[s] -> break
  :: s == count && count < SLOTS ->
       count++;
       packetId[s] = 0;
       event[s] = 0;
       break
  :: s == count && count == SLOTS -> s = NOSLOT; break
  od;
  if
  :: s != NOSLOT -> assert(reply[s] == NONE); inUse[s] = 1
  :: else
  fi
}

/* PendingCallTable::FindSlot: the front-most slot in use holding the id. */
inline FindSlot(id, s) {
  s = 0;
  do
  :: s < count && inUse[s] && packetId[s] == id -> break
  :: s < count && !(inUse[s] && packetId[s] == id) -> s++
  :: s == count -> s = NOSLOT; break
  od
}

/* PendingCallTable::ReleaseSlot. A free slot holds no answer. */
inline ReleaseSlot(s) {
  assert(reply[s] == NONE);
  inUse[s] = 0;
  packetId[s] = -1
}

/* HandleMessage -> DeliverAnswer -> PairAnswer for answer x, which carries
 * packet id xid and, when `other`, a call mode that does not select this
 * table. One step: the fields are read from a message the thread owns, and
 * the rest runs under the pairing lock. */
inline Deliver(x, xid, other) {
  if
  :: xid < 1 || other ->
       releaseAnswer(x, DELIVERING)           /* ids below 1 never pair */
  :: else ->
       FindSlot(xid, ds);
       if
       :: ds == NOSLOT ->
            releaseAnswer(x, DELIVERING)      /* nobody waits for it */
       :: else ->
            if
            :: reply[ds] != NONE ->
                 /* a second answer replaces the first, released here */
                 releaseAnswer(reply[ds], INSLOT)
            :: else
            fi;
            assert(ans[x] == DELIVERING);
            reply[ds] = x;
            ans[x] = INSLOT;
            event[ds] = 1                     /* CEvent::Set */
       fi;
       ds = 0
  fi
}

/* CCommAgent::Settle for call c on slot s after a wait that answered w:
 * take or release the answer, then give the slot back. */
inline TakeOrRelease(s, w, c) {
  if
  :: w == SIG ->
       assert(r != NONE);                     /* woken only with an answer */
       assert(r / 2 == c);                    /* and only its own call's */
       assert(ans[r] == INSLOT);
       ans[r] = TAKEN;
       reply[s] = NONE
  :: w == TMO && r != NONE ->                 /* came after the wait ended */
       releaseAnswer(r, INSLOT);
       reply[s] = NONE
  :: w == TMO && r == NONE
  fi
}

/* A request that no pipe took is released by its caller before it settles;
 * merged into the settling step, as nobody else can see it. */
inline RequestBack(c, unsent) {
  if
  :: unsent -> releaseRequest(c)
  :: else
  fi
}

#if MUTANT == 1
/* Broken on purpose: no pairing lock, so each part is a step of its own. */
inline Settle(s, w, c, unsent) {
  RequestBack(c, unsent);
  r = reply[s];
  TakeOrRelease(s, w, c);
  atomic { ReleaseSlot(s); r = 0 }
}
#else
inline Settle(s, w, c, unsent) {
  d_step {                                    /* under the pairing lock */
    RequestBack(c, unsent);
    r = reply[s];
    TakeOrRelease(s, w, c);
    ReleaseSlot(s);
    r = 0
  }
}
#endif

/* CEvent::Wait with a finite timeout. */
inline Wait(s, w) {
  if
  :: event[s] -> w = SIG
  :: !event[s] -> w = TMO
  fi
}

/* CEvent::Reset. Only Reset lowers the event and every store raises it, so
 * resetting while the slot holds no answer keeps the event up whenever an
 * answer waits in the slot: a stored answer always ends the wait. */
inline Reset(s) {
  assert(reply[s] == NONE);
  event[s] = 0
}

proctype Caller(byte me) {
  byte k, c, s, w, r, ds, plan;
  bit async, handed, early;

  do
  :: k < CALLS ->
       c = me * CALLS + k;
       if
       :: async = 0                           /* SynSendRecvMsg */
       :: async = 1                           /* AsynSendMsg */
       fi;
       /* CCommAgent::Start. */
       d_step {
         AcquireSlot(s);
         if
         :: s == NOSLOT -> releaseRequest(c)  /* disposed of; the call fails */
         :: else
         fi
       };
       if
       :: s != NOSLOT ->
            /* How the next pipe will answer the request. */
            if
            :: plan = NOPIPE                  /* not joined */
            :: plan = NEVER                   /* taken, never answered */
            :: plan = LATER2                  /* twice, by host threads */
            :: plan = EARLY                   /* on this thread, in the send */
            :: plan = EARLY_LATER             /* in the send, and again later */
            fi;
            /* NextPacketId, the id into the slot and Reset, then
             * SendToPipe: the pipe takes the request, which is then its
             * own. One step, since nobody can look for the new id before
             * the request is out. */
            d_step {
              lastPacketId++;
              callId[c] = lastPacketId;
              packetId[s] = lastPacketId;
#if MUTANT != 2
              Reset(s);
#endif
              if
              :: plan == NOPIPE -> handed = 0
              :: plan == NEVER
              :: plan == LATER2 ->
                   ans[2 * c] = QUEUED; ans[2 * c + 1] = QUEUED;
                   queued = queued + 2
              :: plan == EARLY -> early = 1
              :: plan == EARLY_LATER ->
                   early = 1; ans[2 * c + 1] = QUEUED; queued++
              fi;
              if
              :: plan != NOPIPE -> handed = 1; req[c] = R_PIPE
              :: else
              fi;
              plan = 0
            };
            if
            :: early ->
                 /* the pipe answers on this thread inside SendToPipe */
                 d_step {
                   ans[2 * c] = DELIVERING;
                   Deliver(2 * c, callId[c], 0);
                   early = 0
                 }
            :: else
            fi;
#if MUTANT == 2
            d_step { Reset(s) }               /* broken on purpose: too late */
#endif
            if
            :: !handed ->
                 /* nobody took the request: released here, and the slot
                  * goes back through Settle in case a stray was stored */
                 Settle(s, TMO, c, 1)
            :: handed && !async ->
                 Wait(s, w);
                 Settle(s, w, c, 0)
            :: handed && async ->
                 if
                 :: atomic {                  /* AsynRecvMsg: FindSlot, Wait */
                      FindSlot(callId[c], ds);
                      assert(ds == s);        /* only its collector frees it */
                      ds = 0;
                      Wait(s, w)
                    };
                    Settle(s, w, c, 0)
                 :: skip                      /* never collected */
                 fi
            fi
       :: else
       fi;
       d_step { k++; c = 0; s = 0; w = 0; async = 0; handed = 0 }
  :: k == CALLS -> callersDone++; break
  od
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
       ans[STRAY] == UNMADE ->
       if
       :: strayId = 0
       :: strayId = -1
       :: strayId = NCALLS + 1                /* never handed out */
       :: lastPacketId > 0 ->                 /* live id, other call mode */
            strayId = lastPacketId; strayOtherTable = 1
       fi;
       ans[STRAY] = DELIVERING;
       Deliver(STRAY, strayId, strayOtherTable);
       strayId = 0;
       strayOtherTable = 0
     }
  :: atomic { callersDone == NCALLERS && queued == 0 -> break }
  od
}

init {
  byte i;
  atomic {
    for (i : 0 .. NCALLERS - 1) {
      run Caller(i)
    }
    run Deliverer();
    i = 0
  };

  _nr_pr == 1;                                /* all the others have ended */

  d_step {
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
