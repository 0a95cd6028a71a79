#include <cstdio>

int main() {
  std::puts("quillane-remote-companion: the command line is not built yet");
  return 1;
}
