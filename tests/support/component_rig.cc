/*
 * Holds one component for a test, joins it to a message service and builds or measures requests
 * for it. Join() must have succeeded before FrameBytes(), which reads the component's name and
 * key. Leave() and End() do nothing without a component.
 */
#include "support/component_rig.h"

#include "commagent/message_fields.h"
#include "messaging/comm_agent.h"
#include "plugin/component_test_hooks.h"
#include "transport/wire_codec.h"

namespace kvxtest {

ComponentRig::~ComponentRig() { End(); }

bool ComponentRig::Join(IMessageService* pipe) {
  component_ = commagent::CCommAgentImpl::Create();
  if (component_ == nullptr) {
    error_ = "no component";
    return false;
  }
  component_->JoinPipe(pipe);
  return true;
}

void ComponentRig::Leave() {
  if (component_ != nullptr) component_->LeavePipe();
}

void ComponentRig::End() {
  if (component_ != nullptr) component_->Release();
  // Cleared so that the destructor's End() after an explicit one does not release twice.
  component_ = nullptr;
}

ICommAgent* ComponentRig::agent() {
  return commagent::ComponentTestHooks(component_).Agent();
}

// Null when the factory gives no message; otherwise the message is handed over unreleased.
ESBMessage* ComponentRig::NewRequest(const std::string& payload) {
  kvxhost::HostMessage* request = factory_.NewMessage();
  if (request != nullptr) request->SetTextAt(201, 0, payload.c_str());
  return request;
}

// Measures by really encoding a stamped message, so the size follows the codec; 0 means no message
// was made.
int64_t ComponentRig::FrameBytes(const std::string& payload) {
  // What the agent stamps on a request, then the payload.
  kvxhost::HostMessage* m = factory_.NewMessage();
  if (m == nullptr) return 0;
  m->SetTextAt(201, 0, payload.c_str());
  m->SetIntAt(commagent::TAG_PACKET_ID, commagent::IDX_PACKET_ID, 1);
  m->SetIntAt(commagent::TAG_CALL_MODE, commagent::IDX_CALL_MODE,
              commagent::CALL_SYNC);
  m->SetTextAt(commagent::TAG_ROUTE, commagent::IDX_ROUTE_NAME,
               component_->GetName());
  m->SetTextAt(commagent::TAG_ROUTE, commagent::IDX_ROUTE_SVRKEY,
               commagent::ComponentTestHooks(component_).Setup()->svrKey);
  std::string frame;
  kvxhost::EncodeMessage(*m, &frame);
  // Only the encoded bytes are needed from here on.
  m->Release();
  return static_cast<int64_t>(frame.size());
}

int64_t ComponentRig::Alive() const {
  return factory_.alive() + service_factory_.alive();
}

}  // namespace kvxtest
