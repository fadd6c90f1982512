// minimal_host: the smallest complete host of the communication agent.
//
// Loads the plug-in with dlopen, sets up one component the way the host
// framework does, joins it to a next pipe that answers every request at
// once on the caller's thread, and makes one call of each kind: synchronous,
// asynchronous and one-way. Its host objects (message, factory, log,
// configuration node, pipe) are its own and as small as they can be.
// Exits 0 when every call went as expected and every message was released
// exactly once.
//
// Usage: minimal_host [PLUGIN]; the default is the plug-in of the installed
// package this program was built against.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "commagent/interfaces.h"
#include "commagent/message_fields.h"
#include "commagent/plugin_info.h"

namespace {

using namespace commagent;  // the field numbers of message_fields.h

// ---- Host objects ---------------------------------------------------------

class Item final : public ESBItem {
 public:
  int32_t GetInt(int32_t index) override {
    return InRange(index) ? ints_[index] : 0;
  }
  int32_t SetInt(int32_t value, int32_t index) override {
    if (InRange(index)) ints_[index] = value;
    return 0;
  }
  int32_t SetString(const char* text, int32_t index) override {
    if (InRange(index) && text != nullptr) texts_[index] = text;
    return 0;
  }

 private:
  static bool InRange(int32_t index) { return index >= 0 && index < 8; }
  int32_t ints_[8] = {};
  std::string texts_[8];
};

class Factory;

// A message owns its items; Release deletes it and tells the factory.
class Message final : public ESBMessage {
 public:
  explicit Message(Factory* factory) : factory_(factory) {}
  int32_t Release() override;
  ESBItem* GetItem(int32_t tag) override { return &items_[tag]; }
  int32_t Prepare(int32_t, int32_t) override { return 0; }

  bool Has(int32_t tag) const { return items_.count(tag) != 0; }
  int32_t IntAt(int32_t tag, int32_t index) {
    return Has(tag) ? items_[tag].GetInt(index) : 0;
  }

 private:
  Factory* const factory_;
  std::map<int32_t, Item> items_;
};

// Counts what it made and what was released: both must match at the end.
// One thread only here; a host with several threads would count atomically.
class Factory final : public ESBMsgFactory {
 public:
  ESBMessage* CreateMessage() override { return New(); }
  Message* New() {
    ++created;
    return new Message(this);
  }
  int created = 0;
  int released = 0;
};

int32_t Message::Release() {
  ++factory_->released;
  delete this;
  return 0;
}

class Log final : public LogService {
 public:
  int32_t WriteLog(const char* text, int32_t level) override {
    std::fprintf(stderr, "log [%d] %s\n", level, text);
    return 0;
  }
};

// A configuration node: attributes and named children.
class Node final : public ConfigObject {
 public:
  int32_t AddRef() override { return 1; }
  ConfigObject* GetChild(const char* name) override {
    auto it = children.find(name);
    return it != children.end() ? it->second : nullptr;
  }
  const char* GetAttrValue(const char* name) override {
    auto it = attrs.find(name);
    return it != attrs.end() ? it->second.c_str() : nullptr;
  }
  std::map<std::string, std::string> attrs;
  std::map<std::string, Node*> children;
};

// [pipe]
// The next pipe: answers a synchronous or asynchronous request at once, on
// the thread that sent it, by handing the answer to the sender's
// HandleMessage; consumes the registration and one-way requests.
class EchoPipe final : public IMessageService {
 public:
  explicit EchoPipe(Factory* factory) : factory_(factory) {}

  int32_t HandleMessage(ESBMessage* message, IMessageService* sender) override {
    auto* request = static_cast<Message*>(message);
    const int32_t mode = request->IntAt(TAG_CALL_MODE, IDX_CALL_MODE);
    if (mode != CALL_SYNC && mode != CALL_ASYNC) {
      if (mode == CALL_ONEWAY) ++oneway;
      if (!request->Has(TAG_CALL_MODE)) ++registrations;
      request->Release();  // the pipe owns every request it gets
      return 0;
    }
    Message* answer = factory_->New();
    answer->GetItem(TAG_PACKET_TYPE)->SetInt(PACKET_ANSWER, IDX_PACKET_TYPE);
    answer->GetItem(TAG_PACKET_ID)->SetInt(
        request->IntAt(TAG_PACKET_ID, IDX_PACKET_ID), IDX_PACKET_ID);
    answer->GetItem(TAG_CALL_MODE)->SetInt(mode, IDX_CALL_MODE);
    answer->GetItem(200)->SetInt(request->IntAt(200, 0) * 2, 0);  // payload
    request->Release();
    return sender->HandleMessage(answer, this);  // the answer is the agent's
  }
  // [pipe]
  int32_t QueryInterface(const char*, void**) override { return 0; }
  int32_t AddRef() override { return 1; }
  int32_t Release() override { return 1; }
  int32_t JoinPipe(IMessageService*) override { return 0; }
  int32_t SetNextPipe(IMessageService*) override { return 0; }
  int32_t LeavePipe() override { return 0; }
  const char* GetName() override { return "echo"; }
  void SetName(const char*) override {}
  int32_t GetServiceKind() override { return 0; }
  int32_t Reserved1() override { return 0; }
  int32_t Reserved2() override { return 0; }

