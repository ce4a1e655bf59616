/*
 * Builds JavaScript source as text; nothing here runs it. evaluation_script turns one of three
 * kinds of source into the text to evaluate: a function becomes a call expression, a script text
 * is returned unchanged, and a file passes through read_utf8_file and source_url_text to gain a
 * closing sourceURL comment. The two builders based on fmt splice names into fixed page code,
 * while escape_js_string prepares arbitrary text for a string literal. Failures come back as a
 * CoreError in the Result.
 */
#include "values/script_text.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/text.hpp"

namespace kestrune {

std::string escape_js_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    auto cp = text::next_code_point(text, i);
    if (!cp) {
      // Not UTF-8: the byte goes out unchanged.
      out.push_back(text[start]);
      // Counting from start makes the step exactly one byte, whatever the failed decode did to the
      // index, so a valid sequence right after the bad byte is still recognised.
      i = start + 1;
      continue;
    }
    switch (*cp) {
      case U'\0': out += "\\x00"; break;
      case U'\t': out += "\\t"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'"': out += "\\\""; break;
      case U'\'': out += "\\'"; break;
      case U'\\': out += "\\\\"; break;
      case U'`': out += "\\`"; break;
      case U'\u2028': out += "\\u2028"; break;
      case U'\u2029': out += "\\u2029"; break;
      default: out.append(text.substr(start, i - start)); break;
    }
  }
  return out;
}

namespace {

// The path as text for a sourceURL comment: lossy UTF-8 without line terminators.
std::string source_url_text(const std::filesystem::path& path) {
  std::string text = text::lossy_utf8(path.native());
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    auto cp = text::next_code_point(text, i);
    if (!cp) {
      i = start + 1;
      continue;
    }
    if (*cp == U'\n' || *cp == U'\r' || *cp == U'\u2028' || *cp == U'\u2029') continue;
    out.append(text.substr(start, i - start));
  }
  return out;
}

Result<std::string> read_utf8_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(CoreError::from_io(errno ? errno : ENOENT));
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(CoreError::from_io(errno ? errno : EIO));
  if (!text::is_utf8(content)) return std::unexpected(CoreError::io("stream did not contain valid UTF-8"));
  return content;
}

CoreError string_with_arguments() {
  return CoreError::invalid_argument("arg", "Cannot evaluate a string with arguments");
}

}  // namespace

Result<std::string> evaluation_script(const InitScriptSource& source, const std::optional<nlohmann::json>& arg) {
  if (const auto* f = std::get_if<InitScriptSource::Function>(&source.value)) {
    std::string arg_text = "undefined";
    if (arg) {
      try {
        // dump throws when a string inside the argument is not valid UTF-8; the exception is
        // turned into an error result here. With the argument 2, the source x => x gives (x =>
        // x)(2).
        arg_text = arg->dump();
      } catch (const std::exception& e) {
        return std::unexpected(CoreError::json(e.what()));
      }
    }
    std::string out;
    out.reserve(f->source.size() + arg_text.size() + 4);
    out += '(';
    out += f->source;
    out += ")(";
    out += arg_text;
    out += ')';
    return out;
  }
  // Tested before the source kind is looked at, so a file is not even opened when an argument was
  // given.
  if (arg) return std::unexpected(string_with_arguments());
  if (const auto* t = std::get_if<InitScriptSource::Text>(&source.value)) return t->text;
  const auto& p = std::get<InitScriptSource::Path>(source.value);
  // Opening a stream need not set errno on failure. Clearing it first keeps read_utf8_file from
  // reporting a stale code of an earlier call; a zero falls back to ENOENT or EIO there.
  errno = 0;
  auto content = read_utf8_file(p.path);
  if (!content) return std::unexpected(std::move(content.error()));
  std::string out = std::move(*content);
  out += "\n//# sourceURL=";
  out += source_url_text(p.path);
  return out;
}

std::string element_rect_script(std::string_view element) {
  return fmt::format("(window.__zq && window.__zq.rect ? window.__zq.rect({0}) : {0}.getBoundingClientRect())",
                     element);
}

std::string to_top_level_script(std::string_view x, std::string_view y, std::string_view element) {
  // Doubled braces are literal braces to fmt. The names are inserted as code and assigned to, so x
  // and y must be variables. Without the engine, a point (10, 20) in a frame whose box starts at
  // (100, 50) becomes (110, 70); __x and __y keep the start values for the way back when a frame
  // cannot be read.
  return fmt::format(
      "var __cut = false; var __w = {2}.ownerDocument.defaultView; "
      "if (window.__zq && window.__zq.toTopLevel) {{ var __p = window.__zq.toTopLevel(__w, {0}, {1}); {0} = __p.x; "
      "{1} = __p.y; __cut = !!__p.cut; }} else {{ var __x = {0}; var __y = {1}; "
      "for (; __w && __w !== __w.parent; __w = __w.parent) {{ var __f = null; try {{ __f = __w.frameElement; }} "
      "catch (e) {{ __f = null; }} if (!__f) {{ __cut = true; {0} = __x; {1} = __y; break; }} "
      "var __r = __f.getBoundingClientRect(); {0} += __r.x; {1} += __r.y; }} }}",
      x, y, element);
}

}  // namespace kestrune
