/*
 * Lets a held DOM element be driven through locators, asked for its state and placed in the page's
 * frame tree. For an action, owner_frame finds the frame whose document holds the element, mark
 * writes a fresh id into an attribute, a locator for that id runs the action, and unmark takes the
 * id out again. State questions need no marker and evaluate a script on the handle itself. When
 * owner_frame can read the host element from inside, it passes it through element_from_remote and
 * content_frame, so both lookups then match elements to frames in the same way.
 */
#include "page/element_handle.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "events/frame_cache.hpp"
#include "page/element_states.hpp"

namespace kestrune {

namespace {

std::atomic<std::uint64_t> marker_counter{0};

constexpr std::string_view kFrameAttributesScript =
    "el => { if (!el) return null; const tag = el.tagName; if (tag !== 'IFRAME' && tag !== 'FRAME') return null; "
    "return { name: el.getAttribute('name') || '', id: el.id || '', src: el.src || '' }; }";

// The frame element of the element's own window when that window is a child
// frame; "cut" when its host cannot be read from inside (a frame of another
// site); null in the top-level window.
constexpr std::string_view kOwnerFrameElementScript =
    "el => { const w = el && el.ownerDocument && el.ownerDocument.defaultView; if (!w || w === w.top) return null; "
    "let host = null; try { host = w.frameElement; } catch (e) { host = null; } return host || 'cut'; }";

// The script's "cut" is a plain string and so arrives as an inline value, while a host element
// arrives as a remote object. Testing the variant first tells the two apart without another call
// to the page.
bool is_cut_answer(const JSHandle& handle) {
  const auto* value = std::get_if<SerializedValue>(&handle.target());
  if (!value) return false;
  const auto* text = value->get_if<SerializedValue::Str>();
  return text && text->value == "cut";
}

// A missing key and a value that is not a string both give the empty text. frame_by_attributes
// ignores empty texts, so the caller needs no error path.
std::string frame_attribute_text(const SerializedValue::Object& object, std::string_view key) {
  for (const auto& entry : object.entries) {
    if (entry.k != key) continue;
    if (const auto* s = entry.v.get_if<SerializedValue::Str>()) return s->value;
    return "";
  }
  return "";
}

// The first child frame of the cache whose name equals `name` or `id`, or
// whose URL equals `src` (empty ones never match).
std::optional<std::string> frame_by_attributes(FrameCache& cache, const std::string& name, const std::string& id,
                                               const std::string& src) {
  auto main = cache.main_frame_id();
  std::lock_guard lock(cache.mutex);
  for (const auto& frame_id : cache.order) {
    // Without this skip an iframe whose src equals the page's own URL could match the main frame.
    if (main && *frame_id == *main) continue;
    auto it = cache.frames.find(*frame_id);
    if (it == cache.frames.end()) continue;
    const FrameInfo& info = it->second.info;
    // The id is compared with the frame's name too, so an iframe with id "pay" and no name still
    // finds a frame called "pay". The empty tests matter: without them an iframe with no name
    // would match the first nameless frame.
    if ((!name.empty() && info.name == name) || (!id.empty() && info.name == id) ||
        (!src.empty() && info.url == src))
      return *frame_id;
  }
  return std::nullopt;
}

// Asks the backend first and falls back to comparing the tag's attributes with the frame cache.
// Finding no frame is a successful, empty answer; errors come from a disposed handle or a failed
// script.
rt::Task<Result<std::optional<Frame>>> content_frame_task(ElementHandle self) {
  if (self.is_disposed()) co_return std::unexpected(disposed_handle_error());
  const Page& page = self.page();
  if (const RemoteHandle* remote = self.handle().remote()) {
    // A failed call is not reported: like an answer without a frame id, it leads on to the
    // attribute match below.
    auto frame_id = co_await page.backend().element_content_frame(*remote);
    if (frame_id && *frame_id)
      co_return std::optional<Frame>(Frame(page, std::make_shared<const std::string>(std::move(**frame_id))));
  }
  auto attributes = co_await self.handle().evaluate(std::string(kFrameAttributesScript), true,
                                                    JSHandle::undefined_argument());
  if (!attributes) co_return std::unexpected(std::move(attributes.error()));
  const auto* object = attributes->get_if<SerializedValue::Object>();
  // The script gives null for anything but an IFRAME or FRAME tag, so no object here means the
  // element shows no frame.
  if (!object) co_return std::optional<Frame>();
  auto found = frame_by_attributes(*page.frame_cache(), frame_attribute_text(*object, "name"), frame_attribute_text(*object, "id"),
                                   frame_attribute_text(*object, "src"));
  if (!found) co_return std::optional<Frame>();
  co_return std::optional<Frame>(Frame(page, std::make_shared<const std::string>(std::move(*found))));
}

// The script has three answers: a host element, which content_frame turns into a frame; "cut",
// which the backend has to resolve; and null, which means the main frame.
rt::Task<Result<Frame>> owner_frame_task(ElementHandle self) {
  if (self.is_disposed()) co_return std::unexpected(disposed_handle_error());
  // Fetched up front because two paths below fall back to it. If it cannot be had, the call fails
  // even for an element in a child frame.
  auto main = self.page().main_frame();
  if (!main) co_return std::unexpected(std::move(main.error()));
  auto host = co_await self.handle().evaluate_handle(std::string(kOwnerFrameElementScript), true,
                                                     JSHandle::undefined_argument());
  if (!host) co_return std::unexpected(std::move(host.error()));
  // This test must come before element_from_remote, which gives nothing for an inline string: the
  // element would then be taken for one of the main frame.
  if (is_cut_answer(*host)) {
    // The host is found from the page's side.
    auto frame_id = co_await self.page().backend().element_frame(self.element());
    if (!frame_id) co_return std::unexpected(std::move(frame_id.error()));
    // The element is known to sit in a child frame here, so answering with the main frame would
    // send the locator to the wrong document.
    if (!*frame_id) co_return std::unexpected(CoreError::backend("the frame that holds the element was not found"));
    co_return Frame(self.page(), std::make_shared<const std::string>(std::move(**frame_id)));
  }
  auto host_element = element_from_remote(*host);
  if (!host_element) co_return std::move(*main);
  // host_element shares the disposed flag of host, so the lookup has to finish before host is
  // disposed.
  auto frame = co_await host_element->content_frame();
  (void)co_await host->dispose();
  if (!frame) co_return std::unexpected(std::move(frame.error()));
  if (!*frame) co_return std::move(*main);
  co_return std::move(**frame);
}

rt::Task<Result<bool>> predicate_task(ElementHandle self, std::string script, std::string name) {
  if (self.is_disposed()) co_return std::unexpected(disposed_handle_error());
  auto value = co_await self.handle().evaluate(std::move(script), true, JSHandle::undefined_argument());
  if (!value) co_return std::unexpected(std::move(value.error()));
  if (const auto* b = value->get_if<SerializedValue::Bool>()) co_return b->value;
  // A value of another type is refused, not read as truthy: a script that returns 1 fails here.
  co_return std::unexpected(CoreError::evaluation(fmt::format("{}: expected bool, got {}", name, debug_text(*value))));
}

// Only a real answer is turned round. An error passes through as it is, so is_hidden on a disposed
// handle fails instead of answering true.
rt::Task<Result<bool>> negated_answer(rt::Task<Result<bool>> task) {
  auto value = co_await std::move(task);
  if (!value) co_return std::unexpected(std::move(value.error()));
  co_return !*value;
}

}  // namespace

rt::Task<Result<ElementHandle>> ElementHandle::create(AnyElement element, Page page) {
  // The element given is kept (with its node id, when it has one); the handle
  // names its page object.
  auto remote = co_await element.remote_handle();
  if (!remote) co_return std::unexpected(std::move(remote.error()));
  JSHandle handle(JSHandle::Target(std::move(*remote)), std::move(page), true);
  co_return ElementHandle(std::move(handle), std::move(element));
}

rt::Task<Result<ElementHandle>> ElementHandle::create(AnyElement element, Frame frame) {
  // Looked at once, before the wait for the remote object; after that the frame id given to the
  // handle ties it to the frame.
  if (frame.is_detached()) co_return std::unexpected(frame_detached_error());
  auto remote = co_await element.remote_handle();
  if (!remote) co_return std::unexpected(std::move(remote.error()));
  JSHandle handle(JSHandle::Target(std::move(*remote)), frame.page(), true, frame.shared_frame_id());
  co_return ElementHandle(std::move(handle), std::move(element));
}

// The ~= operator matches one whole word of a space-separated list, so zqeh1 does not find an
// element marked zqeh12, and an element with several marks is found by each of them.
std::string ElementHandle::marker_selector(std::string_view id) { return fmt::format("[data-zq-eh~='{}']", id); }

// The inner lambda captures nothing and takes the handle as a parameter. Parameters live in the
// coroutine's frame, while captures would die with the closure when mark returns.
rt::Task<Result<std::string>> ElementHandle::mark() const {
  auto task = [](ElementHandle self) -> rt::Task<Result<std::string>> {
    // The numbers only have to differ, not to order other memory, so a relaxed fetch_add is
    // enough.
    std::string id = fmt::format("zqeh{}", marker_counter.fetch_add(1, std::memory_order_relaxed));
    // An element of a document its window no longer shows (one kept for the
    // back-forward cache, which Firefox still reaches) is never found again:
    // it answers nothing, and is not marked.
    std::string script = fmt::format(
        "el => {{ const view = el.ownerDocument && el.ownerDocument.defaultView; "
        "if (!view || view.document !== el.ownerDocument) return ''; "
        "const ids = (el.getAttribute('data-zq-eh') || '').split(' ').filter(Boolean); "
        "if (!ids.includes('{0}')) ids.push('{0}'); el.setAttribute('data-zq-eh', ids.join(' ')); return '{0}'; }}",
        id);
    auto done = co_await self.handle().evaluate(std::move(script), true, JSHandle::undefined_argument());
    if (!done) co_return std::unexpected(std::move(done.error()));
    const auto* marked = done->get_if<SerializedValue::Str>();
    // The empty string is the script's sign that it left the element unmarked, so there is nothing
    // to take away again.
    if (!marked || marked->value.empty())
      co_return std::unexpected(
          CoreError::backend("Element is not attached to the DOM: its document is no longer shown in its frame"));
    co_return id;
  };
  return task(*this);
}

// The frame is looked up before the element is marked. If that lookup fails, no marker is left
// behind, which matters because with_locator_task calls unmark only after this call succeeded.
rt::Task<Result<ElementHandle::Marked>> ElementHandle::mark_for_locator() const {
  auto task = [](ElementHandle self) -> rt::Task<Result<Marked>> {
    auto frame = co_await self.owner_frame();
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    auto id = co_await self.mark();
    if (!id) co_return std::unexpected(std::move(id.error()));
    Locator locator = frame->locator(marker_selector(*id));
    co_return Marked{std::move(*id), std::move(locator)};
  };
  return task(*this);
}

// Removes one id and keeps the others, so overlapping actions on one element do not take each
// other's marker: "zqeh3 zqeh4" without zqeh3 leaves "zqeh4". The attribute itself goes with its
// last id.
rt::Task<void> ElementHandle::unmark(std::string id) const {
  auto task = [](ElementHandle self, std::string id) -> rt::Task<void> {
    std::string script = fmt::format(
        "el => {{ if (!el || !el.getAttribute) return; const ids = (el.getAttribute('data-zq-eh') || '')"
        ".split(' ').filter(v => v && v !== '{0}'); if (ids.length) el.setAttribute('data-zq-eh', ids.join(' ')); "
        "else el.removeAttribute('data-zq-eh'); }}",
        id);
    (void)co_await self.handle().evaluate(std::move(script), true, JSHandle::undefined_argument());
  };
  return task(*this, std::move(id));
}

rt::Task<Result<bool>> ElementHandle::eval_predicate(std::string script, std::string name) const {
  return predicate_task(*this, std::move(script), std::move(name));
}

rt::Task<Result<void>> ElementHandle::set_input_files(InputFiles files, SetInputFilesOptions options) const {
  // Files and options move into the closure because the action runs only after the marking, when
  // this function's own parameters may be gone.
  return with_locator<void>([files = std::move(files), options = std::move(options)](Locator locator) {
    return locator.set_input_files(files, options);
  });
}

rt::Task<Result<bool>> ElementHandle::is_visible() const {
  return eval_predicate(element_state_function(ElementState::Visible), "isVisible");
}
rt::Task<Result<bool>> ElementHandle::is_hidden() const { return negated_answer(is_visible()); }
rt::Task<Result<bool>> ElementHandle::is_enabled() const {
  return eval_predicate(element_state_function(ElementState::Enabled), "isEnabled");
}
rt::Task<Result<bool>> ElementHandle::is_disabled() const {
  return eval_predicate(element_state_function(ElementState::Disabled), "isDisabled");
}
rt::Task<Result<bool>> ElementHandle::is_checked() const {
  return eval_predicate(element_state_function(ElementState::Checked), "isChecked");
}
rt::Task<Result<bool>> ElementHandle::is_editable() const {
  return eval_predicate(element_state_function(ElementState::Editable), "isEditable");
}

rt::Task<Result<std::optional<Frame>>> ElementHandle::content_frame() const { return content_frame_task(*this); }

rt::Task<Result<Frame>> ElementHandle::owner_frame() const { return owner_frame_task(*this); }

// Script answers of null end up as none here, which owner_frame and the selector wait rely on. The
// result holds a copy of the handle, so a caller that keeps the element must not dispose the
// handle it passed in.
std::optional<ElementHandle> element_from_remote(const JSHandle& handle) {
  if (handle.is_disposed() || !handle.is_node()) return std::nullopt;
  const RemoteHandle* remote = handle.remote();
  if (!remote) return std::nullopt;
  auto element = handle.page().backend().element_of_handle(*remote);
  if (!element) return std::nullopt;
  return ElementHandle(handle, std::move(*element));
}

}  // namespace kestrune
