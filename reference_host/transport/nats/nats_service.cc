/*
 * Answers requests that arrive over NATS. Open connects and subscribes; libnats' delivery threads
 * then enter at OnMessage, and Receive decodes each frame and passes the request to the stage. A
 * call that wants an answer travels with a heap-allocated Reply, through which the stage's answer
 * comes back to SendAnswer to be encoded and published. The mutex guards the set of live Reply
 * objects, the refusal text and the stopped flag, while the counts are updated without it. For an
 * orderly end Drain comes before Stop.
 */
#include "transport/nats/nats_service.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "commagent/message_fields.h"
#include "objects/pipe_member.h"
#include "objects/printable.h"
#include "transport/request_kind.h"

namespace kvxhost {

// The way back to one request's caller: the stage's sender.
class NatsService::Reply final : public PipeMember {
 public:
  Reply(NatsService* service, const char* subject, natsConnection* answers)
      : service_(service), subject_(subject), answers_(answers) {}
  ~Reply() = default;
  const std::string& subject() const { return subject_; }
  natsConnection* answers() const { return answers_; }
  // Ownership: takes the answer over; frees this Reply.
  int32_t HandleMessage(ESBMessage* answer, IMessageService*) override {
    // SendAnswer deletes this object, so no member may be touched after the call.
    service_->SendAnswer(this, static_cast<HostMessage*>(answer));
    return 0;
  }

