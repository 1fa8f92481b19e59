/*
 * Runs the restic command line client as a child process and turns what it prints into results the
 * tests can compare, and writes the file tree those tests back up. One-shot calls go from run()
 * through makePlan and spawn to runToEnd, which feeds input and collects output until the child
 * ends; init, backup, cat and the other wrappers build arguments, call run() and parse its output.
 * start() shares the plan and spawn steps but hands the live child to a ResticProcess, whose
 * output goes to files that are read once the child has been reaped. In that class pid_ and
 * finished_ carry the state: a positive pid_ means a child still to be waited for, and finished_
 * means result_ holds the outcome. Callers check available() before a plan is built, because the
 * plan takes the executable's path as it finds it.
 */
#include "tests/interop/ResticPeer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/Encoding.h"

extern char** environ;

namespace brimlow::test {
namespace {

namespace fs = std::filesystem;

// Everything the child needs, built before fork: after fork only async-signal-safe calls
// (dup2, chdir, sigaction, execve, _exit) run in the child.
struct SpawnPlan {
  // Used both as the file to execute and as argv[0].
  std::string executable;
  std::vector<std::string> args;  // argv[1..]
  std::vector<std::string> env;   // NAME=value
  // Empty leaves the child in the folder of the test process.
  std::string workingDir;

