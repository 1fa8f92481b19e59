#include <cstdio>

// Start-up grows into the windowed program; for now the engine has no front end to show.
int main() {
  std::puts("Brimlow v1.3.0: the user interface is not built yet; nothing to start.");
  return 0;
}
