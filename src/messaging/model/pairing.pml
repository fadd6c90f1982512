/*
 * The pairing of answers with waiting callers, as a Promela model for SPIN.
 * scripts/check-model verifies it exhaustively, and verifies that each
 * variant broken on purpose (MUTANT below) is caught.
 *
 * What is modelled, and where it lives in the code (pending_call_table.cc
 * unless named otherwise):
 *
 *   Slots          PendingCall: inUse, packetId, reply, event, ticket. At
 *                  most SLOTS are made; a table that holds SLOTS slots, all
 *                  taken, answers "no slot", which stands for a failed
 *                  allocation of a new one.
 *   Index stripes  Everything Begin, Deliver, Find and Settle do under the
 *                  stripe lock of a packet id is one atomic step. That is
 *                  sound because such a section touches only the stripe's
 *                  calls and their slots (whose fields that stripe's lock
 *                  guards), so sections of different stripes commute; the
 *                  one exception, Settle's read of a stale call's ticket,
 *                  is a single read of an atomic field.
 *   Free lists     The table keeps one free list per processor, each under
 *                  its own lock; the model keeps one. Begin takes from a
 *                  list (one step) and, finding it and the others empty,
 *                  takes every list's lock (TakeOrMake, one step) to take a
 *                  slot given back meanwhile, else to make one; Settle
 *                  gives the slot back (one step) after the stripe lock is
 *                  let go. Which list a slot sits on decides only where it
 *                  is found; the race that matters, a slot given back after
 *                  Begin looked and before it makes one, needs one list.
 *   Counter        PacketIdCounter::Next is one atomic step. Ids run
 *                  1 .. MAXID and wrap to 1, so that with MAXID smaller
 *                  than the number of calls the counter comes round to ids
 *                  of calls still pending and to ids of calls just ended.
 *   Event          the slot's CEvent: a manual-reset flag. Wait returns
 *                  "signalled" whenever the flag is up and may time out at
 *                  any moment while it is down (a poll is a wait that times
 *                  out at once). Deliver raises it under the stripe lock;
 *                  the futex wake-up after the lock is not modelled, since
 *                  a woken waiter re-checks the flag and a late one changes
 *                  no state. Begin lowers it (Reset) before the slot is
 *                  filed, with no lock, while a stale collector may still
 *                  wait on it.
 *   Callers        CCommAgent (comm_agent.cc). Start: Begin (a slot, Reset,
 *                  Next until an id no call holds, filing), stamping, then
 *                  SendToPipe. SynSendRecvMsg then waits and settles;
 *                  AsynSendMsg returns, and AsynRecvMsg later does Find,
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
 *                  running AsynRecvMsg once, at any time or never: Find,
 *                  Wait (which may be a poll) and Settle. With it, the
 *                  call's own collector may find its call ended, and either
 *                  may wait on a slot that another call holds by then.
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
 *   - a caller woken by its event, whose call has not ended, finds an
 *     answer in its slot;
 *   - no free slot holds an answer; answers go only into slots in use;
 *   - every request is handed to the pipe or released by its caller, once;
 *   - an event is reset only while its slot holds no answer;
 *   - no two calls in flight hold one id;
 *   - growth to the peak: a slot is made only while every slot made is
 *     taken;
 *   - no process is left blocked: SPIN's invalid end states. Every loop is
 *     bounded, so every run ends.
 *
 * Variants broken on purpose, which the check script requires to fail:
 *   -DMUTANT=1  Settle runs without the stripe lock;
 *   -DMUTANT=2  the event is reset after the send instead of before the
 *               slot is filed;
 *   -DMUTANT=3  Settle does not check the call's ticket;
 *   -DMUTANT=4  Begin hands out an id that a call of the table still holds;
 *   -DMUTANT=5  Settle checks the slot's packet id instead of its ticket;
 *   -DMUTANT=6  Begin makes a slot without looking at the lists again
 *               under their locks.
 *
 * Two runs, each exhaustive over three callers of one call each and two
 * slots:
 *   FINE=0  every plan of the next pipe, the stray answers and the failed
 *           send; ids are distinct (the counter does not come round), and
 *           with no second collector Begin's Reset, Next, filing and send
 *           are one step, and Find and Wait one. Tickets and ended calls
 *           are not kept (nothing reads them there).
 *   FINE=1  a second collector of call 0 (the callers run the same code,
 *           so one stands for all), ids 1..2 so that the counter comes
 *           round to ids still held and to ids just freed, and Begin's
 *           steps and Find and Wait one by one; the next pipe answers
 *           never, in the send, or once later, and no stray comes.
 * Each is about 30 to 35 million states (-DNCALLERS, -DCALLS, -DSLOTS,
 * -DMAXID change the size; the state space grows steeply with calls).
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
#ifndef MAXID
#if FINE
#define MAXID 2                 /* ids 1 .. MAXID, then 1 again */
#else
#define MAXID (NCALLS + 1)      /* the counter does not come round */
#endif
#endif
#ifndef FINE
#define FINE 0                  /* 1: the second collector, ids that wrap */
#endif
#define COLLECTOR FINE
#ifndef MUTANT
#define MUTANT 0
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
byte  freeIn[SLOTS];            /* 1: on the free list; 0: taken */
byte  count;                    /* slots made */