  ~SpawnPlan() {
    // The password sits in one of the environment strings; do not leave it in freed memory.
    for (std::string& entry : env) std::fill(entry.begin(), entry.end(), '\0');
  }
};

// Builds the environment in three steps: ours without RESTIC_*, then the password, then the
// caller's extras. With PATH=/bin and RESTIC_REPOSITORY=/x set here, the child gets PATH but not
// the repository. A null password adds no RESTIC_PASSWORD entry, which is how runWithoutRepo calls
// it.
SpawnPlan makePlan(const std::vector<std::string>& args, const ResticRunOptions& options,
                   const std::string* password) {
  SpawnPlan plan;
  plan.executable = ResticPeer::executable().string();
  plan.args = args;
  // Our own RESTIC_* settings (a repository, a password command, a pack size, a cache folder)
  // must not leak into the peer: each run says everything through its arguments.
  for (char** e = environ; e && *e; ++e) {
    // Compares the first 7 characters, underscore included, so a variable named RESTICX=1 is still
    // passed on.
    if (std::strncmp(*e, "RESTIC_", 7) != 0) plan.env.emplace_back(*e);
  }
  if (password) plan.env.push_back("RESTIC_PASSWORD=" + *password);
  for (const auto& [name, value] : options.env) plan.env.push_back(name + "=" + value);
  if (!options.workingDir.empty()) plan.workingDir = options.workingDir.string();
  return plan;
}

// Starts the child with the three descriptors as its stdin, stdout and stderr. Returns its pid,
// or -1 when fork failed. An exec failure shows as exit status 127.
pid_t spawn(const SpawnPlan& plan, int inFd, int outFd, int errFd) {
  // Both arrays borrow the plan's strings and end in a null pointer, as execve requires. They are
  // filled before fork because growing a vector allocates memory, which the child may not do.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(plan.executable.c_str()));
  for (const std::string& a : plan.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : plan.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = ::fork();
  // Covers the parent, which gets the child's pid, and a failed fork, which gives -1; the code
  // below runs in the child alone.
  if (pid != 0) return pid;
  // Child. We ignore SIGPIPE in the test process; restic should get the default back.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, nullptr);
  // The descriptors passed in are close-on-exec, but the copies dup2 makes are not, so restic
  // starts with 0, 1 and 2 open and without the originals. _exit is used instead of exit so that
  // the child does not flush stdio buffers inherited from the test process.
  if (::dup2(inFd, 0) < 0 || ::dup2(outFd, 1) < 0 || ::dup2(errFd, 2) < 0) ::_exit(127);
  if (!plan.workingDir.empty() && ::chdir(plan.workingDir.c_str()) != 0) ::_exit(127);
  ::execve(argv[0], argv.data(), envp.data());
  ::_exit(127);
}

// The static initialiser installs the handler on the first call and does nothing on later ones.
// The setting is process-wide, and an ignored signal stays ignored across exec, which is why spawn
// restores the default in the child.
void ignoreSigpipeOnce() {
  // A child that exits before reading all its input must not kill the test process.
  static const bool done = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)done;
}

// A child that exits with 3 gives 3; one ended by SIGKILL has no exit status and gives -1, so ok()
// is false for it.
int exitCodeOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

int waitBlocking(pid_t pid) {
  int status = 0;
  // A signal arriving in the test process can interrupt the wait, which is then repeated; other
  // errors give -1.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return exitCodeOf(status);
}

// Resetting to -1 makes a second call harmless. The callers also read -1 as "this end is closed",
// so descriptors held in such variables should be closed through here.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Runs to completion, feeding `input` and draining both output pipes at once so that neither
// side can block the other however much restic prints.
ResticRun runToEnd(const SpawnPlan& plan, const Bytes& input) {
  ignoreSigpipeOnce();
  ResticRun result;
  int inPipe[2], outPipe[2], errPipe[2];
  if (::pipe2(inPipe, O_CLOEXEC) != 0) return result;
  if (::pipe2(outPipe, O_CLOEXEC) != 0) {
    ::close(inPipe[0]);
    ::close(inPipe[1]);
    return result;
  }
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    // Each early return has to release the pipes opened so far, since these are plain descriptors
    // with no owner.
    for (int fd : {inPipe[0], inPipe[1], outPipe[0], outPipe[1]}) ::close(fd);
    return result;
  }
  // Once the child has its copies, the parent closes its own copies of the child's ends. If it
  // kept a write end of an output pipe, the matching read end would not report end of file and the
  // loop below would wait forever.
  pid_t pid = spawn(plan, inPipe[0], outPipe[1], errPipe[1]);
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  int inFd = inPipe[1], outFd = outPipe[0], errFd = errPipe[0];
  if (pid < 0) {
    closeFd(inFd);
    closeFd(outFd);
    closeFd(errFd);
    result.err = "fork failed: " + std::string(std::strerror(errno));
    return result;
  }
  ::fcntl(inFd, F_SETFL, ::fcntl(inFd, F_GETFL) | O_NONBLOCK);
  // Counts the input bytes already sent. The pipe is non-blocking, so a write takes what fits:
  // with 65536 bytes of room, an input of 100000 goes out as 65536 and then 34464, with output
  // drained in between.
  size_t written = 0;
  if (input.empty()) closeFd(inFd);

