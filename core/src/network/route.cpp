/*
 * Decides which route handler takes a URL and carries the handler's decision back to whoever waits
 * for it. Globs and JavaScript expressions are turned into RE2 patterns held by a UrlMatcher, and
 * find_route() walks the table in order, using up limited entries as it goes. Route::create()
 * returns a route together with the receiver of its decision; the first decision uses up the
 * sender under a mutex, and later ones have no effect.
 */
#include "network/route.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include "util/text.hpp"

namespace kestrune {

namespace {

// The whole UTF-8 character at `at`, which must be inside the text. A sequence cut off by the end
// is shortened to what is left.
std::string_view next_char(std::string_view text, std::size_t at) {
  auto len = std::min(text::utf8_sequence_length(static_cast<unsigned char>(text[at])), text.size() - at);
  return text.substr(at, len);
}

RE2::Options engine_options() {
  RE2::Options options;
  // Compile errors are returned to the caller as text, so RE2 need not log them as well.
  options.set_log_errors(false);
  return options;
}

// A compiled expression, or the engine's error text.
std::expected<std::shared_ptr<const RE2>, std::string> compile(const std::string& pattern) {
  auto regex = std::make_shared<const RE2>(pattern, engine_options());
  if (!regex->ok()) return std::unexpected(regex->error());
  return regex;
}

// Searches anywhere in the URL, as a JavaScript expression would. Globs must match from end to end
// only because glob_to_regex() adds "^" and "$".
bool find_in(const RE2& regex, std::string_view url) {
  return RE2::PartialMatch(re2::StringPiece(url.data(), url.size()), regex);
}

}  // namespace

std::string glob_to_regex(std::string_view glob) {
  std::string out = "^";
  bool in_group = false;
  std::size_t i = 0;
  const std::size_t n = glob.size();
  while (i < n) {
    const char c = glob[i];
    if (c == '*') {
      std::size_t end = i;
      while (end < n && glob[end] == '*') ++end;
      const std::size_t run = end - i;
      if (run >= 2) {
        if (end < n && glob[end] == '/') {
          out += (i > 0 && glob[i - 1] == '/') ? "((.+/)|)" : "(.*/)";
          i = end + 1;
        } else {
          out += "(.*)";
          i = end;
        }
      } else {
        out += "([^/]*)";
        i = end;
      }
      continue;
    }
    switch (c) {
      case '{':
        out += '(';
        in_group = true;
        break;
      case '}':
        out += ')';
        in_group = false;
        break;
      case ',':
        out += in_group ? "|" : "\\,";
        break;
      case '\\': {
        if (i + 1 >= n) {
          out += "\\\\";
          break;
        }
        auto next = next_char(glob, i + 1);
        // Only punctuation special to a regex keeps a backslash. A letter is added bare, because
        // "\d" would otherwise mean any digit instead of the letter d.
        if (next.size() == 1 && std::string_view("$()*+.?[]^{}|\\").find(next[0]) != std::string_view::npos) {
          out += '\\';
        }
        out += next;
        i += 1 + next.size();
        continue;
      }
      case '$': case '(': case ')': case '+': case '.': case '?': case '[': case ']': case '^': case '|':
        out += '\\';
        out += c;
        break;
      default:
        out += c;
    }
    ++i;
  }
  out += '$';
  return out;
}

// An empty glob matches every URL. The original glob is stored next to the compiled form, since
// description() and equality use it.
Result<UrlMatcher> url_glob_matcher(std::string_view glob) {
  if (glob.empty()) return UrlMatcher{UrlMatcher::Any{}};
  auto pattern = glob_to_regex(glob);
  auto regex = compile(pattern);
  if (!regex) {
    return std::unexpected(CoreError::invalid_argument(
        "url", fmt::format("glob {} (compiled as {}) is not a valid regex: {}", glob, pattern, regex.error())));
  }
  return UrlMatcher{UrlMatcher::Glob{std::string(glob), std::move(*regex)}};
}

// Flags i, m and s move into the pattern, so "gi" with source "a" compiles "(?i)a". The flags g
// and u are accepted and dropped: a yes-or-no search has no use for g, and RE2 reads UTF-8 by
// default.
Result<std::shared_ptr<const RE2>> compile_js_regex(std::string_view source, std::string_view flags) {
  std::string inline_flags;
  for (std::size_t i = 0; i < flags.size();) {
    auto flag = next_char(flags, i);
    i += flag.size();
    if (flag == "i" || flag == "m" || flag == "s") {
      inline_flags += flag;
    } else if (flag != "g" && flag != "u") {
      std::string shown = flag == "'" ? "\\'" : flag == "\\" ? "\\\\" : std::string(flag);
      return std::unexpected(CoreError::invalid_argument(
          "url", fmt::format("unsupported JS regex flag '{}' (supported: i, m, s, g, u)", shown)));
    }
  }
  std::string pattern = inline_flags.empty() ? std::string(source) : fmt::format("(?{}){}", inline_flags, source);
  auto regex = compile(pattern);
  if (!regex) {
    return std::unexpected(CoreError::invalid_argument(
        "url", fmt::format("regex {} failed to compile: {}", text::quoted(source), regex.error())));
  }
  return std::move(*regex);
}

bool UrlMatcher::matches(std::string_view url) const {
  return std::visit(
      [&](const auto& m) -> bool {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, Any>) {
          return true;
        } else if constexpr (std::is_same_v<M, Predicate>) {
          return m.test && (*m.test)(url);
        } else {
          return m.regex && find_in(*m.regex, url);
        }
      },
      value);
}

