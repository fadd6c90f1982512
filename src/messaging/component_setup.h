// ComponentSetup: what the host hands a component during set-up, in one
// record: its instance name, its server identity, the configuration nodes it
// retains and the services it depends on.
//
// Written only during set-up (one host thread at a time, before the
// component joins a pipe): the name by SetName, the rest by the
// configuration face. Read without a lock afterwards: the pipe endpoint
// stamps `name` and `svrKey` on every message it sends and registers with
// `msgFactory`; the caller face logs to `logSvr`. Nothing reads the other
// fields after they are stored.
//
// Every text always holds a zero byte within its width; a longer input is
// cut. The nodes are retained and never given back (the host offers no
// release); the services are borrowed and outlive the component.
#ifndef KVX_MESSAGING_COMPONENT_SETUP_H_
#define KVX_MESSAGING_COMPONENT_SETUP_H_

#include "host/framework.h"

namespace commagent {

struct ComponentSetup {
  static constexpr int kNameSize = 255;
  static constexpr int kIdentitySize = 37;

  char name[kNameSize] = {};
  char svrKey[kIdentitySize] = {};   // "SvrName#SvrID"
  char svrName[kIdentitySize] = {};  // "SvrName"
  char appKey[kIdentitySize] = {};   // "AppName#AppID"

  ConfigObject* pluginConfig = nullptr;  // retained
  ConfigObject* pubConfig = nullptr;     // retained

  void* coreSvr = nullptr;               // borrowed, never called
  LogService* logSvr = nullptr;          // borrowed
  ESBMsgFactory* msgFactory = nullptr;   // borrowed
  void* packSvr = nullptr;               // borrowed, never called
};

}  // namespace commagent

#endif  // KVX_MESSAGING_COMPONENT_SETUP_H_