  char buffer[65536];
  // Runs until both output pipes are closed, whatever the state of the input: a child that
  // finishes without reading all its input still ends the loop.
  while (outFd >= 0 || errFd >= 0) {
    pollfd fds[3];
    int n = 0;
    // Closed descriptors are left out of the poll set, so positions shift. With stdout closed,
    // stderr is at 0 and stdin at 1, and outIdx stays -1, which makes drain skip it.
    int outIdx = -1, errIdx = -1, inIdx = -1;
    if (outFd >= 0) { fds[n] = {outFd, POLLIN, 0}; outIdx = n++; }
    if (errFd >= 0) { fds[n] = {errFd, POLLIN, 0}; errIdx = n++; }
    if (inFd >= 0) { fds[n] = {inFd, POLLOUT, 0}; inIdx = n++; }
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    auto drain = [&](int idx, int& fd, std::string& sink) {
      // A hang-up can be reported without POLLIN when the child has closed its end and nothing is
      // left; read then returns 0 and the descriptor is closed. Ignoring POLLHUP would make poll
      // return at once again and again.
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      // One read per round is enough: poll reports the pipe again while data remains, and the
      // other pipes get their turn.
      ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got > 0) {
        sink.append(buffer, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        closeFd(fd);
      }
    };
    drain(outIdx, outFd, result.out);
    drain(errIdx, errFd, result.err);
    if (inIdx >= 0 && (fds[inIdx].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t put = ::write(inFd, input.data() + written, input.size() - written);
      if (put > 0) written += static_cast<size_t>(put);
      // Closing after the last byte is what tells the child its input is complete. A broken pipe
      // also ends the feeding, while a full pipe (EAGAIN) or an interrupted call is tried again in
      // the next round.
      if ((put < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) closeFd(inFd);
    }
  }
  closeFd(inFd);
  // Waiting comes after draining; the other way round, a child blocked on a full output pipe would
  // not exit and the wait would not return.
  result.exitCode = waitBlocking(pid);
  return result;
}

// Puts the exit status and the end of standard error in the error's detail, so a failed test shows
// what restic said.
ResticError peerFailure(const std::string& command, const ResticRun& run) {
  return ResticError(InternalError, "restic " + command + " failed", run.describe());
}

// Also drops lines made up of spaces or a carriage return, because the trimming empties them
// before the test.
std::vector<std::string> nonEmptyLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// Puts the global options ahead of the subcommand: {"list", "packs"} becomes -r REPO --no-cache
// list packs. The path goes in as given, so restic resolves a relative one against the child's
// working folder, which backup() sets to the source's parent.
std::vector<std::string> withRepo(const fs::path& repo, const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-r", repo.string(), "--no-cache"};
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

// The regular-file test is needed because folders usually carry the execute permission too. stat
// follows links, so a symlink to an executable is accepted.
bool isExecutableFile(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// Replaces an existing file. Parent folders are not created: when one is missing the stream fails
// to open and this throws.
void writeBytes(const fs::path& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

bool runningInCi() {
  const char* ci = std::getenv("CI");
  // The match is exact: CI=1 or CI=TRUE does not count.
  return ci && std::string(ci) == "true";
}

std::string ResticRun::describe() const {
  std::string text = "exit=" + std::to_string(exitCode);
  // Keeps the end of a long text, where the final error usually stands: 4100 bytes of stderr
  // become "..." and the last 4000.
  std::string tail = err.size() > 4000 ? "..." + err.substr(err.size() - 4000) : err;
  if (!tail.empty()) text += "; stderr: " + tail;
  return text;
}

// --- ResticProcess ----------------------------------------------------------------------------

ResticProcess::~ResticProcess() {
  // The methods that reap the child set pid_ to -1, so it is not waited for twice; by then the
  // system may have given the number to another process.
  if (!running()) return;
  closeFd(stdinFd_);
  // restic ends by itself once its input is closed; a child that does not is killed rather
  // than left behind the test run.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int status = 0;
  // With WNOHANG, 0 means the child is still running. Its pid means it has been reaped, and -1 is
  // an error; both end the loop.
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      // A killed child remains a zombie until it is waited for.
      waitBlocking(pid_);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pid_ = -1;
}

// The pipe is in blocking mode and may take less than asked, so the loop goes on from the first
// unsent byte and can wait until the child reads. On an error part of the data may already have
// been delivered.
bool ResticProcess::write(const Bytes& data) {
  size_t done = 0;
  while (stdinFd_ >= 0 && done < data.size()) {
    ssize_t put = ::write(stdinFd_, data.data() + done, data.size() - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(put);
  }
  // For empty data the loop does not run, and the answer is whether the input is still open.
  return stdinFd_ >= 0;
}

// Looks for a lock first and checks the child second, about every 20 ms. A lock that another
// process left in the folder satisfies it as well, so the caller should start from a repository
// without locks.
bool ResticProcess::waitForLock(const fs::path& repo, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  const fs::path locks = repo / "locks";
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    // A missing or unreadable folder sets ec instead of throwing and counts as "no lock yet"; the
    // next round tries again.
    for (auto it = fs::directory_iterator(locks, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      if (isObjectId(it->path().filename().string())) return true;
    }
    int status = 0;
    // A successful waitpid reaps the child and its status cannot be fetched again, so the whole
    // outcome has to be stored here.
    if (running() && ::waitpid(pid_, &status, WNOHANG) == pid_) {
      // Ended before it locked: keep the outcome for finish().
      pid_ = -1;
      closeFd(stdinFd_);
      result_.exitCode = exitCodeOf(status);
      result_.out = readFile(outputDir_->path() / "stdout");
      result_.err = readFile(outputDir_->path() / "stderr");
      finished_ = true;
      return false;
    }
    // The child was reaped by an earlier call, so there is no point in polling until the deadline.
    if (!running()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The shared end of finish(), interrupt() and kill(). The first call collects the outcome and
// later ones return the same copy, so calling finish() after kill() is allowed.
ResticRun ResticProcess::waitForExit() {
  if (finished_) return result_;
  // Closed before the wait, since a child reading standard input would otherwise not see its end
  // and both sides would wait for each other.
  closeFd(stdinFd_);
  if (pid_ > 0) result_.exitCode = waitBlocking(pid_);
  pid_ = -1;
  // Read after the wait, when the child can no longer add to the files.
  result_.out = readFile(outputDir_->path() / "stdout");
  result_.err = readFile(outputDir_->path() / "stderr");
  finished_ = true;
  return result_;
}

ResticRun ResticProcess::finish() { return waitForExit(); }

ResticRun ResticProcess::interrupt() {
  // The guard matters: pid_ is -1 without a child, and kill(-1, ...) signals every process the
  // user may signal. The signal goes out before waitForExit closes the input, because end of input
  // first could let the backup complete normally.
  if (running()) ::kill(pid_, SIGINT);
  return waitForExit();
}

ResticRun ResticProcess::kill() {
  // A child ended this way reports exit code -1, not 0 or a restic status.
  if (running()) ::kill(pid_, SIGKILL);
  return waitForExit();
}

// --- ResticPeer -------------------------------------------------------------------------------

ResticPeer::ResticPeer(std::string password) : password_(std::move(password)) {}

fs::path ResticPeer::executable() {
  // The search runs once per process and its answer is kept, even when nothing was found, so a
  // later change of PATH has no effect.
  static const fs::path found = [] {
    std::string path = getEnvString("PATH");
    for (const std::string& folder : splitString(path, ':')) {
      fs::path candidate = fs::path(folder) / "restic";
      // The first match in PATH order wins, as in a shell.
      if (isExecutableFile(candidate)) return candidate;
    }
    fs::path fallback = "/usr/bin/restic";
    return isExecutableFile(fallback) ? fallback : fs::path();
  }();
  return found;
}

bool ResticPeer::available() { return !executable().empty(); }

ResticRun ResticPeer::runWithoutRepo(const std::vector<std::string>& args,
                                     const ResticRunOptions& options) {
  if (!available()) return ResticRun{-1, "", "restic not found"};
  SpawnPlan plan = makePlan(args, options, nullptr);
  return runToEnd(plan, options.input);
}

ResticRun ResticPeer::run(const fs::path& repo, const std::vector<std::string>& args,
                          const ResticRunOptions& options) const {
  if (!available()) return ResticRun{-1, "", "restic not found"};
  SpawnPlan plan = makePlan(withRepo(repo, args), options, &password_);
  return runToEnd(plan, options.input);
}

std::unique_ptr<ResticProcess> ResticPeer::start(const fs::path& repo,
                                                 const std::vector<std::string>& args,
                                                 const ResticRunOptions& options) const {
  ignoreSigpipeOnce();
  // The constructor is private and open to this class as a friend; make_unique could not call it.
  std::unique_ptr<ResticProcess> process(new ResticProcess());
  process->outputDir_ = std::make_unique<TempDir>();
  if (!available()) {
    process->result_ = ResticRun{-1, "", "restic not found"};
    // With finished_ set and pid_ still -1, finish() returns the stored result, and the destructor
    // has nothing to wait for. Callers therefore get a usable object even when the start failed.
    process->finished_ = true;
    return process;
  }
  SpawnPlan plan = makePlan(withRepo(repo, args), options, &password_);
  int inPipe[2];
  if (::pipe2(inPipe, O_CLOEXEC) != 0) {
    process->finished_ = true;
    return process;
  }
  // Output goes to files, so a child that prints a lot never blocks on a pipe nobody reads.
  int outFd = ::open((process->outputDir_->path() / "stdout").c_str(),
                     O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int errFd = ::open((process->outputDir_->path() / "stderr").c_str(),
                     O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // If either file could not be opened, no child is started and the -1 leads into the same cleanup
  // as a failed fork.
  pid_t pid = (outFd >= 0 && errFd >= 0) ? spawn(plan, inPipe[0], outFd, errFd) : -1;
  ::close(inPipe[0]);
  // The child has its own copies by now, so the parent does not need these.
  closeFd(outFd);
  closeFd(errFd);
  if (pid < 0) {
    ::close(inPipe[1]);
    process->result_.err = "could not start restic";
    process->finished_ = true;
    return process;
  }
  process->pid_ = pid;
  process->stdinFd_ = inPipe[1];
  // The input stays open afterwards, so the caller can send more with write(); finish() or the
  // destructor closes it.
  if (!options.input.empty()) process->write(options.input);
  return process;
}

VoidResult ResticPeer::init(const fs::path& repo) const {
  ResticRun r = run(repo, {"init", "--repository-version", "2"});
  if (!r.ok()) return peerFailure("init", r);
  return VoidResult::success();
}

ResticResult<std::string> ResticPeer::backup(const fs::path& repo, const fs::path& source,
                                             const std::vector<std::string>& extraArgs) const {
  fs::path full = fs::absolute(source).lexically_normal();
  // A trailing slash leaves an empty file name after normalising: "/tmp/a/src/" becomes
  // "/tmp/a/src", which gives the name "src" and the working folder "/tmp/a".
  if (full.filename().empty()) full = full.parent_path();
  std::string name = full.filename().string();
  if (!name.empty() && name[0] == '-') name = "./" + name;  // never read as a flag

  std::vector<std::string> args = {"backup", "--json"};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  args.push_back(name);
  ResticRunOptions options;
  options.workingDir = full.parent_path();
  ResticRun r = run(repo, args, options);
  if (!r.ok()) return peerFailure("backup", r);

  std::string shortId;
  for (const std::string& line : nonEmptyLines(r.out)) {
    // The false argument turns a parse error into a discarded value instead of an exception. Such
    // lines, and messages of other types, fail the test below and are skipped.
    nlohmann::json doc = nlohmann::json::parse(line, nullptr, false);
    if (doc.is_object() && doc.value("message_type", "") == "summary" &&
        doc.contains("snapshot_id") && doc["snapshot_id"].is_string()) {
      shortId = doc["snapshot_id"].get<std::string>();
    }
  }
  if (shortId.empty()) {
    return ResticError(InternalError, "restic backup printed no summary", r.out);
  }
  if (isObjectId(shortId)) return shortId;
  // Some versions report only the short id; the listing has the full one.
  auto snapshots = snapshotsJson(repo);
  if (!snapshots.ok) return snapshots.error;
  std::vector<std::string> matches;
  for (const auto& s : snapshots.value) {
    std::string id = s.value("id", "");
    // rfind with start position 0 is a prefix test: it can match at the beginning of the id and
    // nowhere else.
    if (id.rfind(shortId, 0) == 0) matches.push_back(id);
  }
  // No match or several would make the choice a guess, so both are errors.
  if (matches.size() != 1) {
    return ResticError(InternalError, "restic backup: snapshot id not unique", shortId);
  }
  return matches.front();
}

std::unique_ptr<ResticProcess> ResticPeer::startStdinBackup(const fs::path& repo,
                                                            const std::string& fileName) const {
  return start(repo, {"backup", "--json", "--stdin", "--stdin-filename", fileName});
}

ResticResult<nlohmann::json> ResticPeer::snapshotsJson(const fs::path& repo) const {
  ResticRun r = run(repo, {"snapshots", "--json"});
  if (!r.ok()) return peerFailure("snapshots", r);
  nlohmann::json doc = nlohmann::json::parse(r.out, nullptr, false);
  // Parse errors end up here too, because a discarded value is not an array.
  if (!doc.is_array()) return ResticError(CorruptData, "restic snapshots printed no JSON array", r.out);
  return doc;
}

ResticResult<std::vector<nlohmann::json>> ResticPeer::lsJson(const fs::path& repo,
                                                             const std::string& snapshot) const {
  ResticRun r = run(repo, {"ls", "--json", snapshot});
  if (!r.ok()) return peerFailure("ls", r);
  std::vector<nlohmann::json> nodes;
  for (const std::string& line : nonEmptyLines(r.out)) {
    nlohmann::json doc = nlohmann::json::parse(line, nullptr, false);
    // Stricter than backup(): one unreadable line fails the call, since skipping it would silently
    // drop a node from the listing.
    if (doc.is_discarded()) return ResticError(CorruptData, "restic ls printed a non-JSON line", line);
    // Objects of other kinds, such as the one describing the snapshot itself, are left out.
    if (doc.is_object() && doc.value("struct_type", "") == "node") nodes.push_back(std::move(doc));
  }
  return nodes;
}

ResticResult<Bytes> ResticPeer::dump(const fs::path& repo, const std::string& snapshot,
                                     const std::string& path) const {
  ResticRun r = run(repo, {"dump", snapshot, path});
  if (!r.ok()) return peerFailure("dump", r);
  // The output was collected by length, so zero bytes and line ends arrive unchanged.
  return Bytes(r.out.begin(), r.out.end());
}

VoidResult ResticPeer::restore(const fs::path& repo, const std::string& snapshot,
                               const fs::path& target,
                               const std::vector<std::string>& extraArgs) const {
  std::vector<std::string> args = {"restore", snapshot, "--target", target.string()};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  ResticRun r = run(repo, args);
  if (!r.ok()) return peerFailure("restore", r);
  return VoidResult::success();
}

// Returns the raw run instead of a result, so a test can also expect a check to fail and look at
// its output.
ResticRun ResticPeer::check(const fs::path& repo, bool readData) const {
  std::vector<std::string> args = {"check"};
  if (readData) args.push_back("--read-data");
  return run(repo, args);
}

ResticResult<std::string> ResticPeer::cat(const fs::path& repo,
                                          const std::vector<std::string>& args) const {
  std::vector<std::string> all = {"cat"};
  all.insert(all.end(), args.begin(), args.end());
  ResticRun r = run(repo, all);
  if (!r.ok()) return peerFailure("cat", r);
  return r.out;
}

ResticResult<nlohmann::json> ResticPeer::catJson(const fs::path& repo,
                                                 const std::vector<std::string>& args) const {
  auto text = cat(repo, args);
  if (!text.ok) return text.error;
  nlohmann::json doc = nlohmann::json::parse(text.value, nullptr, false);
  // Any JSON value passes, not just an object, so the caller has to check the shape it needs.
  if (doc.is_discarded()) return ResticError(CorruptData, "restic cat printed no JSON", text.value);
  return doc;
}

ResticResult<std::vector<std::string>> ResticPeer::list(const fs::path& repo,
                                                        const std::string& type) const {
  ResticRun r = run(repo, {"list", type});
  if (!r.ok()) return peerFailure("list", r);
  return nonEmptyLines(r.out);
}

// --- the standard fixture tree --------------------------------------------------------------

Bytes deterministicBytes(size_t size, uint64_t seed) {
  // splitmix64: fixed arithmetic, so the bytes do not depend on the standard library.
  Bytes out(size);
  uint64_t state = seed;
  // Each round yields 8 bytes, lowest first, whatever the machine's byte order. For size 10 the
  // second round starts at i = 8 and writes 2 bytes; the inner bound drops the other 6.
  for (size_t i = 0; i < size; i += 8) {
    state += 0x9e3779b97f4a7c15ULL;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    for (size_t b = 0; b < 8 && i + b < size; ++b) out[i + b] = static_cast<uint8_t>(z >> (8 * b));
  }
  return out;
}

// Returns copies, so the list stays valid after the tree is gone.
std::vector<FixtureEntry> FixtureTree::ofKind(FixtureEntry::Kind kind) const {
  std::vector<FixtureEntry> picked;
  for (const FixtureEntry& e : entries) {
    if (e.kind == kind) picked.push_back(e);
  }
  return picked;
}

FixtureTree writeStandardFixture(const fs::path& root, const FixtureOptions& options) {
  FixtureTree tree;
  tree.root = root;
  fs::create_directories(root);
  // The helpers write to disk and record the entry in the same step, so entries follow creation
  // order. Create a folder before anything inside it: file() makes no parents, and the list
  // promises parents first.
  auto folder = [&](const std::string& rel) {
    fs::create_directories(root / rel);
    tree.entries.push_back({rel, FixtureEntry::Kind::Folder, 0, ""});
  };
  auto file = [&](const std::string& rel, const Bytes& content) {
    writeBytes(root / rel, content);
    tree.entries.push_back({rel, FixtureEntry::Kind::File, content.size(), ""});
  };
  auto text = [&](const std::string& rel, const std::string& content) {
    file(rel, Bytes(content.begin(), content.end()));
  };
  auto symlink = [&](const std::string& rel, const std::string& target) {
    // Throws when the name already exists, so the fixture cannot be written twice into the same
    // root. The target is stored as given, and a relative one is resolved from the link's own
    // folder.
    fs::create_symlink(target, root / rel);
    tree.entries.push_back({rel, FixtureEntry::Kind::Symlink, 0, target});
  };

  text("small.txt", "a small text file\n");
  // Larger than restic's largest chunk (8 MiB), so it always splits into several data blobs.
  file("big.bin", deterministicBytes(8 * 1024 * 1024 + 123457, options.seed));
  // The seed is one higher than for big.bin. With the same seed this file would begin with all
  // 8512065 bytes of big.bin, and restic would store the shared chunks once.
  if (options.includeHugeFile) {
    // Larger than one pack at restic's default pack size: its blobs span several packs.
    file("huge.bin", deterministicBytes(30 * 1024 * 1024 + 654321, options.seed + 1));
  }
  file("empty.txt", {});
  symlink("link to small", "small.txt");
  text("name with spaces.txt", "spaces\n");
  text("it's \"quoted\".txt", "quotes\n");
  text("back\\slash.txt", "a backslash is an ordinary name character here\n");
  // The literal is split because a hex escape takes in all hex digits that follow: without the
  // break, \x9F and the letter e would be read as one number too large for a char. The same goes
  // for the c and d in the nested folder's name.
  text("Gr\xC3\xB6\xC3\x9F" "e caf\xC3\xA9 \xC3\x85\xC3\x84\xC3\x96.txt", "latin\n");
  text("\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82.txt", "cyrillic\n");
  text("\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.txt", "cjk\n");
  folder("nested");
  folder("nested/level two");
  folder("nested/level two/deepest");
  text("nested/level two/deepest/leaf.txt", "deep inside\n");
  folder("nested/\xC3\x9Cn\xC3\xAF" "c\xC3\xB6" "d\xC3\xA9");
  text("nested/\xC3\x9Cn\xC3\xAF" "c\xC3\xB6" "d\xC3\xA9/inner.txt",
       std::string(3000, 'x') + "\n");
  return tree;
}

}  // namespace brimlow::test
