/*
 * Drives a load of synchronous, asynchronous and one-way requests through an agent from several
 * threads and gathers counts and latencies. RunWorkload creates one Caller per thread; each picks
 * modes at random by weight, sends tagged requests and checks that every answer it takes is its
 * own. Counts go to the caller's own row of the WorkloadBooks, while latency samples stay in the
 * caller until its thread has been joined. A separate reporter thread sees only the shared atomic
 * Progress. At the end the rows are summed and the samples merged and sorted, as Percentile needs.
 */
#include "programs/workload.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <condition_variable>
#include <cstdio>
#include <random>
#include <string>
#include <thread>

#include "commagent/message_fields.h"
#include "objects/thread_annotations.h"
#include "transport/not_delivered.h"

namespace kvxtool {

namespace {

using Clock = std::chrono::steady_clock;
using kvxhost::HostMessage;

// Payload fields of a request, echoed by the service (message_fields.h).
using commagent::IDX_REFHOST_NOTE;
using commagent::IDX_REFHOST_SEQUENCE;
using commagent::IDX_REFHOST_THREAD;
using commagent::TAG_REFHOST_CALLER;
using commagent::TAG_REFHOST_NOTE;

enum class Kind { kSync, kAsync, kOneway };

// Identifies one request within a run: the caller's index and that caller's own sequence number,
// which together are unique without any locking between threads.
struct Tie {
  int32_t thread;
  int32_t seq;
};

// Saturates at UINT32_MAX, about 71.6 minutes, instead of wrapping round to a small value. The
// steady clock keeps wall clock changes out of the figure.
uint32_t MicrosSince(Clock::time_point start) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                      Clock::now() - start)
                      .count();
  return static_cast<uint32_t>(std::min<int64_t>(us, UINT32_MAX));
}

// Thread 3 and sequence 17 give "t3-17". The text repeats the tie in a string field, so Check also
// notices a damaged or swapped text.
std::string NoteOf(const Tie& tie) {
  return "t" + std::to_string(tie.thread) + "-" + std::to_string(tie.seq);
}

// Progress shared with the reporting thread.
struct Progress {
  // Raised once for each attempt whatever its outcome, so it reaches threads times calls at the
  // end. Relaxed order is enough, as nothing else is read on the strength of these counters.
  std::atomic<int64_t> done{0};
  std::atomic<int64_t> answered{0};
  std::atomic<int64_t> timed_out{0};
};

// One simulated client, run by a single thread. Its generator, sequence and pending list need no
// lock because no other thread touches them while it runs.
class Caller {
 public:
  // The generator's seed mixes the run's seed with the index: seed 2 and index 3 give 15841.
  // Callers thus draw different sequences, yet the same options repeat the same choices.
  Caller(ICommAgent* agent, kvxhost::HostMsgFactory* factory,
         const WorkloadOptions& options, int32_t index, Progress* progress,
         WorkloadBooks::Row* counts)
      : sync(&counts->sync),
        async(&counts->async),
        oneway(&counts->oneway),
        agent_(agent),
        factory_(factory),
        options_(options),
        index_(index),
        progress_(progress),
        rng_(options.seed * 7919 + static_cast<uint64_t>(index)) {}

  // Needs a positive batch size and at least one positive weight: otherwise `total` is 0 and the
  // remainder below divides by zero.
  void Run() {
    // Weights are shares of calls. A batch makes `async_batch` calls at
    // once, so single calls are weighed `async_batch` times heavier.
    const int64_t batch_size = options_.async_batch;
    // With weights 1, 1, 1 and a batch of 8 the total is 17: picks 0 to 7 are synchronous, 8 is a
    // batch, 9 to 16 are one-way. On average each mode then makes 8 calls per 17 picks.
    const int64_t sync_w = options_.sync_weight * batch_size;
    const int64_t async_w = options_.async_weight;
    const int64_t total = sync_w + async_w + options_.oneway_weight * batch_size;
    int left = options_.calls;
    while (left > 0) {
      const int64_t pick =
          static_cast<int64_t>(rng_() % static_cast<uint64_t>(total));
      if (pick < sync_w) {
        Sync();
        --left;
      } else if (pick < sync_w + async_w) {
        // The last batch shrinks to what is left, so the caller makes exactly options.calls
        // attempts: with 3 left and a batch of 8 it sends 3.
        const int batch = std::min(left, options_.async_batch);
        AsyncBatch(batch);
        left -= batch;
      } else {
        Oneway();
        --left;
      }
    }
  }