/* Ghosts, for the checks only. */
byte  owner[SLOTS] = NONE;      /* the call holding the slot */
byte  taken;                    /* slots out of the free lists */
bit   ended[NCALLS];            /* the call has been settled (FINE only) */
bit   isAsync[NCALLS];          /* an asynchronous call, while in flight */

/* Without a second collector (FINE 0) no call is ever named by a stale
 * ticket, and the counter does not come round: the ticket and the ended
 * calls are not kept there, so that they do not multiply the states. */
#if FINE
#define BumpTicket(s) ticket[s]++
#define MarkEnded(c)  ended[c] = 1
#else
#define BumpTicket(s) skip
#define MarkEnded(c)  skip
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

/* The slot filed under `id`, else NOSLOT. Under the id's stripe lock. */
inline Lookup(id, s) {
  s = 0;
  do
  :: s < count && inUse[s] && packetId[s] == id -> break
  :: s < count && !(inUse[s] && packetId[s] == id) -> s++
  :: s == count -> s = NOSLOT; break
  od
}

/* Takes the first free slot of list `l` into s, or leaves s NOSLOT. Under
 * that list's lock. */
inline TakeFrom(l, s) {
  s = 0;
  do
  :: s < count && freeIn[s] != l + 1 -> s++
  :: s < count && freeIn[s] == l + 1 ->
       assert(reply[s] == NONE && !inUse[s]);
       freeIn[s] = 0; taken++; break
  :: s == count -> s = NOSLOT; break
  od
}

/* Begin's slot, in two steps: TakeHome takes from the free list, and
 * TakeOrMake, under the list's lock again, takes a slot given back
 * meanwhile, else makes one. Each goes inside an atomic step. */
inline TakeHome(s) {
  TakeFrom(0, s)
}

inline TakeOrMake(s) {
  if
  :: s == NOSLOT ->
#if MUTANT != 6
       TakeFrom(0, s);
#endif
       if
       :: s == NOSLOT && count < SLOTS ->     /* MakeSlot */
            s = count;
            count++;
            taken++;
            /* every slot made is taken: none is made past the peak */
            assert(taken == count);
            packetId[s] = 0;
            ticket[s] = 0;
            event[s] = 0
       :: else
       fi
  :: else
  fi
}

/* GiveBack, when `live`: onto the free list. One step. */
inline GiveBack(s) {
  if
  :: atomic { live -> freeIn[s] = 1; taken--; live = 0 }
  :: atomic { !live }
  fi
}

/* CEvent::Reset. Resetting while the slot holds no answer keeps the event up
 * whenever an answer waits in it. */
inline Reset(s) {
  assert(reply[s] == NONE);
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
 * returned w, then unfiles the slot: the call has ended. */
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
  r = 0
}

/* Whether the call (s, id, tk) still holds its slot, in `live`. */
#if MUTANT == 3
#define StillHeld(s, id, tk) (1)
#elif MUTANT == 5
#define StillHeld(s, id, tk) (inUse[s] && packetId[s] == id)
#else
#define StillHeld(s, id, tk) (ticket[s] == tk)
#endif

