// The program the process tests run: writes to standard output and standard error in turn,
// then each argument after the first in brackets, and exits with the first as its code.
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  std::fputs("out\n", stdout);
  std::fflush(stdout);
  std::fputs("err\n", stderr);
  std::fflush(stderr);
  for (int i = 2; i < argc; ++i) std::printf("[%s]\n", argv[i]);
  std::fflush(stdout);
  return argc > 1 ? std::atoi(argv[1]) : 0;
}
