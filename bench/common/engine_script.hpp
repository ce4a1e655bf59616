#pragma once
// What the two raw-protocol floors share besides timing (no library code): the
// page-side engine's start-up script as the library registers it for new
// documents, a file's bytes, and base64 decoding for captures.
#include <array>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

// The whole of a file, or none when it cannot be read.
inline std::optional<std::string> read_file(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return std::nullopt;
  std::string out;
  char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  std::fclose(f);
  return out;
}

// The page-side engine bundle as the library registers it for new documents:
// started once per document, its promise shared by concurrent starts.
inline std::string engine_script(const std::string& bundle) {
  return "(async () => {\n"
         "      if (window.__zq) return window.__zq;\n"
         "      if (window.__zq_promise) return await window.__zq_promise;\n"
         "      window.__zq_promise = (async () => {\n"
         "        try {\n"
         "          " + bundle + "\n"
         "          return window.__zq;\n"
         "        } catch (e) {\n"
         "          window.__zq_promise = null;\n"
         "          throw e;\n"
         "        }\n"
         "      })();\n"
         "      return await window.__zq_promise;\n"
         "    })()";
}

// Standard base64 without white space.
inline std::vector<unsigned char> base64_decode(std::string_view in) {
  static const auto table = [] {
    std::array<int, 256> t;
    t.fill(-1);
    const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(abc[i])] = i;
    return t;
  }();
  std::vector<unsigned char> out;
  out.reserve(in.size() / 4 * 3);
  unsigned acc = 0;
  int bits = 0;
  for (char ch : in) {
    if (ch == '=') break;
    int v = table[static_cast<unsigned char>(ch)];
    if (v < 0) throw std::runtime_error("bad base64");
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<unsigned char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

}  // namespace bench