/* Settle for the call (s, id, tk) of call cc after a wait that returned w.
 * A request that no pipe took (unsent) is released by its caller first,
 * merged into the step as nobody else can see it. The slot is given back
 * only when this Settle ended the call. */
#if MUTANT == 1
/* Broken on purpose: no stripe lock, so each part is a step of its own. */
inline Settle(s, id, tk, w, cc, unsent) {
  if
  :: unsent -> releaseRequest(cc)
  :: else
  fi;
  if
  :: StillHeld(s, id, tk) ->
       r = reply[s];
       if
       :: w == SIG && r != NONE -> CheckTaken(r, cc); ans[r] = TAKEN
       :: w == TMO && r != NONE -> releaseAnswer(r, INSLOT)
       :: else
       fi;
       atomic {
         reply[s] = NONE; inUse[s] = 0; packetId[s] = -1; BumpTicket(s);
         MarkEnded(cc); isAsync[cc] = 0; owner[s] = NONE; r = 0; live = 1
       };
       GiveBack(s)
  :: else
  fi
}
#else
inline Settle(s, id, tk, w, cc, unsent) {
  d_step {                                    /* under the id's stripe lock */
    if
    :: unsent -> releaseRequest(cc)
    :: else
    fi;
    if
    :: StillHeld(s, id, tk) -> EndCall(s, w, cc); live = 1
    :: else                                   /* ended already: -1 */
    fi
  };
  GiveBack(s)
}
#endif

/* Find among the asynchronous calls, with the call's ticket and owner. */
inline FindAsync(id, s, tk, cc) {
  Lookup(id, s);
  if
  :: s != NOSLOT && isAsync[owner[s]] -> tk = ticket[s]; cc = owner[s]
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
       inUse[s] = 1;
       packetId[s] = id;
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
  :: plan == NOPIPE -> handed = 0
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
  byte k, c, s, w, r, ds, plan, tk, cc;
  short id;
  bit async, handed, early, live, filed;

  do
  :: k < CALLS ->
       /* CCommAgent::Start -> Begin: a slot from the free list. */
       atomic {
         c = me * CALLS + k;
         if
         :: async = 0                         /* SynSendRecvMsg */
         :: async = 1                         /* AsynSendMsg */
         fi;
         isAsync[c] = async;
         TakeHome(s)
       };
#if FINE
       atomic {
         TakeOrMake(s);
         if
         :: s == NOSLOT -> releaseRequest(c)  /* disposed of; -1 */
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
         TakeOrMake(s);
         if
         :: s == NOSLOT -> releaseRequest(c)  /* disposed of; -1 */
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
                 Settle(s, id, tk, TMO, c, 1)
            :: handed && !async ->
                 Wait(s, w);
                 Settle(s, id, tk, w, c, 0)
            :: handed && async ->
                 if
                 :: atomic {                  /* AsynRecvMsg: Find */
                      FindAsync(id, ds, tk, cc);
#if !FINE
                      /* with no other collector, nothing ends the call
                       * between Find and Wait */
                      if
                      :: ds != NOSLOT -> Wait(ds, w)
                      :: else
                      fi
#endif
                    };
                    if
                    :: ds != NOSLOT ->        /* Wait, no lock held */
#if FINE
                         Wait(ds, w);
#endif
                         Settle(ds, id, tk, w, cc, 0)
                    :: else                   /* ended by another: -1 */
                    fi
                 :: skip                      /* never collected */
                 fi
            fi
       :: else
       fi;
       d_step {
         k++; c = 0; s = 0; w = 0; async = 0; handed = 0; tk = 0; cc = 0;
         ds = 0; id = 0
       }
  :: k == CALLS -> callersDone++; break
  od
}

/* A second collector of an asynchronous call's id, once or never: it finds
 * the call, waits on its slot (or polls) with no lock held, and settles. */
proctype Collector() {
  byte c, s, w, r, tk, cc;
  short id;
  bit live;

  /* Call 0's: the callers run the same code, so any one stands for all. */
  if
  :: atomic { (callId[0] != 0 && isAsync[0]) -> c = 0 }
  :: goto done
  fi;
  atomic {
    id = callId[c];
    FindAsync(id, s, tk, cc);
    if
    :: s == NOSLOT -> goto done
    :: else
    fi
  };
  Wait(s, w);
  Settle(s, id, tk, w, cc, 0);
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