 private:
  NatsService* const service_;
  // A copy, as the message that carried the subject is destroyed when Receive returns, often
  // before the answer is made.
  const std::string subject_;
  natsConnection* const answers_;  // lives until Stop, after every answer
};

NatsService::NatsService(HostMsgFactory* factory,
                         const NatsServiceOptions& options)
    : factory_(factory), options_(options), stage_(factory, options.stage) {
  // At least one subscription: a setting of 0 or -2 counts as 1.
  const size_t subscriptions =
      static_cast<size_t>(std::max(1, options.nats.subscriptions));
  // With separate answers and 4 subscriptions there are 5 connections: number 0 takes the requests
  // and 1 to 4 publish the answers. Otherwise one connection does both.
  connections_.resize(SeparateAnswers(options.nats) ? 1 + subscriptions : 1);
  for (size_t i = 0; i < connections_.size(); ++i) {
    const std::string which =
        i == 0 ? "" : "answer connection " + std::to_string(i) + ": ";
    // The connections add to the same counters, so a disconnect of an answer connection shows in
    // the same figure as one of the first.
    connections_[i].events = std::make_unique<NatsEvents>(
        NatsEvents::Counts{&counts_.disconnects, &counts_.reconnects,
                           &counts_.permission_errors, &counts_.other_errors,
                           /*slow_consumer_events=*/nullptr},
        [this, which](const std::string& line) {
          // The prefix is captured by value because the callback outlives this round of the loop.
          Log("commagent-service: " + which + line);
        },
        "service");
  }
  // A request a worker took but did not answer (its deadline passed, or no
  // message for its answer) will never use its Reply: it goes now.
  stage_.set_unanswered([this](IMessageService* sender, int32_t) {
    // The cast holds because Receive gives the stage either a Reply or null as the sender; for
    // null, the erase and the delete do nothing.
    Reply* reply = static_cast<Reply*>(sender);
    {
      MutexLock guard(&mutex_);
      replies_.erase(reply);
    }
    delete reply;
  });
}

// Harmless after an explicit Stop: the stopped flag makes the second call return at once.
NatsService::~NatsService() { Stop(); }

void NatsService::Log(const std::string& line, LineLogger::Kind kind) {
  if (options_.log != nullptr) options_.log->Log(line, kind);
}

bool NatsService::Connect(size_t i, std::string* error) {
  Connection& c = connections_[i];
  // The following connections derive their options from the first one's live connection, so
  // connection 0 must be open before any other is tried.
  NatsOptions o =
      i == 0 ? options_.nats : FollowingConnection(options_.nats, connection_);
  if (i > 0) o.client_name += " answers";
  c.nc = ConnectNats(o, c.events->callbacks(), error);
  if (c.nc == nullptr) {
    c.events->NoConnection();
    return false;
  }
  return true;
}

bool NatsService::Open(std::string* error) {
  // Every connection before the first subscription: a request may come as
  // soon as one is made, and its answer's connection must be there.
  for (size_t i = 0; i < connections_.size(); ++i) {
    // On failure the connections already made stay in connections_, where Stop closes and destroys
    // them.
    if (!Connect(i, error)) return false;
    if (i == 0) connection_ = connections_[0].nc;
  }
  const std::string request = RequestSubject(options_.nats);
  const std::string registration = RegistrationSubject(options_.nats);
  const size_t subscriptions =
      static_cast<size_t>(std::max(1, options_.nats.subscriptions));
  // Sized once: the subscriptions hold pointers to their lanes.
  lanes_.resize(subscriptions + 1);
  for (size_t k = 0; k < lanes_.size(); ++k) {
    lanes_[k].service = this;
    if (k < subscriptions) {
      // Request lane k publishes on connection 1 + k, so lane 2 uses connection 3; without
      // separate answers the lanes share the first connection.
      lanes_[k].answers = connections_.size() > 1
                              ? connections_[1 + k].nc
                              : connection_;
    }
  }
  natsStatus s = NATS_OK;
  for (size_t k = 0; k < subscriptions && s == NATS_OK; ++k) {
    natsSubscription* sub = nullptr;
    // Members of a queue group share the messages, so a request reaches one subscription of one
    // instance. The registrations below use a plain subscription instead, so every instance gets
    // each of them.
    s = natsConnection_QueueSubscribe(&sub, connection_, request.c_str(),
                                      options_.nats.service.c_str(),
                                      &NatsService::OnMessage, &lanes_[k]);
    // Kept at once, so that Stop finds it even when a later step of Open fails.
    if (sub != nullptr) requests_.push_back(sub);
  }
  if (s == NATS_OK) {
    s = natsConnection_Subscribe(&registrations_, connection_,
                                 registration.c_str(), &NatsService::OnMessage,
                                 &lanes_[subscriptions]);
  }
  std::vector<natsSubscription*> all = requests_;
  all.push_back(registrations_);
  for (natsSubscription* sub : all) {
    // After a failed subscribe the list may end in a null registrations_, so the loop stops before
    // using it.
    if (s != NATS_OK || sub == nullptr) break;
    s = natsSubscription_SetPendingLimits(sub, options_.nats.pending_msgs_limit,
                                          options_.nats.pending_bytes_limit);
    if (s == NATS_OK) s = connections_[0].events->Watch(sub);
    // Counts only the subscriptions being watched; Stop passes this number to WaitDone as how many
    // endings to wait for.
    if (s == NATS_OK) ++connections_[0].subscriptions;
  }
  for (const Connection& c : connections_) {
    if (s == NATS_OK) {
      // Each flush gets the full timeout for its round trip, so several slow connections can add
      // up to more than connect_timeout_ms. The first failure skips the rest.
      s = natsConnection_FlushTimeout(c.nc, options_.nats.connect_timeout_ms);
    }
  }
  // The subscriptions' refusals, if any, came before the first
  // connection's PONG, and nothing else is sent yet (the answer
  // connections have published nothing): the last error's text stays put.
  const char* text = nullptr;
  // A refusal can show as the connection's last error or through the event callback's count;
  // either is enough.
  if (natsConnection_GetLastError(connection_, &text) == NATS_NOT_PERMITTED ||
      counts_.permission_errors > 0) {
    MutexLock guard(&mutex_);
    if (refusal_.empty()) {
      refusal_ = text != nullptr && *text != '\0' ? text
                                                  : "permissions violation";
    }
  }
  const std::string refused = refusal();
  // Tested before the status, since the refusal's text names the cause and the subjects concerned.
  if (!refused.empty()) {
    *error = "the server refused this client: " + refused +
             " (the server's permissions must let a service subscribe to " +
             request + " and " + registration +
             ", and publish to reply subjects: allow_responses)";
    return false;
  }
  if (s != NATS_OK) {
    *error = "cannot subscribe to " + request + ": " + NatsErrorText(s);
    return false;
  }
  // The baseline for counters(), which takes permission errors beyond this number to be refused
  // answers.
  refusals_at_open_ = counts_.permission_errors.load();
  return true;
}

void NatsService::OnMessage(natsConnection*, natsSubscription*, natsMsg* msg,
                            void* closure) {
  // The closure is the lane given at subscribing, which is why lanes_ must not be resized while
  // subscriptions live.
  const Lane& lane = *static_cast<const Lane*>(closure);
  lane.service->Receive(lane, msg);
  // The message is owned here and freed whichever way Receive returns, so Receive must copy what
  // it wants to keep.
  natsMsg_Destroy(msg);
}

void NatsService::Receive(const Lane& lane, natsMsg* msg) {
  // Counts each delivery, including frames that turn out not to decode.
  ++counts_.frames;
  HostMessage* request = nullptr;
  const WireStatus status =
      decoder_.Decode(natsMsg_GetData(msg),
                      static_cast<size_t>(natsMsg_GetDataLength(msg)),
                      factory_, &request);
  if (status == WireStatus::kNoMessage) ++counts_.no_message;
  if (status != WireStatus::kOk) return;  // counted by the decoder
  const RequestKind kind = ClassifyRequest(*request);
  if (kind.registration) {
    ++counts_.registrations;
    if (options_.verbose) {
      using namespace commagent;
      // The texts come from the peer, hence Printable and the kPeer kind of line.
      Log("registration from \"" +
              Printable(request->TextAt(TAG_ROUTE, IDX_ROUTE_NAME)) +
              "\", server key \"" +
              Printable(request->TextAt(TAG_ROUTE, IDX_ROUTE_SVRKEY)) + "\"",
          LineLogger::kPeer);
    }
    stage_.HandleMessage(request, nullptr);  // noted and released
    return;
  }
  // The request subscriptions' delivery threads count at once: each gets
  // a number of its own.
  const int64_t n = counts_.requests.Next();
  // With report_every at 1000 a line is logged when n is a multiple of 1000. The first test also
  // keeps a zero setting from reaching the remainder.
  if (options_.report_every > 0 && n % options_.report_every == 0) {
    Log("requests: " + std::to_string(n));
  }
  const char* reply_subject = natsMsg_GetReply(msg);
  const bool has_reply = reply_subject != nullptr && *reply_subject != '\0';
  // Nobody could receive this answer, so the request is released here without spending the stage's
  // work on it.
  if (ExpectsAnswer(kind.mode) && !has_reply) {
    ++counts_.no_reply;
    request->Release();
    return;
  }
  if (!ExpectsAnswer(kind.mode)) {
    // A one-way request gets no Reply, even if its message carries a reply subject.
    stage_.HandleMessage(request, nullptr);  // consumed
    return;
  }
  Reply* reply = new Reply(this, reply_subject, lane.answers);
  {
    MutexLock guard(&mutex_);
    // The Reply must be in the set before Submit, as a worker may answer before Submit returns.
    // Inserted later, an already deleted Reply would stay in the set and Stop would delete it
    // again.
    replies_.insert(reply);
  }
  // The stage answers through the Reply exactly once, or not at all (then
  // Submit says so and the Reply goes now).
  if (!stage_.Submit(request, reply)) {
    {
      MutexLock guard(&mutex_);
      replies_.erase(reply);
    }
    delete reply;
  }
}

void NatsService::SendAnswer(Reply* reply, HostMessage* answer) {
  // One buffer per thread: clear() keeps the capacity, so later answers of similar size need no
  // allocation. It can be reused because libnats is done with the bytes when the publish call
  // returns.
  thread_local std::string frame;
  frame.clear();
  const WireStatus encoded = EncodeMessage(*answer, &frame);
  // The frame holds the encoded bytes by now, so the answer can go before the publish, and it goes
  // on an encoding failure too.
  answer->Release();
  if (encoded != WireStatus::kOk) {
    ++counts_.encode_failures;
  } else if (natsConnection_Publish(reply->answers(), reply->subject().c_str(),
                                    frame.data(),
                                    static_cast<int>(frame.size())) ==
             NATS_OK) {
    // Means that libnats accepted the bytes. The server may still refuse them later, which
    // counters() allows for.
    ++counts_.published;
  } else {
    ++counts_.publish_failures;
  }
  {
    MutexLock guard(&mutex_);
    // Taken out of the set before the delete, so that Stop cannot free it a second time. The same
    // happens when encoding or publishing failed: there is no second try.
    replies_.erase(reply);
  }
  delete reply;
}

bool NatsService::Drain() {
  // Not opened or already stopped: there is nothing to wait for.
  if (connection_ == nullptr) {
    drained_.store(true);
    return true;
  }
  // One deadline is shared by the waits on libnats: with 5000 ms, if the first subscription takes
  // 3000, the next has 2000 left. The stage's own drain in between is not given this deadline.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(options_.drain_timeout_ms);
  bool ok = true;
  // New requests go to the other instances from here; libnats hands over
  // what it holds already before the subscription ends.
  for (natsSubscription* sub : requests_) {
    if (natsSubscription_Drain(sub) != NATS_OK) continue;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Past the deadline the remainder can be negative, -40 for example, and is raised to 1 ms. The
    // wait stands before "&& ok" so that it still runs after an earlier failure.
    ok = natsSubscription_WaitForDrainCompletion(
             sub, std::max<int64_t>(1, left.count())) == NATS_OK &&
         ok;
  }
  // Only after the subscriptions have drained, since until then their delivery threads may still
  // submit requests.
  stage_.Drain();
  // Every answer made is in libnats' buffers now; each connection's flush
  // has it reach the server.
  for (const Connection& c : connections_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // At least 100 ms each, so answers get a chance to leave even if the stage used up the time.
    // Five connections can thus run about 500 ms past the deadline.
    ok = natsConnection_FlushTimeout(c.nc,
                                     std::max<int64_t>(100, left.count())) ==
             NATS_OK &&
         ok;
  }
  drained_.store(ok);
  return ok;
}

void NatsService::Stop() {
  {
    MutexLock guard(&mutex_);
    // A second caller returns at once and does not wait for the first to finish.
    if (stopped_) return;
    stopped_ = true;
  }
  for (Connection& c : connections_) c.events->Stopping();
  // The stage first: no answer is made after it, so no Reply is used.
  stage_.Stop();
  std::vector<natsSubscription*> all = requests_;
  if (registrations_ != nullptr) all.push_back(registrations_);
  int64_t dropped = 0;
  for (natsSubscription* sub : all) {
    int64_t more = 0;
    // Read before unsubscribing, while the subscription can still report it; a failed read adds
    // nothing to the sum.
    if (natsSubscription_GetDropped(sub, &more) == NATS_OK) dropped += more;
    if (natsSubscription_IsValid(sub)) natsSubscription_Unsubscribe(sub);
  }
  if (registrations_ != nullptr) counts_.slow_consumer_dropped.store(dropped);
  // The first connection (its subscriptions' delivery threads, which make
  // the answers of a stage answering at once) before the answer
  // connections they publish on.
  for (Connection& c : connections_) {
    if (c.nc == nullptr) continue;
    // Closing comes first and the wait after it, as the close is what makes the delivery threads
    // end. The wait is bounded at five seconds for each connection.
    natsConnection_Close(c.nc);
    // The subscriptions' delivery threads and the connection's callbacks
    // end before the service may go.
    c.events->WaitDone(c.subscriptions, std::chrono::seconds(5));
  }
  {
    MutexLock guard(&mutex_);
    // These are the replies that got neither an answer nor the unanswered callback. With the stage
    // stopped and the connections closed, they are freed here.
    for (Reply* reply : replies_) delete reply;
    replies_.clear();
  }
  // The subscription handles go after the waits above and before the connections they belong to.
  for (natsSubscription* sub : all) natsSubscription_Destroy(sub);
  for (Connection& c : connections_) {
    if (c.nc != nullptr) natsConnection_Destroy(c.nc);
    c.nc = nullptr;
  }
  requests_.clear();
  registrations_ = nullptr;
  // From here on Drain takes its early way out.
  connection_ = nullptr;
}

std::string NatsService::refusal() const {
  MutexLock guard(&mutex_);
  return refusal_;
}

std::string NatsService::ReadyLine() const {
  return "ready: serving " + RequestSubject(options_.nats) +
         " in queue group " + options_.nats.service + " on " +
         Printable(options_.nats.servers);
}

std::string NatsService::OpeningLine() const {
  return "connecting to " + Printable(options_.nats.servers);
}

std::string NatsService::Warning() const {
  return NatsAuthenticated(options_.nats) ? ""
                                          : InsecureNatsWarning(options_.nats);
}

ServiceBooks NatsService::books() const {
  // One copy feeds both the fields and the printed line, so the two agree even while requests keep
  // coming.
  const NatsServiceCounters c = counters();
  ServiceBooks b;
  b.kind = "nats";
  b.endpoint = RequestSubject(options_.nats);
  b.frames = c.frames;
  b.requests = c.requests;
  b.registrations = c.registrations;
  b.no_message = c.no_message;
  b.answers = c.answers;
  b.encode_failures = c.encode_failures;
  b.wire = wire();
  b.stage = stage();
  // The stage's registrations row is left out: the bus counts them itself.
  b.stage_registrations = false;
  b.own_text = {{"kind", "nats"}, {"subject", b.endpoint}};
  b.own_flags = {{"drained", drained_.load()}};
  b.own = {{"no_reply", c.no_reply},
           {"answers_refused", c.answers_refused},
           {"publish_failures", c.publish_failures},
           {"disconnects", c.disconnects},
           {"reconnects", c.reconnects},
           {"slow_consumer_dropped", c.slow_consumer_dropped},
           {"permission_errors", c.permission_errors}};
  // Each connection counts as one connect and each reconnect as another: 5 connections and 2
  // reconnects give 7.
  b.unprinted = {{"connects",
                  static_cast<int64_t>(connections_.size()) + c.reconnects}};
  const ServiceStageCounters& st = b.stage;
  char line[768];
  // snprintf stops at the buffer's size, so a very long subject cuts the end of the line rather
  // than overrunning it.
  std::snprintf(
      line, sizeof line,
      "commagent-service on %s: %lld requests (%lld sync, %lld async, "
      "%lld one-way), %lld answered (%lld more refused by the server), "
      "%lld dropped, %lld late, %lld "
      "discarded; %lld request frames refused, %lld calls without a "
      "reply subject, %lld publishes failed, %lld dropped as a slow "
      "consumer; %lld disconnects; skipped past their deadline: %lld on "
      "arrival, %lld in the queue",
      b.endpoint.c_str(), static_cast<long long>(c.requests),
      static_cast<long long>(st.sync_requests),
      static_cast<long long>(st.async_requests),
      static_cast<long long>(st.oneway_consumed),
      static_cast<long long>(c.answers),
      static_cast<long long>(c.answers_refused),
      static_cast<long long>(st.dropped),
      static_cast<long long>(st.late),
      static_cast<long long>(st.discarded),
      static_cast<long long>(b.wire.rejected()),
      static_cast<long long>(c.no_reply),
      static_cast<long long>(c.publish_failures),
      static_cast<long long>(c.slow_consumer_dropped),
      static_cast<long long>(c.disconnects),
      static_cast<long long>(st.expired_on_arrival),
      static_cast<long long>(st.expired_in_queue));
  b.lines = {line};
  return b;
}

NatsServiceCounters NatsService::counters() const {
  // Works on a copy: the two derived figures are stored there and counts_ stays as it is.
  NatsServiceCounters c = counts_;
  // A refused publish succeeds locally and comes back later as a permission error, so refusals are
  // inferred from those errors. With 10 published and 3 errors since Open, 3 are refused and 7
  // answered. With 12 errors the figure is held at 10, so that the answers never go below zero.
  const int64_t refused = std::min(
      c.published.load(),
      std::max<int64_t>(0, c.permission_errors.load() - refusals_at_open_));
  c.answers_refused.store(refused);
  c.answers.store(c.published.load() - refused);
  return c;
}

}  // namespace kvxhost
