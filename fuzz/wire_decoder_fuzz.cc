// Feeds arbitrary bytes to the wire decoder. A frame is either refused with
// no message built, or accepted as a message that re-encodes to exactly the
// bytes it came from (the encoding is canonical). Every message built is
// released once, and the factory's books must balance after each input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "objects/message.h"
#include "transport/wire_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Recycling keeps memory flat over millions of inputs.
  static kvxhost::HostMsgFactory factory(/*recycle=*/true);
  static kvxhost::WireDecoder decoder;

  const int64_t created = factory.created();
  kvxhost::HostMessage* message = nullptr;
  const kvxhost::WireStatus status =
      decoder.Decode(data, size, &factory, &message);
  if (status != kvxhost::WireStatus::kOk) {
    if (message != nullptr || factory.created() != created) std::abort();
    return 0;
  }
  if (message == nullptr) std::abort();
  std::string again;
  if (kvxhost::EncodeMessage(*message, &again) != kvxhost::WireStatus::kOk ||
      again.size() != size || std::memcmp(again.data(), data, size) != 0) {
    std::abort();
  }
  message->Release();
  if (factory.alive() != 0 || factory.double_releases() != 0) std::abort();
  return 0;
}
