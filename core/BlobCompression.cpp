#include "core/BlobCompression.h"

#include <atomic>
#include <limits>
#include <memory>
#include <mutex>

#include "core/Encoding.h"
#include "core/Logger.h"
#include "platform/DynamicLibrary.h"

namespace brimlow {

namespace {

const char* const kLogCategory = "ResticRepository";

// The functions taken from the run-time library, with zstd's own signatures.
using CompressFn = size_t (*)(void*, size_t, const void*, size_t, int);
using CompressBoundFn = size_t (*)(size_t);
using IsErrorFn = unsigned (*)(size_t);
using GetErrorNameFn = const char* (*)(size_t);
using MaxCLevelFn = int (*)();
using CreateCCtxFn = void* (*)();
using FreeCCtxFn = size_t (*)(void*);
using CompressCCtxFn = size_t (*)(void*, void*, size_t, const void*, size_t, int);
using SizeofCCtxFn = size_t (*)(const void*);

struct ZstdRuntime {
  std::unique_ptr<platform::DynamicLibrary> library;
  CompressFn compress = nullptr;
  CompressBoundFn compressBound = nullptr;
  IsErrorFn isError = nullptr;
  GetErrorNameFn getErrorName = nullptr;
  MaxCLevelFn maxCLevel = nullptr;  // optional
  // Optional, all four or none: a context kept for the next blob (see ThreadContext).
  CreateCCtxFn createContext = nullptr;
  FreeCCtxFn freeContext = nullptr;
  CompressCCtxFn compressWithContext = nullptr;
  SizeofCCtxFn contextSize = nullptr;
  bool usable = false;
  bool reusesContexts() const {
    return createContext != nullptr && freeContext != nullptr &&
           compressWithContext != nullptr && contextSize != nullptr;
  }
};

// Process-wide: the outcome of the one load, the names it tries, and the flag shared by both
// one-time warnings. Never destroyed, and neither is any runtime it published, so function
// addresses stay valid for as long as any thread may hold them.
struct RuntimeState {
  std::mutex loadMutex;
  std::vector<std::string> names = defaultZstdRuntimeLibraryNames();
  std::atomic<const ZstdRuntime*> runtime{nullptr};
  std::atomic<bool> warned{false};
};

RuntimeState& runtimeState() {
  static RuntimeState* state = new RuntimeState();
  return *state;
}

template <typename Fn>
Fn lookUp(const platform::DynamicLibrary& library, const char* name) {
  return reinterpret_cast<Fn>(library.symbol(name));
}

const ZstdRuntime* loadRuntime(const std::vector<std::string>& names) {
  auto* runtime = new ZstdRuntime();
  runtime->library = platform::DynamicLibrary::openFirst(names);
  if (runtime->library) {
    const platform::DynamicLibrary& lib = *runtime->library;
    runtime->compress = lookUp<CompressFn>(lib, "ZSTD_compress");
    runtime->compressBound = lookUp<CompressBoundFn>(lib, "ZSTD_compressBound");
    runtime->isError = lookUp<IsErrorFn>(lib, "ZSTD_isError");
    runtime->getErrorName = lookUp<GetErrorNameFn>(lib, "ZSTD_getErrorName");
    runtime->maxCLevel = lookUp<MaxCLevelFn>(lib, "ZSTD_maxCLevel");
    runtime->createContext = lookUp<CreateCCtxFn>(lib, "ZSTD_createCCtx");
    runtime->freeContext = lookUp<FreeCCtxFn>(lib, "ZSTD_freeCCtx");
    runtime->compressWithContext = lookUp<CompressCCtxFn>(lib, "ZSTD_compressCCtx");
    runtime->contextSize = lookUp<SizeofCCtxFn>(lib, "ZSTD_sizeof_CCtx");
    runtime->usable = runtime->compress != nullptr && runtime->compressBound != nullptr &&
                      runtime->isError != nullptr && runtime->getErrorName != nullptr;
  }
  return runtime;
}

// Loads at most once per setting of the names; threads arriving together wait for the outcome.
const ZstdRuntime& zstdRuntime() {
  RuntimeState& state = runtimeState();
  const ZstdRuntime* runtime = state.runtime.load(std::memory_order_acquire);
  if (runtime != nullptr) return *runtime;
  std::lock_guard<std::mutex> lock(state.loadMutex);
  runtime = state.runtime.load(std::memory_order_acquire);
  if (runtime == nullptr) {
    runtime = loadRuntime(state.names);
    state.runtime.store(runtime, std::memory_order_release);
  }
  return *runtime;
}

// The compression context of the calling thread, kept from blob to blob: a one-shot call makes
// a context of its own every time, allocating its tables and zero-filling them, which costs more
// than compressing a small chunk. A reused context writes exactly the frame a fresh one writes.
// One that grew large (a high level, a large input) is let go after its blob rather than held
// for the thread's lifetime; so is one of a runtime that was replaced.
constexpr size_t kKeptContextBytes = 8388608;  // 8 MiB

class ThreadContext {
 public:
  ~ThreadContext() { release(); }
  // Null when the runtime cannot keep contexts or none could be made: compress one-shot then.
  void* acquire(const ZstdRuntime& zstd) {
    if (runtime_ != &zstd) {
      release();
      runtime_ = &zstd;
    }
    if (context_ == nullptr && zstd.reusesContexts()) context_ = zstd.createContext();
    return context_;
  }
  void trim() {
    if (context_ != nullptr && runtime_->contextSize(context_) > kKeptContextBytes) release();
  }