  int registrations = 0;
  int oneway = 0;

 private:
  Factory* const factory_;
};

// [helpers]
// A face of the component by name, or null.
template <typename Face>
Face* Find(IKnown* component, const char* name) {
  void* face = nullptr;
  return component->QueryInterface(name, &face) == 1 ? static_cast<Face*>(face)
                                                     : nullptr;
}

int failures = 0;
void Expect(bool ok, const char* what) {
  std::printf("%s: %s\n", ok ? "ok  " : "FAIL", what);
  if (!ok) ++failures;
}
// [helpers]

}  // namespace

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : MINIMAL_HOST_PLUGIN;

  // [load]
  void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "minimal_host: %s\n", dlerror());
    return 3;
  }
  auto info_fn =
      reinterpret_cast<CommAgentInfoFn>(dlsym(library, "GetCommAgentInfo"));
  PluginInfo info{};
  if (info_fn == nullptr || info_fn(0, &info) != 1) return 3;
  std::printf("loaded %s: plug-in \"%s\", descriptor version %d\n", path,
              info.pluginId, info.version);
  // [load]

  // [setup]
  // The host's objects: factory, log, next pipe, configuration nodes.
  Factory factory;
  Log log;
  EchoPipe pipe(&factory);
  Node app_info, pub, args, plugin;
  app_info.attrs = {{"SvrName", "demo"}, {"SvrID", "1"},
                    {"AppName", "minimal"}, {"AppID", "1"}};
  pub.children["AppInfo"] = &app_info;
  plugin.children["args"] = &args;

  // The two services the agent stores but never calls: any distinct
  // objects that outlive the component.
  static int core_service, pack_service;
  const std::map<std::string, void*> services = {
      {COMMAGENT_SVR_MSGFACTORY, static_cast<ESBMsgFactory*>(&factory)},
      {COMMAGENT_SVR_LOG, static_cast<LogService*>(&log)},
      {COMMAGENT_SVR_CORE, &core_service},
      {COMMAGENT_SVR_PACK, &pack_service},
  };

  IMessageService* component = info.getInstance();  // null: out of memory
  if (component == nullptr) return 3;
  auto* ioc = Find<IIoC>(component, COMMAGENT_IID_IOC);
  auto* mgr = Find<IManager>(component, COMMAGENT_IID_MANAGER);
  auto* agent = Find<ICommAgent>(component, COMMAGENT_IID_COMMAGENT);
  if (ioc == nullptr || mgr == nullptr || agent == nullptr) return 3;

  component->SetName("minimal-1");
  ioc->SetConfig("plugin", &plugin);  // its child "args" is looked up
  ioc->SetConfig("pub", &pub);        // child "AppInfo": the four attributes
  for (const char* id = info.getDependSvr(nullptr); *id != '\0';
       id += std::strlen(id) + 1) {
    ioc->SetDependSvr(id, services.at(id));
  }
  info.init(component, nullptr);  // CommAgentInit

  component->JoinPipe(&pipe);      // the next pipe, borrowed
  mgr->OnEvent(1, 0, 0, nullptr);  // sends the registration to the pipe
  // [setup]
  Expect(pipe.registrations == 1, "the pipe got one registration");

  // [calls]
  // Synchronous: send and wait up to 100 ms for the answer.
  ESBMessage* request = factory.CreateMessage();
  request->GetItem(200)->SetInt(21, 0);
  ESBMessage* answer = nullptr;
  if (agent->SynSendRecvMsg(request, &answer, 100) == 0) {  // request: gone
    Expect(static_cast<Message*>(answer)->IntAt(200, 0) == 42,
           "synchronous call answered");
    answer->Release();  // the answer is ours
  } else {
    Expect(false, "synchronous call answered");
  }

  // Asynchronous: send now, collect by packet id later.
  request = factory.CreateMessage();
  request->GetItem(200)->SetInt(50, 0);
  const int32_t id = agent->AsynSendMsg(request, 0);  // packet id, or -1
  answer = nullptr;
  if (id > 0 && agent->AsynRecvMsg(id, &answer, 100) == 0) {
    Expect(static_cast<Message*>(answer)->IntAt(200, 0) == 100,
           "asynchronous call answered");
    answer->Release();
  } else {
    Expect(false, "asynchronous call answered");
  }

  // One-way: flag 4, no answer.
  request = factory.CreateMessage();
  Expect(agent->AsynSendMsg(request, FLAG_ONEWAY) == 0, "one-way send taken");
  // [calls]
  Expect(pipe.oneway == 1, "the pipe got the one-way request");

  // [end]
  // No caller is inside the agent and nothing delivers answers any more.
  component->LeavePipe();
  component->Release();  // ends the component, last
  dlclose(library);
  // [end]

  std::printf("messages: %d created, %d released\n", factory.created,
              factory.released);
  Expect(factory.created == factory.released, "every message released once");
  return failures == 0 ? 0 : 1;
}
