/*
 * Turns the arguments of a JavaScript call into the text of an expression that appends a link,
 * style or script element to document.head. read_tag_args fills a TagArgs from the call, and one
 * of the two builders turns that into text; nothing here evaluates it. In both builders a url wins
 * over content, and having neither ends in the same error.
 */
#include "tag_scripts.hpp"

#include <fmt/format.h>

#include "binding/options.hpp"
#include "values/script_text.hpp"

namespace kestrune::binding {

namespace {

CoreError url_or_content_missing() {
  return CoreError::invalid_argument("url-or-content", "Provide either 'url' or 'content'");
}

}  // namespace

JsResult<TagArgs> read_tag_args(Call& call, bool with_type) {
  TagArgs out;
  // Each read has two layers: a failed outer result ends the call with that error, while an empty
  // inner optional just means the argument is absent.
  auto url = read_optional_string(call.env, call.arg(0));
  if (!url) return std::unexpected(std::move(url.error()));
  out.url = std::move(*url);
  auto content = read_optional_string(call.env, call.arg(1));
  if (!content) return std::unexpected(std::move(content.error()));
  out.content = std::move(*content);
  // Without with_type the third argument is not looked at and type stays unset.
  if (with_type) {
    auto type = read_optional_string(call.env, call.arg(2));
    if (!type) return std::unexpected(std::move(type.error()));
    out.type = std::move(*type);
  }
  return out;
}

Result<std::string> style_tag_expression(const TagArgs& args, std::string_view load_failure) {
  // Presence counts, not length, so an empty url still selects this form. In the format text {{
  // and }} stand for single braces; only {} takes an argument.
  if (args.url) {
    return fmt::format("(function(){{return new Promise(function(r,j){{var l=document.createElement('link');"
                       "l.rel='stylesheet';l.href='{}';l.onload=r;l.onerror=function(){{j(new Error('{}'))}};"
                       "document.head.appendChild(l)}})}})();",
                       escape_js_string(*args.url), load_failure);
  }
  if (args.content) {
    return fmt::format("(function(){{var s=document.createElement('style');s.textContent='{}';"
                       "document.head.appendChild(s)}})()",
                       escape_js_string(*args.content));
  }
  return std::unexpected(url_or_content_missing());
}

Result<std::string> script_tag_expression(const TagArgs& args, std::string_view load_failure) {
  const std::string kind = escape_js_string(args.type.value_or("text/javascript"));
  if (args.url) {
    return fmt::format("(function(){{return new Promise(function(r,j){{var s=document.createElement('script');"
                       "s.type='{}';s.src='{}';s.onload=r;s.onerror=function(){{j(new Error('{}'))}};"
                       "document.head.appendChild(s)}})}})();",
                       kind, escape_js_string(*args.url), load_failure);
  }
  if (args.content) {
    // Unlike the url form, this one yields undefined at once instead of a promise, as there is no
    // load to wait for.
    return fmt::format("(function(){{var s=document.createElement('script');s.type='{}';s.text='{}';"
                       "document.head.appendChild(s)}})()",
                       kind, escape_js_string(*args.content));
  }
  return std::unexpected(url_or_content_missing());
}

}  // namespace kestrune::binding
