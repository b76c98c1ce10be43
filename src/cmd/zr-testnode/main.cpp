// zr-testnode: a local provider simulator (work in progress: listeners arrive next).
#include <cstdio>

int main() {
  std::fprintf(stderr, "zr-testnode: not built yet\n");
  return 1;
}
