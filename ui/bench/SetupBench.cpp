// Measures the engine calls that the setup wizard and the Settings page make on the GUI thread,
// during which the window does not respond: creating a repository, test-opening it with the
// right password, and the refusal of a wrong one (the key derivation runs for every key tried).
// Each is run R times (default 3) in a temporary folder; prints one JSON line with the medians
// in milliseconds. Usage: brimlow-setup-bench [ROUNDS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <QString>

#include "ui/RepositoryProbe.h"

namespace fs = std::filesystem;

namespace {

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0.0 : values[values.size() / 2];
}

template <typename F>
double timedMs(F&& call) {
  const auto start = std::chrono::steady_clock::now();
  call();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  char pattern[] = "/tmp/brimlow-setup-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const fs::path root(pattern);

  std::vector<double> create, open, refuse;
  bool ok = true;
  for (int i = 0; i < rounds; ++i) {
    const QString path = QString::fromStdString((root / ("repo" + std::to_string(i))).string());
    create.push_back(timedMs([&] { ok &= brimlow::createRepository(path, "bench password").ok; }));
    open.push_back(timedMs([&] { ok &= brimlow::testOpenRepository(path, "bench password").ok; }));
    refuse.push_back(timedMs([&] { ok &= !brimlow::testOpenRepository(path, "wrong").ok; }));
  }
  fs::remove_all(root);
  std::printf(
      "{\"rounds\":%d,\"create_ms\":%.0f,\"test_open_ms\":%.0f,\"wrong_password_ms\":%.0f,"
      "\"ok\":%s}\n",
      rounds, median(create), median(open), median(refuse), ok ? "true" : "false");
  return ok ? 0 : 1;
}