  // This caller's counts (its row of the books) and samples.
  struct Mode {
    explicit Mode(ModeCounts* c) : counts(c) {}
    ModeCounts* counts;
    std::vector<uint32_t> latency_us;
    uint32_t longest_wait_us = 0;  // see ModeStats; this caller's own
  };
  // Public because RunWorkload reads the samples and longest waits from here after joining the
  // threads.
  Mode sync, async, oneway;

 private:
  // A request carrying this caller's next tie. Null when the factory has
  // none; the call is then counted as a failed send.
  // A call (`call` true) carries its deadline: the caller's whole timeout,
  // as each call's limit runs from its send.
  HostMessage* NewRequest(Tie* tie, bool call) {
    *tie = Tie{index_, ++seq_};
    HostMessage* request = factory_->NewMessage();
    // The sequence number stays used even then, so a later request never repeats it.
    if (request == nullptr) return nullptr;
    request->SetIntAt(TAG_REFHOST_CALLER, IDX_REFHOST_THREAD, tie->thread);
    request->SetIntAt(TAG_REFHOST_CALLER, IDX_REFHOST_SEQUENCE, tie->seq);
    request->SetTextAt(TAG_REFHOST_NOTE, IDX_REFHOST_NOTE,
                       NoteOf(*tie).c_str());
    // A one-way send has no caller waiting for it, and a timeout of 0 gives no limit worth
    // sending, so neither carries a deadline.
    if (call && options_.timeout_ms > 0) {
      request->SetIntAt(commagent::TAG_DEADLINE, commagent::IDX_DEADLINE_MS,
                        options_.timeout_ms);
    }
    return request;
  }

  // Whether `answer` is the answer to the call with `tie` and `mode` (and,
  // for an asynchronous call, `packet_id`). Releases it either way.
  bool Check(ESBMessage* raw, const Tie& tie, int32_t mode,
             int32_t packet_id) {
    using namespace commagent;
    // The agent's interface hands back the base type; the cast relies on every answer being a
    // HostMessage.
    HostMessage* answer = static_cast<HostMessage*>(raw);
    const int32_t type = answer->IntAt(TAG_PACKET_TYPE, IDX_PACKET_TYPE);
    bool ok = (type == PACKET_ANSWER || type == PACKET_ANSWER_ALT) &&
              answer->IntAt(TAG_CALL_MODE, IDX_CALL_MODE) == mode &&
              answer->IntAt(TAG_REFHOST_CALLER, IDX_REFHOST_THREAD) ==
                  tie.thread &&
              answer->IntAt(TAG_REFHOST_CALLER, IDX_REFHOST_SEQUENCE) ==
                  tie.seq &&
              answer->TextAt(TAG_REFHOST_NOTE, IDX_REFHOST_NOTE) ==
                  NoteOf(tie);
    // Packet ids of asynchronous calls are positive, so 0 can mean that there is none to compare,
    // as Sync passes it.
    if (packet_id != 0) {
      ok = ok && answer->IntAt(TAG_PACKET_ID, IDX_PACKET_ID) == packet_id;
    }
    // Every field must be read before this point, as the message may be gone once released.
    answer->Release();
    return ok;
  }

  // Records a wait whatever its outcome, timeouts included, which the latency samples leave out.
  static void NoteWait(Mode* mode, Clock::time_point since) {
    mode->longest_wait_us = std::max(mode->longest_wait_us, MicrosSince(since));
  }

