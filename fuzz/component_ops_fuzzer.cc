// Drives one component through a sequence of operations read from the
// input: pipe membership, synchronous calls whose answer the next pipe gives
// inside the send (once, twice, mangled, never, or later), asynchronous sends
// and collections with any ids, answers of any packet type, id and call
// mode, configuration with any keys and attribute texts, names, service
// injection, management requests and events with any numbers, interface
// lookups with any names, operations run from inside a send, the id counter
// turning over, and a final release.
//
// The harness keeps its own books and a model of the pending calls, and
// after every step checks:
//  - every message is released exactly once or, unreleased, owned by exactly
//    one party: the harness (an answer a caller took), a pipe, or a slot;
//  - a slot holds exactly the answer the model expects for its call, and no
//    free slot holds one;
//  - out is written only on success, and then with the caller's own answer;
//  - packet ids follow the counter and stay in 1..2147483647;
//  - no table holds more slots than the peak of calls pending in it.
// Every timeout is 0, so no wait ever blocks.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "commagent/plugin_info.h"
#include "objects/message.h"
#include "objects/pipe_member.h"
#include "objects/services.h"
#include "support/doubles.h"
#include "manage/comm_agent_mgr.h"
#include "messaging/comm_agent.h"
#include "commagent/message_fields.h"
#include "messaging/pending_call_table.h"
#include "plugin/comm_agent_impl.h"
#include "plugin/component_test_hooks.h"
#include "plugin/comm_agent_ioc.h"

