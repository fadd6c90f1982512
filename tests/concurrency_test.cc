// Many callers and several delivering host threads at once: every answer
// reaches its own caller or is released, exactly once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "support/fixtures.h"

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define KVX_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define KVX_SANITIZED 1
#endif
#endif

namespace kvxtest {
namespace {

#ifdef KVX_SANITIZED
constexpr int kCallsPerCaller = 40;
#else
constexpr int kCallsPerCaller = 200;
#endif
constexpr int kCallers = 16;
constexpr int kDeliverers = 4;
constexpr int32_t kLongTimeout = 10000;  // ms; only a lost answer reaches it
constexpr int32_t kShortTimeout = 1;     // ms; the boundary jittered around

// What the host does with a request, written by the caller at tag 201.
enum Plan : int32_t {
  kAnswerOnce,    // one answer from a delivering thread
  kAnswerTwice,   // two answers with the same packet id
  kAnswerInside,  // answered inside the send, on the caller's thread
  kJittered,      // answered after 0..2 ms against a 1 ms timeout
  kDrop,          // never answered
  kPlans
};
constexpr int32_t kTagPlan = 201;

enum Kind { kSync, kAsync, kOneWay, kKinds };

// The host's side of the pipe: requests go into a queue that the delivering
// threads work off, except those answered inside the send.
class HostSide {
 public:
  HostSide(kvxhost::HostMsgFactory* factory, IMessageService* component)
      : factory_(factory), component_(component) {}

  int32_t Take(ESBMessage* message) {
    auto* request = static_cast<kvxhost::HostMessage*>(message);
    if (request->IntAt(kTagPlan, 0) == kAnswerInside) {
      Answer(request, 1);
      return 0;
    }
    {
      std::lock_guard<std::mutex> guard(mutex_);
      queue_.push_back(request);
    }
    ready_.notify_one();
    return 0;
  }

  void Start() {
    for (int i = 0; i < kDeliverers; ++i) {
      threads_.emplace_back([this, i] { Deliver(i); });
    }
  }
  // Works off what is queued, then ends the delivering threads.
  void Stop() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    for (auto& thread : threads_) thread.join();
  }

 private:
  void Deliver(int index) {
    std::minstd_rand random(static_cast<unsigned>(index) + 1);
    for (;;) {
      kvxhost::HostMessage* request = nullptr;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;
        request = queue_.front();
        queue_.pop_front();
      }
      switch (request->IntAt(kTagPlan, 0)) {
        case kAnswerOnce:
          Answer(request, 1);
          break;
        case kAnswerTwice:
          Answer(request, 2);
          break;
        case kJittered:
          // Spreads the answers over both sides of the caller's timeout; no
          // outcome depends on where one lands.
          std::this_thread::sleep_for(
              std::chrono::microseconds(random() % 2000));
          Answer(request, 1);
          break;
        default:
          request->Release();
          break;
      }
    }
  }

  // Releases the request (the pipe owns it) and hands the component
  // `copies` answers carrying its packet id, call mode and tie.
  void Answer(kvxhost::HostMessage* request, int copies) {
    const int32_t id = PacketIdOf(request);
    const int32_t mode = CallModeOf(request);
    const int32_t tie = TieOf(request);
    request->Release();
    for (int i = 0; i < copies; ++i) {
      const int32_t type = (tie + i) % 2 == 0 ? 1 : 3;
      component_->HandleMessage(MakeAnswer(*factory_, id, mode, type, tie),
                                nullptr);
    }
  }

  kvxhost::HostMsgFactory* const factory_;
  IMessageService* const component_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<kvxhost::HostMessage*> queue_;  // guarded by mutex_
  bool stopping_ = false;                    // guarded by mutex_
  std::vector<std::thread> threads_;
};

struct Tally {
  std::atomic<int> foreign_answers{0};  // an answer with another call's tie
  std::atomic<int> lost{0};             // an answered call that failed
  std::atomic<int> phantom{0};          // a dropped call that succeeded
  std::atomic<int> send_failures{0};
};

class ConcurrencyTest : public ComponentTest {};

