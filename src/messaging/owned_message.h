// OwnedMessage: a message held by the one owner it has at a time. Moving it
// passes the message on; the holder that lets it go out of scope releases
// it. A function that takes an OwnedMessage by value takes the message,
// whatever it answers.
#ifndef KVX_MESSAGING_OWNED_MESSAGE_H_
#define KVX_MESSAGING_OWNED_MESSAGE_H_

#include <memory>

#include "host/framework.h"

namespace commagent {

struct ReleaseMessage {
  void operator()(ESBMessage* message) const { message->Release(); }
};

using OwnedMessage = std::unique_ptr<ESBMessage, ReleaseMessage>;

}  // namespace commagent

#endif  // KVX_MESSAGING_OWNED_MESSAGE_H_
