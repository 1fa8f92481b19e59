/*
 * Runs one walk of a source and returns the tree it stored, either wholly on the calling thread or
 * split over several. A scanner emits events into a sink, and a committer handles them one after
 * another until it has an outcome. With one thread the sink calls the committer directly; with
 * more, the scanner runs as a pipeline task, its events travel in batches through a queue, and the
 * calling thread takes them out and commits them. Both ways give the committer the events through
 * the same call, and a false return means stop. Storing a single file makes the same choice by
 * thread count, without scanner or committer.
 */
#include "backup/DirectoryWalker.h"

#include <algorithm>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "backup/FileContentCutting.h"
#include "backup/ParentTreePrefetch.h"
#include "backup/WalkCommitter.h"
#include "backup/WalkEvent.h"
#include "backup/WalkPipeline.h"
#include "backup/WalkScanner.h"
#include "core/ExceptionBoundary.h"
#include "core/FileIO.h"

namespace brimlow {
namespace {

using nlohmann::json;

class DirectSink final : public WalkSink {
 public:
  explicit DirectSink(WalkCommitter& committer) : committer_(committer) {}
  bool emit(WalkEvent event) override { return committer_.handle(event); }

 private:
  WalkCommitter& committer_;
};

class QueueSink final : public WalkSink {
 public:
  explicit QueueSink(WalkPipeline& pipeline) : pipeline_(pipeline) {}
  bool emit(WalkEvent event) override {
    // The job is started while the event is still whole, since the next line moves it away. If the
    // start is refused, the event is not queued and the scanner is told false.
    if (!pipeline_.startJob(event)) return false;
    pending_.push_back(std::move(event));
    // Below kEventBatch events the answer is true without touching the pipeline; the event that
    // fills the batch hands it over and returns what the pipeline says.
    return pending_.size() < kEventBatch || flush();
  }
  // Hands over the events not handed over yet; the scanner's last call.
  bool flush() { return pipeline_.pushEvents(pending_); }

 private:
  WalkPipeline& pipeline_;
  std::vector<WalkEvent> pending_;
};

// Helpers loading parent trees: a few are enough to keep ahead of one scanner.
constexpr unsigned kMaxPrefetchThreads = 4;

template <typename T, typename Fn>
ResticResult<T> guarded(const char* operation, Fn&& fn) {
  return guardedOperation<T>(operation, "invalid JSON", std::forward<Fn>(fn));
}

// Runs the walk whose events `scan` emits through the scanner it is given; `parentTree` is the
// tree whose subtrees are read ahead.
template <typename Scan>
ResticResult<WrittenBlobInfo> walkWith(BackupWalkContext& context, const ParentTree* parentTree,
                                       Scan scan) {
  const unsigned threads = effectiveWorkerThreads(context.workerThreads);
  if (threads <= 1) {
    WalkCommitter committer(context, nullptr);
    DirectSink sink(committer);
    WalkScanner scanner(context, sink);
    scan(scanner);
    if (!committer.finished()) {
      return ResticError(InternalError, "backupDirectory failed", "walk ended early");
    }
    return std::move(committer.outcome());
  }

  // At most four helpers read ahead: 2 threads give 2, 16 give 4. Being declared before the
  // pipeline, the prefetch is destroyed after it.
  ParentTreePrefetch prefetch(context.parentTrees, parentTree,
                              std::min(threads, kMaxPrefetchThreads));
  WalkPipeline pipeline(context, threads);
  WalkCommitter committer(context, &pipeline);
  QueueSink sink(pipeline);
  WalkScanner scanner(context, sink);
  // Whatever way this scope is left (an exception included), the threads end before the
  // scanner, the sink and the committer they use are destroyed.
  struct StopPipeline {
    WalkPipeline& pipeline;
    ~StopPipeline() { pipeline.shutdown(); }
  } stopPipeline{pipeline};
  // The scan may end with a part-filled batch, which emit alone would never hand over, hence the
  // flush after it.
  pipeline.startScanner([&scanner, &sink, &scan] {
    scan(scanner);
    sink.flush();
  });
  std::optional<ResticError> scannerError;
  std::deque<WalkEvent> batch;
  bool more = true;
  // The loop ends when popEvents returns false or the committer refuses an event; in the second
  // case the rest of the batch is dropped unhandled.
  while (more && pipeline.popEvents(&batch, &scannerError)) {
    for (WalkEvent& event : batch) {
      if (!committer.handle(event)) {
        more = false;
        break;
      }
    }
    batch.clear();
  }
  // The walk has its outcome (or its end): nothing more is wanted from the threads.
  pipeline.shutdown();
  // A finished committer's outcome takes precedence, so a scanner error is reported only when
  // there is none.
  if (!committer.finished()) {
    if (scannerError) return *scannerError;
    return ResticError(InternalError, "backupDirectory failed", "walk ended early");
  }
  return std::move(committer.outcome());
}

ResticResult<WrittenBlobInfo> walk(BackupWalkContext& context, const std::string& path,
                                   const ParentTree* parentTree) {
  return walkWith(context, parentTree, [&](WalkScanner& scanner) {
    scanner.scanDirectory(path, parentTree, false);
  });
}

}  // namespace

ResticResult<WrittenBlobInfo> backupSource(BackupWalkContext& context, const std::string& path,
                                           const ParentTree* parentTree,
                                           const ParentNode* sourceNode) {
  return guarded<WrittenBlobInfo>("backupDirectory", [&]() {
    return walkWith(context, parentTree, [&](WalkScanner& scanner) {
      scanner.scanSource(path, parentTree, sourceNode);
    });
  });
}

ResticResult<WrittenBlobInfo> backupDirectoryAgainst(BackupWalkContext& context,
                                                     const std::string& path,
                                                     const ParentTree* parentTree) {
  return guarded<WrittenBlobInfo>("backupDirectory",
                                  [&]() { return walk(context, path, parentTree); });
}

ResticResult<WrittenBlobInfo> backupDirectory(BackupWalkContext& context, const std::string& path,
                                              const json* parentTree) {
  return guarded<WrittenBlobInfo>("backupDirectory", [&]() {
    if (parentTree == nullptr) return walk(context, path, nullptr);
    // This local tree is used by pointer from other threads, which is sound because walk stops its
    // pipeline before it returns.
    const ParentTree compact = ParentTree::fromDocument(*parentTree);
    return walk(context, path, &compact);
  });
}

ResticResult<json> backupFileContent(BackupWalkContext& context, const std::string& path,
                                     const ListedSourceFile& listed, ContentReadOutcome* outcome) {
  return guarded<json>("saveFileContent", [&]() -> ResticResult<json> {
    const unsigned threads = effectiveWorkerThreads(context.workerThreads);
    if (threads <= 1) return storeFileInline(context, path, listed, outcome);
    WalkPipeline pipeline(context, threads);
    // The shared pointer is held here so that the job outlives the commit that works on it by
    // reference.
    std::shared_ptr<FileJob> job = pipeline.submit(path, listed);
    ResticResult<json> content = pipeline.commitJob(*job, outcome);
    pipeline.shutdown();
    return content;
  });
}

}  // namespace brimlow
