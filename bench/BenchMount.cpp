// The mount subcommand: mounts one snapshot through the program's own mount controller (runtime
// search, driver check, key unlock, index, dispatcher), prints the folder and the seconds it
// took, and keeps the volume mounted until SIGINT or SIGTERM arrives or it is unmounted from
// outside.

#include <signal.h>

#include <ctime>
#include <memory>
#include <string>

#include <openssl/crypto.h>

#include "bench/BenchSupport.h"
#include "core/Encoding.h"
#include "core/ResticCredentialVault.h"
#include "mount/SnapshotMount.h"

namespace brimlow::bench {

int runMount(const BenchArgs& bench, const std::string& password) {
  const std::string repositoryPath = absolutePath(bench.positional[0]);
  std::string snapshotId = bench.positional[1];
  // A full id needs no look-up; anything else is resolved first (which opens the repository
  // once more and shows in the figure).
  if (!isObjectId(snapshotId)) {
    ResticRepository repository;
    int status = 0;
    if (!openRepository(repositoryPath, password, &repository, &status, ResticRepository::OpenPurpose::Read)) {
      return status;
    }
    ResticResult<std::string> resolved = resolveSnapshot(repository, snapshotId);
    if (!resolved.ok) return fail(resolved.error);
    snapshotId = resolved.value;
  }

  // Signals are taken synchronously, after the mount, so a signal never interrupts it.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  MountEnvironment environment = MountEnvironment::system();
  if (bench.positional.size() > 2) {
    const std::string base = absolutePath(bench.positional[2]);
    environment.mountFolder = [base](char16_t) { return base + "/S"; };
  }
  auto vault = std::make_shared<ResticCredentialVault>();
  std::u16string widePassword = utf8ToWide(password);
  vault->storePassword(repositoryPath, widePassword);
  OPENSSL_cleanse(widePassword.data(), widePassword.size() * sizeof(char16_t));

  SnapshotMount controller(std::move(environment));
  const double started = elapsedSeconds();
  const MountResult mounted =
      controller.mount(RepositoryConfig{repositoryPath, ""}, vault, snapshotId, u'S', "/", u"");
  if (!mounted.ok) return fail(ResticError(IoError, "Mount failed", mounted.errorText));

  Json line;
  line["folder"] = mounted.mountFolder;
  line["snapshot"] = snapshotId;
  line["seconds"] = elapsedSeconds();
  line["mount_seconds"] = elapsedSeconds() - started;
  line["peak_rss_kb"] = peakRssKb();
  const int printed = finish(printJson(line));

  const timespec poll{0, 200000000};
  while (controller.isMounted()) {
    if (sigtimedwait(&stopSignals, nullptr, &poll) > 0) break;
  }
  controller.unmount();
  return printed;
}

}  // namespace brimlow::bench
