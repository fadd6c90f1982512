#include "objects/message.h"

#include <new>

namespace kvxhost {

namespace {
const std::string kEmpty;
bool IndexOk(int32_t index) {
  return index >= 0 && index < HostItem::kMaxIndex;
}
}  // namespace

int32_t HostItem::GetInt(int32_t index) {
  return IndexOk(index) ? values_[index].integer : 0;
}

int32_t HostItem::SetString(const char* text, int32_t index) {
  if (!IndexOk(index)) return -1;
  values_[index].text = text != nullptr ? text : "";
  values_[index].has_text = true;
  used_ |= 1u << index;
  return 0;
}

int32_t HostItem::SetInt(int32_t value, int32_t index) {
  if (!IndexOk(index)) return -1;
  values_[index].integer = value;
  values_[index].has_int = true;
  used_ |= 1u << index;
  return 0;
}

bool HostItem::HasInt(int32_t index) const {
  return IndexOk(index) && values_[index].has_int;
}

bool HostItem::HasString(int32_t index) const {
  return IndexOk(index) && values_[index].has_text;
}

const std::string& HostItem::GetString(int32_t index) const {
  return IndexOk(index) ? values_[index].text : kEmpty;
}

void HostItem::Clear() {
  // Only the values written since the last Clear: a recycled message is
  // reset on every CreateMessage.
  for (int i = 0; used_ != 0; ++i, used_ >>= 1) {
    if ((used_ & 1u) == 0) continue;
    Value& v = values_[i];
    v.integer = 0;
    v.has_int = false;
    v.has_text = false;
    // A short text keeps its capacity, so a recycled message does not
    // allocate for it again; a long one gives it back, so a pool of
    // recycled messages holds at most kKeptTextCapacity per value whatever
    // texts passed through it.
    if (v.text.capacity() > kKeptTextCapacity) {
      std::string().swap(v.text);
    } else {
      v.text.clear();
    }
  }
}

int32_t HostMessage::Release() {
  const int32_t after = releases_.fetch_add(1, std::memory_order_acq_rel) + 1;
  if (factory_ != nullptr) factory_->OnRelease(this, after);
  return 0;
}

ESBItem* HostMessage::GetItem(int32_t tag) {
  if (HostItem* found = FindItem(tag)) return found;
  if (item_count_ == kMaxItems) return &overflow_;
  tags_[item_count_] = tag;
  return &items_[item_count_++];
}

int32_t HostMessage::Prepare(int32_t a, int32_t b) {
  prepared_ = true;
  prepare_a_ = a;
  prepare_b_ = b;
  return 0;
}

const HostItem* HostMessage::FindItem(int32_t tag) const {
  for (int i = 0; i < item_count_; ++i) {
    if (tags_[i] == tag) return &items_[i];
  }
  return nullptr;
}

HostItem* HostMessage::FindItem(int32_t tag) {
  return const_cast<HostItem*>(
      static_cast<const HostMessage*>(this)->FindItem(tag));
}

int32_t HostMessage::IntAt(int32_t tag, int32_t index) const {
  const HostItem* item = FindItem(tag);
  return item != nullptr && item->HasInt(index) ? item->Values()[index].integer
                                                : 0;
}

std::string HostMessage::TextAt(int32_t tag, int32_t index) const {
  const HostItem* item = FindItem(tag);
  return item != nullptr ? item->GetString(index) : std::string();
}

void HostMessage::SetIntAt(int32_t tag, int32_t index, int32_t value) {
  GetItem(tag)->SetInt(value, index);
}

void HostMessage::SetTextAt(int32_t tag, int32_t index, const char* text) {
  GetItem(tag)->SetString(text, index);
}

void HostMessage::Reset(uint64_t serial) {
  serial_ = serial;
  releases_.store(0, std::memory_order_relaxed);
  prepared_ = false;
  prepare_a_ = prepare_b_ = 0;
  for (int i = 0; i < item_count_; ++i) items_[i].Clear();
  item_count_ = 0;
  overflow_.Clear();
}

HostMsgFactory::~HostMsgFactory() {
  for (HostMessage* m : all_) delete m;
}

ESBMessage* HostMsgFactory::CreateMessage() { return NewMessage(); }

HostMessage* HostMsgFactory::NewMessage() {
  int pending = fail_next_.load();
  while (pending > 0) {
    if (fail_next_.compare_exchange_weak(pending, pending - 1)) return nullptr;
  }
  HostMessage* message = nullptr;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!free_.empty()) {
      message = free_.back();
      free_.pop_back();
    } else {
      message = new (std::nothrow) HostMessage(this);
      if (message == nullptr) return nullptr;
      all_.push_back(message);
    }
  }
  const int64_t serial = created_.fetch_add(1) + 1;
  message->Reset(static_cast<uint64_t>(serial));
  return message;
}

void HostMsgFactory::OnRelease(HostMessage* message, int32_t releases_after) {
  if (releases_after != 1) {
    double_releases_.fetch_add(1);
    return;
  }
  released_.fetch_add(1);
  if (recycle_) {
    std::lock_guard<std::mutex> guard(mutex_);
    free_.push_back(message);
  }
}

}  // namespace kvxhost