namespace {

using commagent::CCommAgentImpl;
using commagent::PendingCall;
using commagent::PendingCallTable;
using kvxtest::RecordingConfigNode;
using kvxtest::ScriptedPipe;
using kvxhost::HostMessage;
using kvxhost::HostMsgFactory;

constexpr int32_t kMaxId = commagent::MAX_PACKET_ID;
constexpr int32_t kMinInt = -2147483647 - 1;
constexpr int kMaxSteps = 200;
constexpr int kMaxDepth = 2;

[[noreturn]] void Broken(int line, const char* what) {
  std::fprintf(stderr, "component_ops_fuzzer.cc:%d: invariant broken: %s\n",
               line, what);
  std::abort();
}
#define CHECK(cond)                        \
  do {                                     \
    if (!(cond)) Broken(__LINE__, #cond);  \
  } while (0)

// The input, read front to back; past its end every read answers 0, so any
// byte string is a valid program.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  int32_t Int32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(Byte()) << (8 * i);
    return static_cast<int32_t>(v);
  }
  // A length byte, then that many bytes (zero bytes included).
  std::string Text() {
    size_t n = Byte();
    std::string s;
    while (n-- > 0 && !empty()) s.push_back(static_cast<char>(Byte()));
    return s;
  }
  // An integer that is usually an edge value.
  int32_t Number() {
    static const int32_t kEdges[] = {0, 1, -1, 2, kMaxId, kMinInt, 3, 4};
    const uint8_t b = Byte();
    return b < 0xF0 ? kEdges[b % 8] : Int32();
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

class Harness;

std::string Cut(const std::string& s, size_t width) {
  return s.size() < width ? s : s.substr(0, width - 1);
}

class Harness {
 public:
  Harness(const uint8_t* data, size_t size)
      : in_(data, size) {
    // Two next pipes; what each does with a message is read from the input.
    pipe_a_.handler = [this](ESBMessage* m, IMessageService* sender) {
      return OnPipe(&pipe_a_, m, sender);
    };
    pipe_b_.handler = [this](ESBMessage* m, IMessageService* sender) {
      return OnPipe(&pipe_b_, m, sender);
    };
  }

  void Run() {
    component_ = CCommAgentImpl::Create();
    CHECK(component_ != nullptr);
    for (int step = 0; step < kMaxSteps && !in_.empty(); ++step) {
      Operation();
      CheckBooks();
    }
    Finish();
  }

  int32_t OnPipe(ScriptedPipe* pipe, ESBMessage* message,
                 IMessageService* sender);

 private:
  struct Sending {
    HostMessage* message;
    int32_t id;
    int32_t mode;
  };
  struct SyncCall {
    int32_t id;
    HostMessage* reply;  // the answer the slot should hold, or null
  };

  HostMessage* NewMessage() {
    HostMessage* m = factory_.NewMessage();
    CHECK(m != nullptr);
    Learn(m);
    return m;
  }
  // Messages have serials 1, 2, ... in order of making; `all_` holds them
  // in that order, whoever made them.
  void Learn(HostMessage* m) {
    if (m->serial() == all_.size() + 1) all_.push_back(m);
    CHECK(m->serial() <= all_.size() && all_[m->serial() - 1] == m);
  }
  int32_t NextId() const { return last_id_ == kMaxId ? 1 : last_id_ + 1; }

  void Operation() {
    ++depth_;
    switch (in_.Byte() % 14) {
      case 0: Membership(); break;
      case 1: SyncSend(); break;
      case 2: AsyncSend(); break;
      case 3: Collect(); break;
      case 4: ForgedAnswer(); break;
      case 5: LateAnswer(); break;
      case 6: Configure(); break;
      case 7: Name(); break;
      case 8: Inject(); break;
      case 9: Request(); break;
      case 10: Event(); break;
      case 11: NearTheTop(); break;
      case 12: DropSome(); break;
      case 13: Lookup(); break;
    }
    --depth_;
  }

  void Membership() {
    switch (in_.Byte() % 5) {
      case 0: component_->JoinPipe(&pipe_a_); joined_ = &pipe_a_; break;
      case 1: component_->SetNextPipe(&pipe_b_); joined_ = &pipe_b_; break;
      case 2: component_->LeavePipe(); joined_ = nullptr; break;
      case 3: component_->SetNextPipe(nullptr); joined_ = nullptr; break;
      case 4: component_->JoinPipe(nullptr); joined_ = nullptr; break;
    }
  }

  void SyncSend() {
    const uint8_t variant = in_.Byte();
    HostMessage sentinel(nullptr);
    ESBMessage* out = &sentinel;
    if (variant == 0xFF) {
      CHECK(agent()->SynSendRecvMsg(nullptr, &out, 0) == -1);
      CHECK(out == &sentinel);
      return;
    }
    HostMessage* request = NewMessage();
    if (variant == 0xFE) {
      // Nowhere to put an answer: the call fails and disposes of the request.
      CHECK(agent()->SynSendRecvMsg(request, nullptr, 0) == -1);
      CHECK(request->releases() == 1);
      return;
    }
    // The id is drawn before the send, whether or not it can go out.
    const int32_t id = NextId();
    last_id_ = id;
    const bool joined = joined_ != nullptr;
    sync_.push_back({id, nullptr});
    if (sync_.size() > sync_peak_) sync_peak_ = sync_.size();
    sending_.push_back({request, id, commagent::CALL_SYNC});
    const int32_t rc = agent()->SynSendRecvMsg(request, &out, 0);
    sending_.pop_back();
    const SyncCall call = sync_.back();
    sync_.pop_back();
    if (!joined) {
      CHECK(rc == -1);
      CHECK(request->releases() == 1);
      CHECK(call.reply == nullptr);
    }
    if (call.reply != nullptr) {
      CHECK(rc == 0);
      CHECK(out == call.reply);
      held_.push_back(call.reply);
    } else {
      CHECK(rc == -1);
      CHECK(out == &sentinel);
    }
  }

  void AsyncSend() {
    const int32_t flags = in_.Byte() == 0xFF ? in_.Int32() : in_.Byte();
    if (flags == 0xFE) {
      CHECK(agent()->AsynSendMsg(nullptr, 0) == -1);
      return;
    }
    HostMessage* request = NewMessage();
    const bool joined = joined_ != nullptr;
    if ((flags & commagent::FLAG_ONEWAY) != 0) {
      sending_.push_back({request, 0, commagent::CALL_ONEWAY});
      const int32_t rc = agent()->AsynSendMsg(request, flags);
      sending_.pop_back();
      CHECK(rc == (joined ? 0 : -1));
      if (!joined) CHECK(request->releases() == 1);
      return;
    }
    const int32_t id = NextId();
    last_id_ = id;
    if (async_.size() + 1 > async_peak_) async_peak_ = async_.size() + 1;
    // Pending before the send: an answer may come back inside it.
    async_[id] = nullptr;
    sending_.push_back({request, id, commagent::CALL_ASYNC});
    const int32_t rc = agent()->AsynSendMsg(request, flags);
    sending_.pop_back();
    if (joined) {
      CHECK(rc == id);
    } else {
      CHECK(rc == -1);
      CHECK(request->releases() == 1);
      CHECK(async_[id] == nullptr);
      async_.erase(id);
    }
  }

  int32_t PickId() {
    const uint8_t how = in_.Byte();
    if (how < 0x80 && !async_.empty()) {
      auto it = async_.begin();
      std::advance(it, how % async_.size());
      return it->first;
    }
    if (how < 0xC0 && !sent_.empty()) return sent_[how % sent_.size()].first;
    return in_.Number();
  }

  void Collect() {
    const int32_t id = PickId();
    const bool no_out = in_.Byte() == 0xFF;
    HostMessage sentinel(nullptr);
    ESBMessage* out = &sentinel;
    const int32_t rc = agent()->AsynRecvMsg(id, no_out ? nullptr : &out, 0);
    auto it = async_.find(id);
    if (no_out || id < 1 || it == async_.end()) {
      CHECK(rc == -1);
      CHECK(out == &sentinel);
      return;
    }
    // A collection ends the call either way.
    HostMessage* expected = it->second;
    async_.erase(it);
    if (expected != nullptr) {
      CHECK(rc == 0);
      CHECK(out == expected);
      held_.push_back(expected);
    } else {
      CHECK(rc == -1);
      CHECK(out == &sentinel);
    }
  }

  // Gives the component an answer and checks what became of it against
  // the model: stored in the slot of the call it answers, in place of any
  // earlier answer, or released at once.
  void Deliver(int32_t type, int32_t id, int32_t mode, IMessageService* from) {
    HostMessage* answer = NewMessage();
    answer->SetIntAt(commagent::TAG_PACKET_TYPE, 0, type);
    answer->SetIntAt(commagent::TAG_PACKET_ID, 0, id);
    answer->SetIntAt(commagent::TAG_CALL_MODE, 3, mode);
    HostMessage** place = nullptr;
    if ((type == 1 || type == 3) && id >= 1) {
      if (mode == commagent::CALL_SYNC) {
        for (SyncCall& call : sync_) {
          if (call.id == id) place = &call.reply;
        }
      } else if (mode == commagent::CALL_ASYNC) {
        auto it = async_.find(id);
        if (it != async_.end()) place = &it->second;
      }
    }
    CHECK(component_->HandleMessage(answer, from) == 0);
    if (place != nullptr) {
      CHECK(answer->releases() == 0);
      *place = answer;  // the one it replaced is checked as released
    } else {
      CHECK(answer->releases() == 1);
    }
  }

  void ForgedAnswer() {
    const uint8_t how = in_.Byte();
    if (how == 0xFF) {
      CHECK(component_->HandleMessage(nullptr, &pipe_a_) == 0);
      return;
    }
    if (how == 0xFE) {
      // No fields at all: packet type reads as 0.
      HostMessage* bare = NewMessage();
      CHECK(component_->HandleMessage(bare, nullptr) == 0);
      CHECK(bare->releases() == 1);
      return;
    }
    const int32_t type = in_.Number();
    const int32_t id = PickId();
    const int32_t mode = in_.Number();
    Deliver(type, id, mode, how & 1 ? &pipe_a_ : nullptr);
  }

  void LateAnswer() {
    if (sent_.empty()) return;
    const auto& s = sent_[in_.Byte() % sent_.size()];
    Deliver(in_.Byte() & 1 ? 3 : 1, s.first, s.second, &pipe_a_);
  }

  void Configure() {
    static const char* const kKeys[] = {"pub", "plugin", "PUB", nullptr};
    const uint8_t how = in_.Byte();
    const char* key = kKeys[how % 4];
    std::string other;
    if ((how & 0x30) == 0x30) {
      other = in_.Text();
      key = other.c_str();
    }
    RecordingConfigNode* node = nullptr;
    const char* attrs[4] = {nullptr, nullptr, nullptr, nullptr};
    bool with_child = false;
    if ((how & 0x40) == 0) {
      nodes_.emplace_back();
      node = &nodes_.back();
      with_child = (how & 0x80) == 0;
      if (with_child) {
        RecordingConfigNode* app = node->AddChild("AppInfo");
        static const char* const kNames[] = {"SvrName", "SvrID", "AppName",
                                             "AppID"};
        const uint8_t present = in_.Byte();
        for (int i = 0; i < 4; ++i) {
          if ((present >> i) & 1) continue;
          app->SetAttr(kNames[i], in_.Text());
          attrs[i] = app->GetAttrValue(kNames[i]);
        }
      }
    }
    CHECK(commagent::ComponentTestHooks(component_).IoC()->SetConfig(key, node) == 1);
    if (node == nullptr || key == nullptr || std::strcmp(key, "pub") != 0) {
      return;
    }
    std::string key_text, name_text, app_text;
    if (with_child) {
      auto value = [&](int i) {
        return std::string(attrs[i] != nullptr ? attrs[i] : "(null)");
      };
      key_text = value(0) + "#" + value(1);
      name_text = value(0);
      app_text = value(2) + "#" + value(3);
    }
    const size_t w = commagent::ComponentSetup::kIdentitySize;
    CHECK(std::memchr(commagent::ComponentTestHooks(component_).Setup()->svrKey, 0, w) != nullptr);
    CHECK(std::memchr(commagent::ComponentTestHooks(component_).Setup()->svrName, 0, w) != nullptr);
    CHECK(std::memchr(commagent::ComponentTestHooks(component_).Setup()->appKey, 0, w) != nullptr);
    CHECK(Cut(key_text, w) == commagent::ComponentTestHooks(component_).Setup()->svrKey);
    CHECK(Cut(name_text, w) == commagent::ComponentTestHooks(component_).Setup()->svrName);
    CHECK(Cut(app_text, w) == commagent::ComponentTestHooks(component_).Setup()->appKey);
  }

  void Name() {
    if (in_.Byte() == 0xFF) {
      component_->SetName(nullptr);
      CHECK(component_->GetName()[0] == '\0');
      return;
    }
    std::string text = in_.Text();
    if (in_.Byte() == 0xFF) text.append(300, 'n');
    component_->SetName(text.c_str());
    CHECK(std::memchr(component_->GetName(), 0, commagent::ComponentSetup::kNameSize) !=
          nullptr);
    CHECK(Cut(std::string(text.c_str()), commagent::ComponentSetup::kNameSize) ==
          component_->GetName());
  }

  void Inject() {
    static const char* const kIds[] = {
        COMMAGENT_SVR_MSGFACTORY, COMMAGENT_SVR_LOG, COMMAGENT_SVR_CORE,
        COMMAGENT_SVR_PACK, "com.quorvel.mosra.LOG", nullptr};
    const uint8_t how = in_.Byte();
    const char* id = kIds[how % 6];
    const bool none = (how & 0x80) != 0;
    void* service = nullptr;
    if (!none) {
      if (id == kIds[0]) service = static_cast<ESBMsgFactory*>(&factory_);
      else if (id == kIds[1]) service = static_cast<LogService*>(&log_);
      else service = &log_;  // opaque to the component
    }
    CHECK(commagent::ComponentTestHooks(component_).IoC()->SetDependSvr(id, service) == 1);
    if (id == kIds[0]) factory_injected_ = !none;
  }

  void Request() {
    if (in_.Byte() == 0xFF) {
      kvxhost::HostReply reply;
      CHECK(commagent::ComponentTestHooks(component_).Mgr()->ProcessRequest(nullptr, &reply) == -1);
      CHECK(reply.empty());
      return;
    }
    const int32_t number = in_.Number();
    kvxhost::HostRequest request;
    kvxhost::HostReply reply;
    request.Set("function_id", number);
    const int32_t rc = commagent::ComponentTestHooks(component_).Mgr()->ProcessRequest(&request, &reply);
    if (number == 0) {
      CHECK(rc == 0);
      CHECK(reply.fields().size() == 2);
      CHECK(reply.Rows().size() == 1);
    } else {
      CHECK(rc == -1);
      CHECK(reply.empty());
    }
  }

  void Event() {
    const int32_t type = in_.Number();
    const bool starve = in_.Byte() == 0xFF;
    if (starve) factory_.fail_next_create(1);
    const size_t made = all_.size();
    // Counted by depth: an operation run from inside the registration's
    // hand-over may register again.
    const int before = registrations_[depth_];
    const int32_t arg = in_.Number();
    const bool sends = type == 1 && joined_ != nullptr && factory_injected_ &&
                       !starve;
    CHECK(commagent::ComponentTestHooks(component_).Mgr()->OnEvent(type, arg, 0, nullptr) == 1);
    factory_.fail_next_create(0);
    CHECK(registrations_[depth_] - before == (sends ? 1 : 0));
    if (!sends) CHECK(all_.size() == made);
  }

  // Moves the counter near its top, so that the ids that follow turn over
  // to 1. Only with nothing pending and the record of sent requests
  // cleared: within one turn of the counter ids are distinct.
  void NearTheTop() {
    const int32_t back = in_.Byte() % 3;
    if (depth_ > 1 || !async_.empty() || !sync_.empty()) return;
    commagent::ComponentTestHooks(component_).PacketIds()->SetLast(kMaxId - back);
    last_id_ = kMaxId - back;
    sent_.clear();
  }

  void DropSome() {
    if (in_.Byte() & 1) {
      if (!kept_.empty()) {
        kept_.front()->Release();
        kept_.pop_front();
      }
    } else if (!held_.empty()) {
      held_.front()->Release();
      held_.pop_front();
    }
  }

  // Interface lookup on the component and its faces, with any name; and
  // the other operations of IKnown, which count nothing.
  void Lookup() {
    static const char* const kNames[] = {
        COMMAGENT_IID_MESSAGESERVICE, COMMAGENT_ID, COMMAGENT_IID_COMMAGENT,
        COMMAGENT_IID_IOC, COMMAGENT_IID_MANAGER, "ICommAgent", "", nullptr};
    const uint8_t how = in_.Byte();
    std::string text;
    const char* name = kNames[how % 8];
    if ((how & 0x18) == 0x18) {
      text = in_.Text();
      name = text.c_str();
    }
    auto is = [&](const char* want) {
      return name != nullptr && std::strcmp(name, want) == 0;
    };
    IMessageService* self = component_;
    void* const untouched = &text;
    void* out = untouched;
    switch ((how >> 5) % 4) {
      case 0: {
        void* want = untouched;
        if (is(COMMAGENT_IID_MESSAGESERVICE) || is(COMMAGENT_ID)) want = self;
        if (is(COMMAGENT_IID_COMMAGENT)) {
          want = static_cast<ICommAgent*>(commagent::ComponentTestHooks(component_).Agent());
        }
        if (is(COMMAGENT_IID_IOC)) want = static_cast<IIoC*>(commagent::ComponentTestHooks(component_).IoC());
        if (is(COMMAGENT_IID_MANAGER)) {
          want = static_cast<IManager*>(commagent::ComponentTestHooks(component_).Mgr());
        }
        CHECK(self->QueryInterface(name, &out) == (want != untouched));
        CHECK(out == want);
        CHECK(self->AddRef() == 1);
        CHECK(self->GetServiceKind() == 7);
        CHECK(self->Reserved1() == 0 && self->Reserved2() == 0);
        break;
      }
      case 1: {
        IIoC* face = commagent::ComponentTestHooks(component_).IoC();
        void* want = is(COMMAGENT_ID)         ? static_cast<void*>(self)
                     : is(COMMAGENT_IID_IOC) ? static_cast<void*>(face)
                                              : nullptr;
        CHECK(face->QueryInterface(name, &out) == (want != nullptr));
        CHECK(out == want);
        CHECK(face->AddRef() == 1 && face->Release() == 1);
        break;
      }
      case 2: {
        IManager* face = commagent::ComponentTestHooks(component_).Mgr();
        void* want = is(COMMAGENT_ID)             ? static_cast<void*>(self)
                     : is(COMMAGENT_IID_MANAGER) ? static_cast<void*>(face)
                                                  : nullptr;
        CHECK(face->QueryInterface(name, &out) == (want != nullptr));
        CHECK(out == want);
        CHECK(face->AddRef() == 1 && face->Release() == 1);
        CHECK(face->Reserved1(in_.Int32()) == 0);
        break;
      }
      case 3: {
        ICommAgent* face = commagent::ComponentTestHooks(component_).Agent();
        CHECK(face->QueryInterface(name, &out) == 0);
        CHECK(out == untouched);
        CHECK(face->AddRef() == 0 && face->Release() == 0);
        CHECK(component_->OnInit(&text) == 0);
        break;
      }
    }
  }

  commagent::CCommAgent* agent() { return commagent::ComponentTestHooks(component_).Agent(); }

  void CountPlaces(std::unordered_map<HostMessage*, int>& places,
                   PendingCallTable* table, bool sync) {
    int in_use = 0;
    int32_t count = 0;
    PendingCall* previous = nullptr;
    for (PendingCall* s = table->First(); s != nullptr; s = s->next) {
      ++count;
      CHECK(s->prev == previous);
      previous = s;
      auto* reply = static_cast<HostMessage*>(s->reply);
      if (s->inUse == 0) {
        CHECK(reply == nullptr);  // no free slot holds an answer
        continue;
      }
      CHECK(s->inUse == 1);
      ++in_use;
      const int32_t id = s->packetId.load();
      CHECK(id >= 1 && id <= kMaxId);
      if (sync) {
        bool found = false;
        for (const SyncCall& call : sync_) {
          if (call.id == id) {
            found = true;
            CHECK(call.reply == reply);
          }
        }
        CHECK(found);
      } else {
        auto it = async_.find(id);
        CHECK(it != async_.end());
        CHECK(it->second == reply);
      }
      if (reply != nullptr) ++places[reply];
    }
    CHECK(table->Last() == previous);
    CHECK(count == table->Count());
    CHECK(static_cast<size_t>(in_use) == (sync ? sync_.size() : async_.size()));
    CHECK(static_cast<size_t>(count) <= (sync ? sync_peak_ : async_peak_));
  }

  void CheckBooks() {
    std::unordered_map<HostMessage*, int> places;
    for (HostMessage* m : held_) ++places[m];
    for (HostMessage* m : kept_) ++places[m];
    CountPlaces(places, commagent::ComponentTestHooks(component_).SyncTable(), true);
    CountPlaces(places, commagent::ComponentTestHooks(component_).AsyncTable(), false);
    CHECK(factory_.created() == static_cast<int64_t>(all_.size()));
    CHECK(factory_.double_releases() == 0);
    for (HostMessage* m : all_) {
      const int32_t r = m->releases();
      const int p = places.count(m) ? places[m] : 0;
      CHECK((r == 1 && p == 0) || (r == 0 && p == 1));
    }
    CHECK(commagent::ComponentTestHooks(component_).PacketIds()->Last() == last_id_);
    CHECK(last_id_ >= 0 && last_id_ <= kMaxId);
    CHECK(log_.records().empty());  // no slot acquisition ever fails here
  }

  void Finish() {
    // The answers still held in slots are released by the teardown.
    std::vector<HostMessage*> in_slots;
    for (PendingCallTable* t : {commagent::ComponentTestHooks(component_).SyncTable(), commagent::ComponentTestHooks(component_).AsyncTable()}) {
      for (PendingCall* s = t->First(); s != nullptr; s = s->next) {
        if (s->reply != nullptr) {
          in_slots.push_back(static_cast<HostMessage*>(s->reply));
        }
      }
    }
    component_->Release();
    component_ = nullptr;
    for (HostMessage* m : in_slots) CHECK(m->releases() == 1);
    for (HostMessage* m : held_) m->Release();
    for (HostMessage* m : kept_) m->Release();
    held_.clear();
    kept_.clear();
    CHECK(factory_.double_releases() == 0);
    CHECK(factory_.alive() == 0);
    for (HostMessage* m : all_) CHECK(m->releases() == 1);
  }

  Input in_;
  // Declared first among the host objects so that it outlives everything
  // that points into it; without recycling, a released message stays
  // readable, so its release count can be checked.
  HostMsgFactory factory_;
  kvxhost::HostLog log_;
  // Retained by the component and never given back: they live as long as
  // the harness.
  std::deque<RecordingConfigNode> nodes_;
  ScriptedPipe pipe_a_{"pipe"};
  ScriptedPipe pipe_b_{"pipe"};
  CCommAgentImpl* component_ = nullptr;

  // Books.
  std::vector<HostMessage*> all_;  // every message, by serial
  std::deque<HostMessage*> held_;  // answers callers took
  std::deque<HostMessage*> kept_;  // messages a pipe kept
  // Model.
  IMessageService* joined_ = nullptr;
  bool factory_injected_ = false;
  int32_t last_id_ = 0;
  std::vector<SyncCall> sync_;                // calls inside their send
  std::map<int32_t, HostMessage*> async_;     // pending id -> expected answer
  size_t sync_peak_ = 0;
  size_t async_peak_ = 0;
  std::vector<Sending> sending_;              // sends under way, innermost last
  std::vector<std::pair<int32_t, int32_t>> sent_;  // (id, mode) of requests
  int registrations_[kMaxDepth + 1] = {};  // by the depth that asked
  int depth_ = 0;
};

int32_t Harness::OnPipe(ScriptedPipe* pipe, ESBMessage* message,
                        IMessageService* sender) {
  CHECK(pipe == joined_);
  CHECK(sender == component_);
  auto* m = static_cast<HostMessage*>(message);
  const bool fresh = m->serial() == all_.size() + 1;
  Learn(m);
  CHECK(m->releases() == 0);
  CHECK(m->TextAt(commagent::TAG_ROUTE, commagent::IDX_ROUTE_NAME) ==
        component_->GetName());
  CHECK(m->TextAt(commagent::TAG_ROUTE, commagent::IDX_ROUTE_SVRKEY) ==
        commagent::ComponentTestHooks(component_).Setup()->svrKey);
  const int32_t id = m->IntAt(commagent::TAG_PACKET_ID, 0);
  const int32_t mode = m->IntAt(commagent::TAG_CALL_MODE, 3);
  if (fresh) {
    // Made by the component: a registration, prepared, with no call fields.
    CHECK(m->prepared() && m->prepare_a() == 2 && m->prepare_b() == 2);
    CHECK(m->FindItem(commagent::TAG_PACKET_ID) == nullptr);
    ++registrations_[depth_];
  } else {
    CHECK(!sending_.empty() && sending_.back().message == m);
    CHECK(id == sending_.back().id && mode == sending_.back().mode);
    if (mode != commagent::CALL_ONEWAY) sent_.push_back({id, mode});
  }

  // What becomes of the message comes first: from here on the pipe has
  // disposed of it or keeps it.
  const uint8_t act = in_.Byte();
  int32_t rc = 0;
  switch (act & 3) {
    case 0: kept_.push_back(m); break;
    case 1: m->Release(); break;
    case 2: kept_.push_back(m); rc = -1; break;
    case 3: m->Release(); rc = -1; break;
  }
  // Answers given inside the send, on the sender's thread.
  const int answers = (act >> 2) & 3;
  for (int i = 0; i < answers; ++i) {
    const uint8_t shape = in_.Byte();
    int32_t type = shape & 1 ? 3 : 1;
    int32_t aid = id, amode = mode;
    switch ((shape >> 1) & 7) {
      case 1: aid = static_cast<int32_t>(static_cast<uint32_t>(id) + 1); break;
      case 2: aid = 0; break;
      case 3: amode = mode == 1 ? 2 : 1; break;   // the other table
      case 4: amode = commagent::CALL_ONEWAY; break;
      case 5: type = 2; break;
      default: break;  // a proper answer
    }
    Deliver(type, aid, amode, pipe);
  }
  // A caller or a host thread may reach the component from inside a send.
  if ((act & 0x10) != 0 && depth_ < kMaxDepth) {
    Operation();
    CheckBooks();
  }
  return rc;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The component's diagnostics go to standard output; they are expected
  // here and would only drown the fuzzer's own report.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Harness harness(data, size);
  harness.Run();
  return 0;
}
