// The program the process tests run: writes to standard output and standard error in turn,
// then each argument after the first in brackets (as UTF-8), and exits with the first as its
// code. wmain gets the arguments as the C runtime parses the command line, so the tests see
// what any program would.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int wmain(int argc, wchar_t** argv) {
  // Bytes as written: no "\r\n" for "\n".
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  std::fputs("out\n", stdout);
  std::fflush(stdout);
  std::fputs("err\n", stderr);
  std::fflush(stderr);
  for (int i = 2; i < argc; ++i) {
    int n = WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, s.data(), n, nullptr, nullptr);
    std::printf("[%s]\n", s.c_str());
  }
  std::fflush(stdout);
  return argc > 1 ? _wtoi(argv[1]) : 0;
}
