// The message fields that the agent stamps and reads, and the call modes.
//
// Public: services that answer the agent's requests, over the host's pipe or
// over the wire, read and copy these fields (docs/wire.md says which, and
// how an answer is made). Used on the wire: these numbers must not change.
#ifndef KVX_COMMAGENT_MESSAGE_FIELDS_H_
#define KVX_COMMAGENT_MESSAGE_FIELDS_H_

#include <cstdint>

namespace commagent {

// Tag 3, index 0: packet type; 1 and 3 mark an answer. Read only.
constexpr int32_t TAG_PACKET_TYPE = 3;
constexpr int32_t IDX_PACKET_TYPE = 0;
constexpr int32_t PACKET_ANSWER = 1;
constexpr int32_t PACKET_ANSWER_ALT = 3;

// Tag 11, index 0: packet id; 1..2147483647 for a call that expects an
// answer, 0 for a one-way message.
constexpr int32_t TAG_PACKET_ID = 11;
constexpr int32_t IDX_PACKET_ID = 0;

// Tag 61, index 3: call mode. An answer carries its request's call mode, which
// chooses the table the waiting call is looked for in.
constexpr int32_t TAG_CALL_MODE = 61;
constexpr int32_t IDX_CALL_MODE = 3;
constexpr int32_t CALL_SYNC = 1;
constexpr int32_t CALL_ASYNC = 2;
constexpr int32_t CALL_ONEWAY = 4;

// Tag 100: route. Index 1 the sender's server key, index 2 its name.
constexpr int32_t TAG_ROUTE = 100;
constexpr int32_t IDX_ROUTE_SVRKEY = 1;
constexpr int32_t IDX_ROUTE_NAME = 2;

// The registration the agent sends its next pipe when the host starts it
// (event 1): prepared with these two arguments, no call mode, tag 100 only.
// It gets no answer.
constexpr int32_t REGISTER_PREPARE_A = 2;
constexpr int32_t REGISTER_PREPARE_B = 2;

// The payload of the reference host's callers, which its services echo and
// it checks: tag 200 index 0 the caller's thread, index 1 its sequence
// number; tag 201 index 0 the text "t<thread>-<sequence>". The agent itself
// never reads them.
constexpr int32_t TAG_REFHOST_CALLER = 200;
constexpr int32_t IDX_REFHOST_THREAD = 0;
constexpr int32_t IDX_REFHOST_SEQUENCE = 1;
constexpr int32_t TAG_REFHOST_NOTE = 201;
constexpr int32_t IDX_REFHOST_NOTE = 0;

// Tag 62, index 0: a call request's deadline, the time its caller will
// still wait for the answer when it sends the request, in milliseconds
// (1..2147483647). Optional, and not the agent's: the reference host's
// callers set it on each synchronous and asynchronous request; a service
// that reads it skips a request whose time has run out before it starts
// the work, and answers nothing for it. A service that copies every item
// into its answer copies it too, which the agent ignores.
constexpr int32_t TAG_DEADLINE = 62;
constexpr int32_t IDX_DEADLINE_MS = 0;

// AsynSendMsg flag bit that makes a send one-way.
constexpr int32_t FLAG_ONEWAY = 4;

// The largest packet id; the next one after it is 1.
constexpr int32_t MAX_PACKET_ID = 2147483647;

}  // namespace commagent

#endif  // KVX_COMMAGENT_MESSAGE_FIELDS_H_