std::string UrlMatcher::description() const {
  return std::visit(
      [](const auto& m) -> std::string {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, Any>) {
          return "";
        } else if constexpr (std::is_same_v<M, Glob>) {
          return m.glob;
        } else if constexpr (std::is_same_v<M, Regex>) {
          return m.regex ? m.regex->pattern() : std::string();
        } else {
          return "<predicate>";
        }
      },
      value);
}

bool UrlMatcher::operator==(const UrlMatcher& other) const {
  // Different kinds are never equal, and this test also ensures that the std::get calls below
  // cannot throw.
  if (value.index() != other.value.index()) return false;
  if (auto* g = std::get_if<Glob>(&value)) return g->glob == std::get<Glob>(other.value).glob;
  if (auto* p = std::get_if<Predicate>(&value)) return p->test == std::get<Predicate>(other.value).test;
  // The pattern text includes the inline flags, so the same source with and without "i" is
  // different.
  if (std::holds_alternative<Regex>(value)) return description() == other.description();
  return true;
}

struct Route::Slot {
  std::mutex mutex;
  rt::oneshot::Sender<RouteAction> sender;
};

std::pair<Route, rt::oneshot::Receiver<RouteAction>> Route::create(Request request) {
  auto [tx, rx] = rt::oneshot::channel<RouteAction>();
  Route route;
  route.request_ = std::make_shared<const Request>(std::move(request));
  route.slot_ = std::make_shared<Slot>();
  route.slot_->sender = std::move(tx);
  return {std::move(route), std::move(rx)};
}

// True means that this call used up the sender, not that the receiver was still waiting. Moving
// the sender out under the mutex lets just one of several competing calls succeed.
bool Route::decide(RouteAction action) const {
  if (!slot_) return false;
  std::lock_guard lk(slot_->mutex);
  if (!slot_->sender) return false;
  auto sender = std::move(slot_->sender);
  sender.send(std::move(action));
  return true;
}

bool Route::awaited() const {
  if (!slot_) return false;
  std::lock_guard lk(slot_->mutex);
  return !slot_->sender.is_closed();
}

void Route::continue_request(RouteAction::Continue overrides) const { decide(RouteAction{std::move(overrides)}); }

void Route::fulfill(RouteAction::Fulfill response) const { decide(RouteAction{std::move(response)}); }

void Route::abort(std::string error_code) const {
  decide(RouteAction{RouteAction::Abort{std::move(error_code)}});
}

// An entry whose context_route is 0 is taken only when context_routes is false, and any other only
// when it is true. The optional id and matcher narrow this further; without them the whole group
// goes.
bool RouteRemoval::takes(const RouteEntry& entry) const {
  if ((entry.context_route != 0) != context_routes) return false;
  if (context_route && entry.context_route != *context_route) return false;
  return !matcher || entry.matcher == *matcher;
}

void remove_routes(std::vector<RouteEntry>& table, const RouteRemoval& removal) {
  std::erase_if(table, [&](const RouteEntry& entry) { return removal.takes(entry); });
}

// May erase from the table without locking it, so callers must keep others away during the call. A
// matching entry with no uses left is passed over, and the search goes on to later ones.
std::shared_ptr<const RouteHandler> find_route(std::vector<RouteEntry>& table, std::string_view url) {
  for (auto it = table.begin(); it != table.end(); ++it) {
    if (!it->matcher.matches(url)) continue;
    if (!it->remaining_uses) return it->handler;
    auto& uses = *it->remaining_uses;
    std::int64_t left = uses.load();
    bool taken = false;
    while (left > 0) {
      // A failed exchange reloads `left`, so callers sharing the counter cannot both take its last
      // use.
      if (uses.compare_exchange_weak(left, left - 1)) {
        taken = true;
        break;
      }
    }
    if (!taken) continue;
    auto handler = it->handler;
    // `left` still holds the count before this use: 1 means the counter is now 0 and the entry
    // goes. The handler is copied first because erasing invalidates `it`.
    if (left - 1 == 0) table.erase(it);
    return handler;
  }
  return nullptr;
}

}  // namespace kestrune