  // Books one collected call under exactly one outcome: timed out, not delivered, answered or
  // wrong. It takes over the answer and releases it, directly or through Check.
  void Settle(Mode* mode_stats, int32_t rc, ESBMessage* answer,
              const Tie& tie, int32_t mode, int32_t packet_id,
              Clock::time_point sent) {
    // Taken before the backoff sleep below, so that pause does not count as waiting for an answer.
    NoteWait(mode_stats, sent);
    ModeCounts* stats = mode_stats->counts;
    // Any nonzero return code counts as a timeout, and `answer` is not touched in that case.
    if (rc != 0) {
      ++stats->timed_out;
      progress_->timed_out.fetch_add(1, std::memory_order_relaxed);
    } else if (kvxhost::IsNotDelivered(*static_cast<HostMessage*>(answer))) {
      // The transport could not send the request and said so at once.
      answer->Release();
      ++stats->not_delivered;
      // The refusal comes back at once, so without a pause the caller would burn through its
      // remaining calls while the transport is down.
      if (options_.backoff_ms > 0) {
        std::this_thread::sleep_for(
            std::chrono::milliseconds(options_.backoff_ms));
      }
    } else if (Check(answer, tie, mode, packet_id)) {
      const uint32_t us = MicrosSince(sent);
      // The raw sample serves exact percentiles at the end; AddLatency keeps the same figure in
      // fixed buckets in the books.
      mode_stats->latency_us.push_back(us);
      stats->AddLatency(us);
      ++stats->answered;
      progress_->answered.fetch_add(1, std::memory_order_relaxed);
    } else {
      ++stats->wrong;
    }
    progress_->done.fetch_add(1, std::memory_order_relaxed);
  }

  void Sync() {
    // Counted before the attempt, so `calls` includes failed sends; the verdict subtracts
    // send_failed to find what should have reached the pipe.
    ++sync.counts->calls;
    Tie tie;
    HostMessage* request = NewRequest(&tie, true);
    if (request == nullptr) {
      ++sync.counts->send_failed;
      progress_->done.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    ESBMessage* answer = nullptr;
    // The clock starts once the request is built, so building it is not part of the latency.
    const Clock::time_point sent = Clock::now();
    // Ownership: the request is the agent's from here on.
    const int32_t rc =
        agent_->SynSendRecvMsg(request, &answer, options_.timeout_ms);
    Settle(&sync, rc, answer, tie, commagent::CALL_SYNC, 0, sent);
  }

  // Sends the whole batch first and collects afterwards in send order, so that up to `batch` calls
  // are under way at once.
  void AsyncBatch(int batch) {
    pending_.clear();
    for (int i = 0; i < batch; ++i) {
      ++async.counts->calls;
      Tie tie;
      HostMessage* request = NewRequest(&tie, true);
      const Clock::time_point sent = Clock::now();
      const int32_t id =
          request != nullptr ? agent_->AsynSendMsg(request, 0) : -1;
      // A missing request was given the id -1 above, so it takes the same path as a refused send.
      // Only calls with a positive id enter the pending list, and only those are collected.
      if (id <= 0) {
        NoteWait(&async, sent);
        ++async.counts->send_failed;
        progress_->done.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      pending_.push_back({tie, id, sent});
    }
    for (const auto& p : pending_) {
      // The limit runs from the send, so a late answer stays late however
      // long the collections before this one took.
      const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                             Clock::now() - p.sent)
                             .count();
      // With a timeout of 1000 ms, a call sent 300 ms ago may wait 700 ms more; one sent 1200 ms
      // ago gets 0 rather than a negative limit.
      const int32_t left = static_cast<int32_t>(
          std::max<int64_t>(0, options_.timeout_ms - spent));
      ESBMessage* answer = nullptr;
      const int32_t rc = agent_->AsynRecvMsg(p.packet_id, &answer, left);
      Settle(&async, rc, answer, p.tie, commagent::CALL_ASYNC, p.packet_id,
             p.sent);
    }
  }

  void Oneway() {
    ++oneway.counts->calls;
    Tie tie;
    HostMessage* request = NewRequest(&tie, false);
    const Clock::time_point sent = Clock::now();
    const int32_t rc = request != nullptr
                           ? agent_->AsynSendMsg(request, commagent::FLAG_ONEWAY)
                           : -1;
    NoteWait(&oneway, sent);
    // With the one-way flag the agent answers 0 for success, whereas an ordinary asynchronous send
    // answers a positive packet id.
    if (rc != 0) {
      ++oneway.counts->send_failed;
    } else {
      const uint32_t us = MicrosSince(sent);
      oneway.latency_us.push_back(us);
      oneway.counts->AddLatency(us);
    }
    progress_->done.fetch_add(1, std::memory_order_relaxed);
  }

  struct PendingCall {
    Tie tie;
    int32_t packet_id;
    Clock::time_point sent;
  };

  ICommAgent* const agent_;
  kvxhost::HostMsgFactory* const factory_;
  // Held by reference, so the options must outlive the caller; RunWorkload joins every thread
  // before it returns.
  const WorkloadOptions& options_;
  const int32_t index_;
  Progress* const progress_;
  std::mt19937_64 rng_;
  int32_t seq_ = 0;
  std::vector<PendingCall> pending_;
};

// The progress line while the callers run: on a terminal every 200 ms on
// standard error, rewritten in place and cleared at the end; otherwise
// every progress_ms (when set) on progress_out, one line each.
class ProgressReporter {
 public:
  // The thread starts in the constructor's body, after all members are initialised, because Loop
  // uses them at once. The total is widened to 64 bits before multiplying, so many threads times
  // many calls do not overflow an int.
  ProgressReporter(const WorkloadOptions& options, const Progress& progress)
      : progress_(progress),
        terminal_(isatty(STDERR_FILENO) == 1),
        total_(static_cast<int64_t>(options.threads) * options.calls),
        began_(Clock::now()) {
    if (!options.progress || !(terminal_ || options.progress_ms > 0)) return;
    const auto every =
        std::chrono::milliseconds(terminal_ ? 200 : options.progress_ms);
    FILE* out = terminal_ ? stderr : options.progress_out;
    thread_ = std::thread([this, every, out] { Loop(every, out); });
  }

