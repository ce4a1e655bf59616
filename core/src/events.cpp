/*
 * Turns console arguments into display text, maps event kinds to their names, and keeps a
 * lock-guarded table of listeners with the callbacks that stop them. Console text is built on
 * first request: strings are copied as they are, other inline values go through a recursive JSON
 * conversion, and a fixed placeholder stands in where there is no JSON form. Event kinds are plain
 * indexes into one name table, read by both the name lookup and the name comparison.
 */
#include "events.hpp"

#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/json.hpp"

namespace kestrune {

namespace {

// Indexed by the numeric value of PageEvent::Kind, so the order must match the enumerators; a name
// inserted in the middle shifts every later one.
constexpr std::string_view kEventNames[] = {
    "console",       "request",      "response", "requestfinished", "requestfailed", "websocket",
    "dialog",        "filechooser",  "frameattached", "framedetached", "framenavigated", "load",
    "domcontentloaded", "close",    "pageerror", "download",
};

// The JSON form of an inline value, or none when it has none.
std::optional<nlohmann::json> plain_json(const SerializedValue& v) {
  if (auto* b = v.get_if<SerializedValue::Bool>()) return nlohmann::json(b->value);
  if (auto* s = v.get_if<SerializedValue::Str>()) return nlohmann::json(s->value);
  if (auto* n = v.get_if<SerializedValue::Number>()) {
    // NaN and the infinities have no JSON number, and negative zero would lose its sign in the
    // integer cast below, so all of them give none.
    if (!std::isfinite(n->value) || (n->value == 0 && std::signbit(n->value))) return std::nullopt;
    // Whole numbers up to 2^53 in size become JSON integers, so 3.0 is stored as 3 while 2.5 stays
    // floating point; the bound also keeps the cast within int64 range.
    if (std::trunc(n->value) == n->value && std::fabs(n->value) <= 9007199254740992.0) {
      return nlohmann::json(static_cast<std::int64_t>(n->value));
    }
    return nlohmann::json(n->value);
  }
  if (auto* sp = v.get_if<SerializedValue::Special>()) {
    if (sp->value == SpecialValue::Null) return nlohmann::json(nullptr);
    return std::nullopt;
  }
  if (auto* a = v.get_if<SerializedValue::Array>()) {
    auto out = nlohmann::json::array();
    for (const auto& item : a->items) {
      auto j = plain_json(item);
      // One item without a JSON form voids the whole array: [1, NaN] gives none, not [1].
      if (!j) return std::nullopt;
      out.push_back(std::move(*j));
    }
    return out;
  }
  if (auto* o = v.get_if<SerializedValue::Object>()) {
    auto out = nlohmann::json::object();
    for (const auto& e : o->entries) {
      auto j = plain_json(e.v);
      if (!j) return std::nullopt;
      out[e.k] = std::move(*j);
    }
    return out;
  }
  return std::nullopt;
}

}  // namespace

ConsoleMessage::ConsoleMessage(std::string type, std::vector<ConsoleArgument> args, ConsoleLocation location,
                               std::optional<std::string> preset_text, std::weak_ptr<PageState> page,
                               std::uint64_t timestamp)
    : type_(std::move(type)),
      args_(std::move(args)),
      location_(std::move(location)),
      preset_text_(std::move(preset_text)),
      page_(std::move(page)),
      timestamp_(timestamp) {}

std::string ConsoleMessage::argument_text(const ConsoleArgument& arg) {
  if (arg.object_id) return "JSHandle@object";
  // A top-level string is returned raw, since JSON would put quotes around it; strings nested in
  // arrays or objects do take the JSON route.
  if (auto* s = arg.value.get_if<SerializedValue::Str>()) return s->value;
  auto j = plain_json(arg.value);
  if (!j) return "JSHandle@primitive";
  return json::write(*j);
}

const std::string& ConsoleMessage::text() const {
  // Threads may ask for the text at the same time; call_once lets one of them build it, and the
  // returned reference stays unchanged afterwards.
  std::call_once(text_once_, [&] {
    if (preset_text_) {
      text_ = *preset_text_;
      return;
    }
    for (std::size_t i = 0; i < args_.size(); ++i) {
      if (i) text_ += ' ';
      text_ += argument_text(args_[i]);
    }
  });
  return text_;
}

std::string_view PageEvent::name_of(Kind kind) { return kEventNames[static_cast<std::size_t>(kind)]; }

bool event_name_matches(std::string_view name, std::uint64_t kind) {
  // The kind arrives as a raw integer, so it is checked before indexing; name_of has no such check
  // and relies on a valid enumerator.
  if (kind >= std::size(kEventNames)) return false;
  return kEventNames[kind] == name;
}

void ListenerSet::insert(std::uint64_t id, std::string name, std::function<void()> abort) {
  std::lock_guard lk(mutex_);
  entries_.insert_or_assign(id, Entry{std::move(name), std::move(abort)});
}

// Hands the callback back instead of running it, so the caller can invoke it with the mutex
// released. An unknown id gives an empty function, which must be tested before it is called.
std::function<void()> ListenerSet::remove(std::uint64_t id) {
  std::lock_guard lk(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return {};
  auto abort = std::move(it->second.abort);
  entries_.erase(it);
  return abort;
}

bool ListenerSet::contains(std::string_view name) const {
  std::lock_guard lk(mutex_);
  for (const auto& [id, e] : entries_) {
    if (e.name == name) return true;
  }
  return false;
}

PageEventHub::PageEventHub() : listeners(std::make_shared<ListenerSet>()) {
  auto [tx, rx] = rt::broadcast::channel<PageEvent>(kPageEventCapacity);
  sender = std::move(tx);
}

}  // namespace kestrune