TEST_F(ConcurrencyTest, EveryAnswerReachesItsOwnCallerOrIsReleasedOnce) {
  HostSide host(&factory, component);
  pipe.handler = [&host](ESBMessage* m, IMessageService*) {
    return host.Take(m);
  };
  Join();
  host.Start();

  Tally tally;
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int i = 0; i < kCallsPerCaller; ++i) {
        const int32_t tie = c * 1000000 + i + 1;
        const Kind kind = static_cast<Kind>(i % kKinds);
        const Plan plan = static_cast<Plan>((i / kKinds + c) % kPlans);
        const bool answered = plan != kJittered && plan != kDrop;
        const int32_t timeout = answered ? kLongTimeout : kShortTimeout;
        kvxhost::HostMessage* request = NewRequest(tie);
        request->SetIntAt(kTagPlan, 0, plan);

        ESBMessage* out = nullptr;
        int32_t result = -1;
        if (kind == kSync) {
          result = agent->SynSendRecvMsg(request, &out, timeout);
        } else if (kind == kAsync) {
          const int32_t id = agent->AsynSendMsg(request, 0);
          if (id < 1) {
            tally.send_failures.fetch_add(1);
            continue;
          }
          result = agent->AsynRecvMsg(id, &out, timeout);
        } else {
          if (agent->AsynSendMsg(request, 4) != 0) {
            tally.send_failures.fetch_add(1);
          }
          continue;
        }

        if (result == 0) {
          if (TieOf(static_cast<kvxhost::HostMessage*>(out)) != tie) {
            tally.foreign_answers.fetch_add(1);
          }
          if (plan == kDrop) tally.phantom.fetch_add(1);
          out->Release();
        } else if (answered) {
          tally.lost.fetch_add(1);
        }
      }
    });
  }
  for (auto& thread : callers) thread.join();
  host.Stop();

  EXPECT_EQ(tally.foreign_answers.load(), 0);
  EXPECT_EQ(tally.lost.load(), 0);
  EXPECT_EQ(tally.phantom.load(), 0);
  EXPECT_EQ(tally.send_failures.load(), 0);
  // Every call has settled: no answer may still sit in a slot, so every
  // message ever made has been released, before the component ends.
  EXPECT_EQ(factory.alive(), 0);
  EXPECT_EQ(factory.double_releases(), 0);
  EXPECT_EQ(hooks().PacketIds()->Last(),
            kCallers * (kCallsPerCaller - kCallsPerCaller / kKinds))
      << "one id per sync or async call";
}

// Recycled messages made on one thread and released on others pass through
// per-thread free lists: the books still balance, messages are reused, and
// a thread whose list names a factory that has ended drops it unused (the
// sanitizers see any use of the freed messages).
TEST(RecyclingFactoryThreads, BooksBalanceAcrossThreadsAndAfterAFactoryEnds) {
  std::vector<std::thread> releasers;
  {
    kvxhost::HostMsgFactory factory(/*recycle=*/true);
    constexpr int kRounds = 2000;
    std::deque<kvxhost::HostMessage*> made;
    std::mutex mutex;
    for (int t = 0; t < 3; ++t) {
      releasers.emplace_back([&] {
        for (int n = 0; n < kRounds;) {
          kvxhost::HostMessage* m = nullptr;
          {
            std::lock_guard<std::mutex> guard(mutex);
            if (!made.empty()) {
              m = made.front();
              made.pop_front();
            }
          }
          if (m == nullptr) {
            std::this_thread::yield();
            continue;
          }
          m->Release();
          ++n;
        }
      });
    }
    for (int n = 0; n < 3 * kRounds; ++n) {
      kvxhost::HostMessage* m = factory.NewMessage();
      ASSERT_NE(m, nullptr);
      m->SetTextAt(1, 0, "x");
      std::lock_guard<std::mutex> guard(mutex);
      made.push_back(m);
    }
    for (auto& t : releasers) t.join();
    releasers.clear();
    EXPECT_EQ(factory.created(), 3 * kRounds);
    EXPECT_EQ(factory.released(), 3 * kRounds);
    EXPECT_EQ(factory.double_releases(), 0);
    // Released elsewhere, handed out again here through the shared list.
    kvxhost::HostMessage* again = factory.NewMessage();
    again->Release();
    EXPECT_EQ(factory.alive(), 0);
  }
  // This thread's list still names the factory that ended; the next factory
  // it uses must not hand those messages back.
  kvxhost::HostMsgFactory next(/*recycle=*/true);
  kvxhost::HostMessage* m = next.NewMessage();
  ASSERT_NE(m, nullptr);
  m->Release();
  EXPECT_EQ(next.alive(), 0);
}

}  // namespace
}  // namespace kvxtest