  ~ProgressReporter() { Finish(); }

  // Ends the line and waits for its thread (nothing when none was started).
  void Finish() {
    // Also makes a second call harmless: RunWorkload finishes the reporter itself, and the
    // destructor calls this again.
    if (!thread_.joinable()) return;
    {
      // Setting the flag under the mutex keeps the notification from falling between Loop's test
      // of the flag and its wait, which would delay the end by a whole interval.
      kvxhost::MutexLock guard(&mutex_);
      finished_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  void Loop(std::chrono::milliseconds every, FILE* out) {
    kvxhost::MutexLock lock(&mutex_);
    for (;;) {
      const Clock::time_point next = Clock::now() + every;
      // The empty body is intended: a wakeup before `next` tests the flag and waits again, so a
      // spurious one prints nothing early.
      while (!finished_ && lock.WaitUntil(cv_, next)) {
      }
      if (finished_) break;
      PrintLine(out);
    }
    // Returns to the start of the line and erases it, so the results printed next do not run into
    // leftover progress text.
    if (terminal_) {
      std::fprintf(stderr, "\r\033[K");
      std::fflush(stderr);
    }
  }

  // The counters are loaded one after another while callers run, so a line may mix slightly
  // different moments.
  void PrintLine(FILE* out) const {
    const double seconds =
        std::chrono::duration<double>(Clock::now() - began_).count();
    std::fprintf(out,
                 "%s%lld/%lld calls, %lld answered, %lld timed out, "
                 "%.1f s, at_ms=%lld%s",
                 terminal_ ? "\r" : "progress: ",
                 static_cast<long long>(progress_.done.load()),
                 static_cast<long long>(total_),
                 static_cast<long long>(progress_.answered.load()),
                 static_cast<long long>(progress_.timed_out.load()),
                 seconds,
                 static_cast<long long>(
                     std::chrono::duration_cast<std::chrono::milliseconds>(
                         Clock::now() - began_)
                         .count()),
                 terminal_ ? " " : "\n");
    std::fflush(out);
  }

  const Progress& progress_;
  const bool terminal_;
  const int64_t total_;
  const Clock::time_point began_;
  kvxhost::Mutex mutex_;
  std::condition_variable cv_;
  bool finished_ KVXH_GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

}  // namespace

// Each bound is inclusive and the bucket after the last bound takes everything above. If the first
// two bounds were 100 and 200, then 200 would land in bucket 1 and 201 in bucket 2.
void ModeCounts::AddLatency(uint32_t us) {
  size_t bucket = 0;
  while (bucket < kLatencyBounds && us > kLatencyBoundsUs[bucket]) ++bucket;
  ++latency_buckets[bucket];
  latency_sum_us += us;
}

void ModeCounts::Add(const ModeCounts& other) {
  calls += other.calls;
  answered += other.answered;
  timed_out += other.timed_out;
  send_failed += other.send_failed;
  not_delivered += other.not_delivered;
  wrong += other.wrong;
  // Runs up to and including kLatencyBounds, since there is one more bucket than there are bounds.
  for (size_t i = 0; i <= kLatencyBounds; ++i) {
    latency_buckets[i] += other.latency_buckets[i];
  }
  latency_sum_us += other.latency_sum_us;
}

// A negative thread count allocates no rows, and the loop in Totals then adds nothing.
WorkloadBooks::WorkloadBooks(int threads)
    : threads_(threads), rows_(std::make_unique<Row[]>(
                             static_cast<size_t>(threads > 0 ? threads : 0))) {}

WorkloadBooks::Row WorkloadBooks::Totals() const {
  Row sum;
  for (int i = 0; i < threads_; ++i) {
    const Row& r = rows_[static_cast<size_t>(i)];
    sum.sync.Add(r.sync);
    sum.async.Add(r.async);
    sum.oneway.Add(r.oneway);
  }
  return sum;
}

// Picks the nearest rank from samples sorted ascending, without interpolating; `fraction` must lie
// between 0 and 1. For 10 samples and 0.90 the rank is 8.1, which rounds to index 8, the ninth
// value.
uint32_t Percentile(const std::vector<uint32_t>& sorted, double fraction) {
  if (sorted.empty()) return 0;
  const double rank = fraction * static_cast<double>(sorted.size() - 1);
  return sorted[static_cast<size_t>(rank + 0.5)];
}

WorkloadResult RunWorkload(ICommAgent* agent,
                           kvxhost::HostMsgFactory* factory,
                           const WorkloadOptions& options,
                           WorkloadBooks* books) {
  std::unique_ptr<WorkloadBooks> own;
  // Books with too few rows would be indexed past their end, so private ones replace them; the
  // books passed in then receive no counts from this run.
  if (books == nullptr || books->threads() < options.threads) {
    own = std::make_unique<WorkloadBooks>(options.threads);
    books = own.get();
  }
  Progress progress;
  std::vector<std::unique_ptr<Caller>> callers;
  for (int i = 0; i < options.threads; ++i) {
    // Held by pointer, so a caller's address stays the same while the vector grows.
    callers.push_back(std::make_unique<Caller>(agent, factory, options, i,
                                               &progress, &books->row(i)));
  }
  ProgressReporter reporter(options, progress);

  const Clock::time_point start = Clock::now();
  std::vector<std::thread> threads;
  for (auto& caller : callers) {
    threads.emplace_back([c = caller.get()] { c->Run(); });
  }
  // Joining makes everything the callers wrote visible here, so their plain vectors can be read
  // below without a lock.
  for (std::thread& t : threads) t.join();
  WorkloadResult result;
  result.async_batch = options.async_batch;
  result.elapsed_s =
      std::chrono::duration<double>(Clock::now() - start).count();
  reporter.Finish();

  // The counts are the books' (the threads ended, so they hold still);
  // the samples each caller's.
  const WorkloadBooks::Row totals = books->Totals();
  result.sync.Add(totals.sync);
  result.async.Add(totals.async);
  result.oneway.Add(totals.oneway);
  for (auto& caller : callers) {
    for (auto pair : {std::make_pair(&result.sync, &caller->sync),
                      std::make_pair(&result.async, &caller->async),
                      std::make_pair(&result.oneway, &caller->oneway)}) {
      std::vector<uint32_t>& from = pair.second->latency_us;
      pair.first->latency_us.insert(pair.first->latency_us.end(),
                                    from.begin(), from.end());
      // The longest wait is a maximum over callers, not a sum.
      pair.first->longest_wait_us = std::max(pair.first->longest_wait_us,
                                             pair.second->longest_wait_us);
    }
  }
  // Each caller's samples arrive in call order, one caller after another; Percentile and the
  // printed maximum depend on this sort.
  for (ModeStats* s : {&result.sync, &result.async, &result.oneway}) {
    std::sort(s->latency_us.begin(), s->latency_us.end());
  }
  return result;
}

}  // namespace kvxtool
