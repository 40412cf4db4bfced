// A stand-in for the system's netsh.exe, built for the tests as netsh.exe in a folder of its
// own. It changes nothing on the machine; it writes down how it was called and answers as told.
//
//   QV_NETSH_RECORD  a file; each run appends one line: its arguments (the program's name left
//                    out) as a JSON array of strings, each in UTF-8 exactly as the C runtime
//                    parsed the command line.
//   QV_NETSH_SCRIPT  a file with one line per run, "exitcode<TAB>output", where \n, \r, \t and
//                    \\ in the output stand for those characters. Run N (counted by the lines
//                    already recorded, so QV_NETSH_RECORD is needed too) answers with line N; a
//                    run with no line of its own prints why and exits with code 99. Without a
//                    script every run succeeds and prints nothing.
//   QV_NETSH_BRIDGE  "a.b.c.d:port"; a successful "interface ipv4 set address" also sends the
//                    UDP datagram "address a.b.c.d/len" there, and "interface ipv4 add route"
//                    sends "route a.b.c.d/len", so that a helper on the Linux side can apply
//                    them to a real TUN device.
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which must come first.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr int kNoScriptLine = 99;

std::string Utf8(const wchar_t* s) {
  int n = WideCharToMultiByte(CP_UTF8, 0, s, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s, -1, out.data(), n, nullptr, nullptr);
  out.pop_back();  // the terminating NUL
  return out;
}

std::wstring Env(const wchar_t* name) {
  const wchar_t* v = _wgetenv(name);
  return v != nullptr ? v : L"";
}

std::string ReadAll(const std::wstring& path) {
  std::string text;
  FILE* f = _wfopen(path.c_str(), L"rb");
  if (f == nullptr) return text;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  std::fclose(f);
  return text;
}

std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(c));
      out += esc;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    const char c = s[++i];
    out += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
  }
  return out;
}

// The value of the first "key=value" argument, or nothing.
std::string Value(const std::vector<std::string>& args, const std::string& key) {
  for (const std::string& a : args) {
    if (a.compare(0, key.size() + 1, key + "=") == 0) return a.substr(key.size() + 1);
  }
  return {};
}

bool Starts(const std::vector<std::string>& args, const std::vector<std::string>& words) {
  if (args.size() < words.size()) return false;
  for (size_t i = 0; i < words.size(); ++i) {
    if (args[i] != words[i]) return false;
  }
  return true;
}

void SendLine(const std::string& to, const std::string& line) {
  const size_t colon = to.rfind(':');
  if (colon == std::string::npos) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(std::atoi(to.c_str() + colon + 1)));
  if (inet_pton(AF_INET, to.substr(0, colon).c_str(), &addr.sin_addr) != 1) return;
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return;
  SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s != INVALID_SOCKET) {
    sendto(s, line.data(), static_cast<int>(line.size()), 0, reinterpret_cast<sockaddr*>(&addr),
           sizeof addr);
    closesocket(s);
  }
  WSACleanup();
}

// What a successful run asked for, in the bridge's words; nothing for other commands.
std::string BridgeLine(const std::vector<std::string>& args) {
  if (Starts(args, {"interface", "ipv4", "set", "address"})) {
    in_addr mask{};
    if (inet_pton(AF_INET, Value(args, "mask").c_str(), &mask) != 1) return {};
    return "address " + Value(args, "address") + "/" +
           std::to_string(std::popcount(static_cast<unsigned long>(mask.s_addr)));
  }
  if (Starts(args, {"interface", "ipv4", "add", "route"})) return "route " + Value(args, "prefix");
  return {};
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  // Bytes as configured: no "\r\n" for "\n".
  _setmode(_fileno(stdout), _O_BINARY);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(Utf8(argv[i]));

  size_t run = 0;
  const std::wstring record = Env(L"QV_NETSH_RECORD");
  if (!record.empty()) {
    for (char c : ReadAll(record)) run += c == '\n' ? 1 : 0;
    std::string line = "[";
    for (size_t i = 0; i < args.size(); ++i) line += (i > 0 ? "," : "") + JsonString(args[i]);
    line += "]\n";
    FILE* f = _wfopen(record.c_str(), L"ab");
    if (f != nullptr) {
      std::fwrite(line.data(), 1, line.size(), f);
      std::fclose(f);
    }
  }

  int code = 0;
  std::string output;
  const std::wstring script = Env(L"QV_NETSH_SCRIPT");
  if (!script.empty()) {
    std::vector<std::string> lines;
    const std::string text = ReadAll(script);
    for (size_t start = 0; start < text.size();) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    const size_t tab = run < lines.size() ? lines[run].find('\t') : std::string::npos;
    if (record.empty() || tab == std::string::npos) {
      std::printf("netsh stand-in: no script line for run %zu\n", run + 1);
      return kNoScriptLine;
    }
    code = std::atoi(lines[run].substr(0, tab).c_str());
    output = Unescape(lines[run].substr(tab + 1));
  }
  std::fwrite(output.data(), 1, output.size(), stdout);
  std::fflush(stdout);

  const std::wstring bridge = Env(L"QV_NETSH_BRIDGE");
  if (code == 0 && !bridge.empty()) {
    const std::string line = BridgeLine(args);
    if (!line.empty()) SendLine(Utf8(bridge.c_str()), line);
  }
  return code;
}