 private:
  void release() {
    if (context_ != nullptr) runtime_->freeContext(context_);
    context_ = nullptr;
  }
  const ZstdRuntime* runtime_ = nullptr;  // runtimes are never destroyed, see RuntimeState
  void* context_ = nullptr;
};

size_t compressFrame(const ZstdRuntime& zstd, uint8_t* frame, size_t bound, const uint8_t* data,
                     size_t size, int level) {
  thread_local ThreadContext kept;
  void* context = kept.acquire(zstd);
  if (context == nullptr) return zstd.compress(frame, bound, data, size, level);
  const size_t n = zstd.compressWithContext(context, frame, bound, data, size, level);
  kept.trim();
  return n;
}

// Most of a home folder by size is data that does not compress (photos, video, archives,
// encrypted files), and zstd spends a full pass on each such blob only for it to be stored as it
// is. Three small windows (start, middle, end) tell first, at the cheapest level: zstd stores a
// block raw unless it gains about 1.6%, so a window whose frame is no smaller than the window
// itself holds nothing worth compressing. When none of the three gains, the blob is stored
// without the pass; any window that does sends the whole blob through zstd at its level as
// before. What this can miss is a blob whose compressible part lies wholly between the windows.
constexpr size_t kProbeWindow = 16384;
constexpr size_t kProbedBlobMin = 4 * kProbeWindow;

bool windowsIncompressible(const ZstdRuntime& zstd, const Bytes& plaintext, uint8_t* frame,
                           size_t bound) {
  const size_t size = plaintext.size();
  const size_t starts[] = {0, (size - kProbeWindow) / 2, size - kProbeWindow};
  for (size_t start : starts) {
    const size_t n = compressFrame(zstd, frame, bound, plaintext.data() + start, kProbeWindow, 1);
    if (zstd.isError(n) || n < kProbeWindow) return false;
  }
  return true;
}

bool firstWarning() { return !runtimeState().warned.exchange(true); }

CompressedBlob plain(const Bytes& plaintext) { return CompressedBlob{plaintext, false, 0}; }

}  // namespace

std::vector<std::string> defaultZstdRuntimeLibraryNames() { return {"libzstd.so.1", "libzstd.so"}; }

void setZstdRuntimeLibraryNames(std::vector<std::string> names) {
  RuntimeState& state = runtimeState();
  std::lock_guard<std::mutex> lock(state.loadMutex);
  state.names = std::move(names);
  state.runtime.store(nullptr, std::memory_order_release);  // the old one is kept, see above
  state.warned.store(false);
}

CompressionMode normalizeCompressionMode(std::string_view mode) {
  std::string lowered = toLowerAscii(mode);
  if (lowered == kCompressionOff || lowered == kCompressionAuto || lowered == kCompressionMax) {
    return lowered;
  }
  return kCompressionAuto;
}

size_t compressBlobInto(const Bytes& plaintext, std::string_view blobType, int repositoryVersion,
                        std::string_view mode, int level, FrameBytes& frame) {
  if (repositoryVersion < 2) return 0;
  const CompressionMode normalized = normalizeCompressionMode(mode);

  const bool isTree = blobType == kBlobTypeTree;
  const bool isData = blobType == kBlobTypeData;
  const bool wanted = isTree || (isData && normalized != kCompressionOff);
  if (!wanted || plaintext.empty()) return 0;
  // The pack header records the uncompressed length in 32 bits; a blob it cannot describe is
  // stored as it is rather than with a wrong length.
  if (plaintext.size() > std::numeric_limits<uint32_t>::max()) return 0;

  const ZstdRuntime& zstd = zstdRuntime();
  if (!zstd.usable) {
    if (firstWarning()) {
      Logger::instance().log(
          kLogCategory, LogWarning,
          "Blob compression requested (mode=%s) but zstd runtime is unavailable; writing "
          "plaintext blobs",
          normalized.c_str());
    }
    return 0;
  }

  int effectiveLevel = level;
  if (effectiveLevel < 1) effectiveLevel = normalized == kCompressionMax ? 9 : 3;
  if (zstd.maxCLevel != nullptr) {
    const int maxLevel = zstd.maxCLevel();
    if (maxLevel > 0 && maxLevel < effectiveLevel) effectiveLevel = maxLevel;
  }

  const size_t bound = zstd.compressBound(plaintext.size());
  if (zstd.isError(bound) || bound == 0) {
    if (firstWarning()) {
      Logger::instance().log(kLogCategory, LogWarning,
                             "Blob compression fallback to plaintext: invalid compress bound "
                             "(mode=%s)",
                             normalized.c_str());
    }
    return 0;
  }

  // The buffer only ever grows (its new room is not cleared): shrinking it to each frame would
  // give the room back only to allocate it again for the next.
  if (frame.size() < bound) frame.resize(bound);
  if (isData && normalized == kCompressionAuto && plaintext.size() >= kProbedBlobMin &&
      windowsIncompressible(zstd, plaintext, frame.data(), bound)) {
    return 0;
  }
  const size_t n =
      compressFrame(zstd, frame.data(), bound, plaintext.data(), plaintext.size(), effectiveLevel);
  if (zstd.isError(n)) {
    Logger::instance().log(kLogCategory, LogWarning,
                           "Blob compression failed (mode=%s level=%d): %s. Writing plaintext "
                           "blob",
                           normalized.c_str(), effectiveLevel, zstd.getErrorName(n));
    return 0;
  }
  // "auto" stores only what actually got smaller; "max" and trees under "off" keep the frame.
  if (normalized == kCompressionAuto && n >= plaintext.size()) return 0;

  return n;
}

CompressedBlob compressBlob(const Bytes& plaintext, std::string_view blobType,
                            int repositoryVersion, std::string_view mode, int level) {
  FrameBytes frame;
  const size_t frameSize = compressBlobInto(plaintext, blobType, repositoryVersion, mode, level, frame);
  if (frameSize == 0) return plain(plaintext);
  const auto length = static_cast<uint32_t>(plaintext.size());
  Bytes bytes(frame.data(), frame.data() + frameSize);
  return CompressedBlob{std::move(bytes), true, length};
}

}  // namespace brimlow
