// A scripted stand-in for a browser speaking NUL-framed JSON on descriptors 3
// (commands in) and 4 (messages out), as a browser started with
// --remote-debugging-pipe does. Every other argument is ignored, so it can be
// started exactly like a browser.
//
//   --fake-script=<JSON array of steps>   or   --fake-script-file=<path>
//   --fake-log=<path>   every message read, each followed by a NUL byte
//
// Steps (objects, run in order):
//   {"read": true}               read one message (at end of input: exit 0)
//   {"expect": "text"}           read one message that must contain the text (else exit 3)
//   {"write": "raw"}             write bytes as given ("\u0000" for NUL); "$id" becomes
//                                the id of the last message read
//   {"reply": <json>}            write {"id": <last id>, "result": <json>} and a NUL
//   {"error": <json>}            write {"error": <json>, "id": <last id>} and a NUL
//   {"event": <json>}            write the object and a NUL
//   {"sleep_ms": n}
//   {"write_file": {"path": "DevToolsActivePort", "text": "..."}}
//                                relative to --user-data-dir when the path is relative
//   {"close_output": true}       close descriptor 4
//   {"echo": true}               from now on answer each command with
//                                {"id": id, "result": {"method": m}} until end of input
//   {"exit": n}                  exit at once with status n
//   {"signal": n}                kill itself with signal n
// After the last step the peer reads and discards input until its end, then exits 0.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

std::string g_pending;  // bytes read past the last NUL
FILE* g_log = nullptr;
std::string g_user_data_dir;
json g_last_id;

[[noreturn]] void die(int code, const std::string& why) {
  std::fprintf(stderr, "fake_cdp_peer: %s\n", why.c_str());
  std::_Exit(code);
}

bool write_all(int fd, const std::string& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// The next message without its NUL; false at the end of input.
bool read_message(std::string& out) {
  for (;;) {
    auto nul = g_pending.find('\0');
    if (nul != std::string::npos) {
      out = g_pending.substr(0, nul);
      g_pending.erase(0, nul + 1);
      if (g_log) {
        std::fwrite(out.data(), 1, out.size(), g_log);
        std::fputc('\0', g_log);
        std::fflush(g_log);
      }
      try {
        json j = json::parse(out);
        if (j.is_object() && j.contains("id")) g_last_id = j["id"];
      } catch (...) {
      }
      return true;
    }
    char buf[65536];
    ssize_t n = ::read(3, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    g_pending.append(buf, static_cast<std::size_t>(n));
  }
}

void send(const json& j) {
  if (!write_all(4, j.dump() + std::string(1, '\0'))) die(4, "write failed");
}

std::string substitute_id(std::string s) {
  std::string id = g_last_id.is_null() ? "null" : g_last_id.dump();
  for (std::size_t p = s.find("$id"); p != std::string::npos; p = s.find("$id", p + id.size())) s.replace(p, 3, id);
  return s;
}

void run_step(const json& step) {
  if (step.contains("read")) {
    std::string m;
    if (!read_message(m)) std::_Exit(0);
  } else if (step.contains("expect")) {
    std::string m;
    if (!read_message(m)) die(3, "end of input while expecting " + step["expect"].get<std::string>());
    if (m.find(step["expect"].get<std::string>()) == std::string::npos)
      die(3, "expected " + step["expect"].get<std::string>() + " in " + m);
  } else if (step.contains("write")) {
    if (!write_all(4, substitute_id(step["write"].get<std::string>()))) die(4, "write failed");
  } else if (step.contains("reply")) {
    send(json{{"id", g_last_id}, {"result", step["reply"]}});
  } else if (step.contains("error")) {
    send(json{{"id", g_last_id}, {"error", step["error"]}});
  } else if (step.contains("event")) {
    send(step["event"]);
  } else if (step.contains("sleep_ms")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(step["sleep_ms"].get<int>()));
  } else if (step.contains("write_file")) {
    const auto& wf = step["write_file"];
    std::string path = wf["path"].get<std::string>();
    if (!path.empty() && path[0] != '/') path = g_user_data_dir + "/" + path;
    std::string tmp = path + ".tmp";
    {
      std::ofstream f(tmp, std::ios::binary);
      f << wf["text"].get<std::string>();
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0) die(5, "cannot write " + path);
  } else if (step.contains("close_output")) {
    ::close(4);
  } else if (step.contains("echo")) {
    std::string m;
    while (read_message(m)) {
      try {
        json j = json::parse(m);
        json result = {{"method", j.value("method", "")}};
        if (j.contains("sessionId")) result["sessionId"] = j["sessionId"];
        send(json{{"id", j["id"]}, {"result", result}});
      } catch (const json::exception& e) {
        die(6, std::string("bad command: ") + e.what());
      }
    }
    std::_Exit(0);
  } else if (step.contains("exit")) {
    std::_Exit(step["exit"].get<int>());
  } else if (step.contains("signal")) {
    ::raise(step["signal"].get<int>());
  } else {
    die(2, "unknown step " + step.dump());
  }
}

}  // namespace

int main(int argc, char** argv) {
  json script = json::array();
  try {
    for (int i = 1; i < argc; ++i) {
      std::string a = argv[i];
      auto value = [&](std::string_view flag) { return a.substr(flag.size()); };
      if (a.starts_with("--fake-script=")) {
        script = json::parse(value("--fake-script="));
      } else if (a.starts_with("--fake-script-file=")) {
        std::ifstream f(value("--fake-script-file="));
        script = json::parse(f);
      } else if (a.starts_with("--fake-log=")) {
        g_log = std::fopen(value("--fake-log=").c_str(), "wb");
      } else if (a.starts_with("--user-data-dir=")) {
        g_user_data_dir = value("--user-data-dir=");
      }
    }
  } catch (const std::exception& e) {
    die(2, std::string("bad arguments: ") + e.what());
  }
  try {
    for (const auto& step : script) run_step(step);
  } catch (const std::exception& e) {
    die(2, std::string("bad step: ") + e.what());
  }
  std::string m;
  while (read_message(m)) {
  }
  return 0;
}
