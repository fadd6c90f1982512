/*
 * Keeps the counts of the requests handed to a transport and answers calls that could not be sent.
 * HostSend::Open counts a request as soon as it is classified and ends in Refuse when the sender
 * has no entry or the pipe has stopped; NotDelivered takes the calls whose sending failed. They
 * write to the transport's own HostSendCounters, from which FillSendBooks fills the report.
 */
#include "transport/host_send.h"

#include <cstring>

#include "transport/not_delivered.h"

namespace kvxhost {

// Compares the text of the names, not their pointers; the first matching row wins.
int64_t HostBooks::Own(const char* name, int64_t absent) const {
  for (const BooksRow& row : own) {
    if (std::strcmp(row.name, name) == 0) return row.value;
  }
  return absent;
}

void FillSendBooks(const HostSendCounters& c, HostBooks* books) {
  books->registrations = c.registrations;
  books->sync_requests = c.sync_requests;
  books->async_requests = c.async_requests;
  books->oneway_requests = c.oneway_requests;
  books->other_requests = c.other_requests;
  books->encode_failures = c.encode_failures;
  books->refused = c.refused;
  books->not_delivered = c.not_delivered;
  books->fail_fast_answers = c.fail_fast_answers;
  books->oneway_undelivered = c.oneway_undelivered;
}

std::string RejectedFramesText(const WireCounters& wire) {
  std::string text = "  bad answer frames: " +
                     std::to_string(wire.rejected()) +
                     " refused by the decoder";
  for (size_t i = 0; i < static_cast<size_t>(WireStatus::kCount); ++i) {
    const auto status = static_cast<WireStatus>(i);
    // Statuses that are no refusal, and reasons never met, stay out, so with no refusals the line
    // ends after "decoder".
    if (!IsRefusal(status) || wire.count(status) == 0) continue;
    text += std::string(" ") + WireStatusName(status) + "=" +
            std::to_string(wire.count(status));
  }
  return text;
}

void HostSend::Count(const RequestKind& kind) {
  using namespace commagent;
  if (kind.registration) {
    // Returns before the switch: a registration's mode is 0 and must not be counted as a call too.
    ++counts_.registrations;
    return;
  }
  switch (kind.mode) {
    case CALL_SYNC: ++counts_.sync_requests; break;
    case CALL_ASYNC: ++counts_.async_requests; break;
    case CALL_ONEWAY: ++counts_.oneway_requests; break;
    default: ++counts_.other_requests; break;
  }
}

int32_t HostSend::Refuse(int32_t mode) {
  ++counts_.refused;
  CountOnewayUndelivered(mode);
  return -1;
}

void HostSend::NotDelivered(IMessageService* component, int32_t packet_id,
                            int32_t mode) {
  // Counted before the early return, so calls that get no answer are in the books as well.
  ++counts_.not_delivered;
  CountOnewayUndelivered(mode);
  if (!fail_fast_ || component == nullptr || stopped()) {
    return;  // the caller waits for its timeout
  }
  // Null for a call that expects no answer, or when no message can be had
  // (the caller times out instead).
  HostMessage* answer = MakeNotDeliveredAnswer(factory_, packet_id, mode);
  if (answer == nullptr) return;
  ++counts_.fail_fast_answers;
  // Ownership: the answer is the component's from here on.
  component->HandleMessage(answer, pipe_);
}

}  // namespace kvxhost
