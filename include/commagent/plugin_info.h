// The plug-in's exported functions and its descriptor record.
//
// The host finds the plug-in through four functions exported by name with C
// linkage. It reads PluginInfo by layout: the fields, their order and types
// are part of the host's ABI.
#ifndef KVX_COMMAGENT_PLUGIN_INFO_H_
#define KVX_COMMAGENT_PLUGIN_INFO_H_

#include <cstdint>

#include "commagent/interfaces.h"

// The descriptor's version: the revision of the host framework's plug-in
// contract this plug-in implements (a date, yyyymmdd). It stays the same
// across library releases that keep that contract.
#define COMMAGENT_PLUGIN_VERSION 20090702

extern "C" {

typedef int32_t (*CommAgentInitFn)(IMessageService* component, void* argument);
typedef IMessageService* (*CommAgentInstanceFn)();
typedef const char* (*CommAgentDependSvrFn)(void* argument);

struct PluginInfo {
  const char* pluginId;          // "commagent"
  int32_t version;               // COMMAGENT_PLUGIN_VERSION
  CommAgentInitFn init;          // CommAgentInit
  CommAgentInstanceFn getInstance;    // GetCommAgentInstance
  CommAgentDependSvrFn getDependSvr;  // GetCommAgentDependSvr
  const char* buildTime;         // "Mmm dd yyyy hh:mm:ss"
};

// 1 when the library holds a plug-in with `index` (only 0); fills *info when
// it is not null. Any other index leaves the record untouched.
typedef int32_t (*CommAgentInfoFn)(int32_t index, PluginInfo* info);

// A new, independent component, or null when it cannot be made. The host
// ends it with its Release.
IMessageService* GetCommAgentInstance();
// Initialises a component after set-up. Always answers 0.
int32_t CommAgentInit(IMessageService* component, void* argument);
// The dependency list: zero-terminated identifiers back to back, ended by
// an empty one.
const char* GetCommAgentDependSvr(void* argument);
int32_t GetCommAgentInfo(int32_t index, PluginInfo* info);

}  // extern "C"

#endif  // KVX_COMMAGENT_PLUGIN_INFO_H_
