/*
 * Holds the settings of every registered transport kind side by side and forwards the program's
 * questions to the one the run uses. The rows from Rows point at the options and at kind_, so
 * filling them also chooses the kind; Select may then override it. Known comes next, then Check,
 * and only then the options are read.
 */
#include "transport/kind_settings.h"

#include "transport/registry.h"

namespace kvxhost {

TransportKinds::TransportKinds(bool host)
    : host_(host), kind_(TransportKindList().front().kind) {
  // kinds_[i] belongs to entry i of TransportKindList; chosen relies on this shared order.
  for (const KindInfo& info : TransportKindList()) {
    kinds_.push_back(MakeKindSettings(info.kind, host));
  }
}

std::vector<Setting> TransportKinds::Rows() {
  const std::vector<KindInfo>& list = TransportKindList();
  std::string others;
  // Starts at 1, as the default kind is named separately. Kinds a, b, c, d give "b, c or d"; a and
  // b alone give just "b".
  for (size_t i = 1; i < list.size(); ++i) {
    others += std::string(i == 1 ? "" : i + 1 == list.size() ? " or " : ", ") +
              list[i].kind;
  }
  // Its help, made once: the rows keep pointers to it.
  static const std::string kind_help =
      std::string(list.front().kind) + " (the default) or " + others +
      ": the transport of <transport>";
  std::vector<Setting> rows = kinds_.front()->Rows();
  rows.push_back({"transport", "kind", "--transport-kind", kind_help.c_str(),
                  Setting::kText, &kind_});
  for (size_t i = 1; i < kinds_.size(); ++i) {
    const std::vector<Setting> own = kinds_[i]->Rows();
    rows.insert(rows.end(), own.begin(), own.end());
  }
  return rows;
}

// Registration order decides when several flags are given, not their order on the command line;
// with none given kind_ keeps its value.
void TransportKinds::Select(
    const std::function<bool(const char* flag)>& given) {
  for (const KindInfo& info : TransportKindList()) {
    if (info.select_flag != nullptr && given(info.select_flag)) {
      kind_ = info.kind;
      return;
    }
  }
}

bool TransportKinds::Known() const {
  for (const KindInfo& info : TransportKindList()) {
    if (kind_ == info.kind) return true;
  }
  return false;
}

std::string TransportKinds::KnownKinds() {
  const std::vector<KindInfo>& list = TransportKindList();
  std::string text;
  for (size_t i = 0; i < list.size(); ++i) {
    text += std::string(i == 0 ? "" : i + 1 == list.size() ? " or " : ", ") +
            "\"" + list[i].kind + "\"";
  }
  return text;
}

const KindInfo& TransportKinds::info() const {
  const std::vector<KindInfo>& list = TransportKindList();
  for (size_t i = 0; i < list.size(); ++i) {
    if (kind_ == list[i].kind) return list[i];
  }
  // An unknown kind falls back to the default here and in chosen, without an error, hence the need
  // to ask Known first.
  return list.front();
}

KindSettings& TransportKinds::chosen() const {
  const std::vector<KindInfo>& list = TransportKindList();
  for (size_t i = 0; i < list.size(); ++i) {
    if (kind_ == list[i].kind) return *kinds_[i];
  }
  return *kinds_.front();
}

bool TransportKinds::Check(const KindRun& run, std::string* error) {
  KindSettings& kind = chosen();
  // The default kind already holds the shared timings in its own rows. Any other kind gets them
  // before its Check, so that the check sees the values the run will use.
  if (host_ && &kind != kinds_.front().get()) {
    SharedTimings timings;
    kinds_.front()->ShareTimings(&timings);
    kind.TakeTimings(timings);
  }
  return kind.Check(run, error);
}

const TransportOptions& TransportKinds::host_options() const {
  return chosen().host_options();
}

const ServiceOptions& TransportKinds::ServiceOptionsWith(
    const ServiceOptions& common) {
  return chosen().ServiceOptionsWith(common);
}

}  // namespace kvxhost
