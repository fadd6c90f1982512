// CCommAgentIoC: the configuration face. The host hands the component its
// configuration nodes and dependency services through it, during set-up, one
// call at a time; no lock is taken.
#ifndef KVX_PLUGIN_COMM_AGENT_IOC_H_
#define KVX_PLUGIN_COMM_AGENT_IOC_H_

#include "commagent/interfaces.h"
#include "messaging/component_setup.h"

namespace commagent {

class CCommAgentIoC final : public IIoC {
 public:
  // `component` is what "commagent" answers; `setup` is the record the face
  // fills. Both are borrowed and outlive the face.
  CCommAgentIoC(IMessageService* component, ComponentSetup* setup)
      : component_(component), setup_(setup) {}
  CCommAgentIoC(const CCommAgentIoC&) = delete;
  CCommAgentIoC& operator=(const CCommAgentIoC&) = delete;

  // "commagent" gives the component, "com.quorvel.mosra.IoC" this face;
  // any other name stores null and answers 0.
  int32_t QueryInterface(const char* name, void** out) override;
  int32_t AddRef() override;
  int32_t Release() override;
  // Into the set-up record: "plugin" retains the node for OnInit; "pub"
  // retains the node and builds svrKey ("SvrName#SvrID"), svrName and appKey
  // ("AppName#AppID") from its "AppInfo" child, each cut to 36 characters.
  // Other keys and null nodes do nothing. Answers 1.
  int32_t SetConfig(const char* key, ConfigObject* node) override;
  // Stores (or, with null, empties) the service for one of the four
  // identifiers; others are ignored. Answers 1.
  int32_t SetDependSvr(const char* id, void* service) override;

 private:
  // Constant; borrowed.
  IMessageService* const component_;
  ComponentSetup* const setup_;
};

}  // namespace commagent

#endif  // KVX_PLUGIN_COMM_AGENT_IOC_H_
