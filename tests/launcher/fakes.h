// In-memory fakes of the launcher's platform, recording every call made on them.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "launcher/launcher.h"
#include "launcher/platform.h"

namespace quillmere::testing {

// Answers with fixed paths. A test changes the arguments before it starts the launcher, usually by
// appending a flag.
class FakeEnvironment : public Environment {
 public:
  std::vector<std::string> args = {"/bundle/Contents/MacOS/Quillmere"};
  std::deque<std::string> uuids = {"3F2A9C10-7B4E-4D21-9A6C-0E5B8D7F1234",
                                   "0E5B8D7F-7B4E-4D21-9A6C-3F2A9C101234"};
  std::vector<std::string> arguments() override { return args; }
  std::string resourceDirectory() override { return "/bundle/Contents/Resources"; }
  std::string homeDirectory() override { return "/home/ann"; }
  // The trailing slash is deliberate: paths built from it must still come out with one separator,
  // as in /tmp/3F2A9C10-...
  std::string temporaryDirectory() override { return "/tmp/"; }
  // Each call uses up one value, so the deque must not be empty. A test that needs more than two
  // has to add them.
  std::string uuidString() override {
    std::string u = uuids.front();
    uuids.pop_front();
    return u;
  }
  std::vector<std::string> systemPythonCandidates() override { return {"/usr/bin/python3"}; }
};

// Declared early because a data file refers back to the file system that makes it. Methods that
// need the complete type are defined after the class.
class FakeFileSystem;

// A file opened in the fake data directory, by its full path.
class FakeDataFile : public DataFile {
 public:
  // Keeps a reference, so writes and locks are recorded in the shared file system, which must
  // outlive this object.
  FakeDataFile(FakeFileSystem& files, std::string path) : files_(files), path_(std::move(path)) {}
  bool replace(const std::string& contents) override;
  LockResult lock() override;
  // No descriptor stands behind the fake. FakeServer recognises the file by its type and reads its
  // path instead.
  int handle() const override { return -1; }
  const std::string& path() const { return path_; }

 private:
  FakeFileSystem& files_;
  std::string path_;
};

// Holds both what a test plants and what the launcher did. Directories and files made from it keep
// no records of their own.
class FakeFileSystem : public FileSystem {
 public:
  std::optional<std::vector<std::string>> listing;  // the framework versions directory
  std::set<std::string> executables;
  // Calls, by full path: directories opened, files written (replaced), locked and removed.
  std::vector<std::string> listed, createdDirectories, madePrivate, createdFiles, locked, removed;
  std::map<std::string, std::string> files;  // what is there now, by path
  bool lockHeldElsewhere = false;
  // What is at a path: a directory (which a removal leaves), another user's file, a file with a
  // second name, or one that cannot be opened (no space ...).
  std::set<std::string> notRegular, othersOwn, linked, unwritable;
  // The data directory, as the platform finds it.
  std::string directoryError, directoryUnwritable;
  // By default a directory that is the user's own, with two links.
  FileFacts directoryFacts{FileKind::Directory, true, 2};

  std::optional<std::vector<std::string>> listDirectory(const std::string& path) override {
    listed.push_back(path);
    return listing;
  }
  bool isExecutable(const std::string& path) override { return executables.count(path) > 0; }
  OpenedDirectory openDirectory(const std::string& path) override;

  // The planted sets are tried in order: a path in notRegular gives facts and an error, one in
  // unwritable gives only an error, and anything else opens. Files in othersOwn or linked
  // therefore do open, and the launcher has to refuse them by their facts. Opening records
  // nothing; replace and lock do.
  OpenedFile openFile(const std::string& path) {
    OpenedFile opened;
    if (notRegular.count(path)) {
      opened.facts = {FileKind::Directory, true, 2};
      opened.error = "Is a directory";
      return opened;
    }
    if (unwritable.count(path)) {
      opened.error = "No space left on device";
      return opened;
    }
    opened.facts = {FileKind::Regular, othersOwn.count(path) == 0, linked.count(path) ? 2ul : 1ul};
    opened.file = std::make_unique<FakeDataFile>(*this, path);
    return opened;
  }
  // The attempt is recorded even where a directory stays in place. Otherwise the marks for another
  // owner or a second name go too, since they belonged to the removed name: a file opened there
  // next is new, the user's own and has one link.
  void remove(const std::string& path) {
    removed.push_back(path);
    if (notRegular.count(path)) return;
    files.erase(path);
    othersOwn.erase(path);
    linked.erase(path);
  }
};

// Defined inline because this header is included by more than one test source. The new contents
// take the place of the old, nothing is appended.
inline bool FakeDataFile::replace(const std::string& contents) {
  files_.createdFiles.push_back(path_);
  files_.files[path_] = contents;
  return true;
}

// The attempt is recorded even when the lock is held elsewhere, so an empty list means that no
// lock was asked for.
inline LockResult FakeDataFile::lock() {
  files_.locked.push_back(path_);
  return files_.lockHeldElsewhere ? LockResult::InUse : LockResult::Taken;
}

// Turns names into full paths and passes them on, so the file system's records and planted sets
// all use full paths.
class FakeDataDirectory : public DataDirectory {
 public:
  FakeDataDirectory(FakeFileSystem& files, std::string path)
      : files_(files), path_(std::move(path)) {}
  void makePrivate() override { files_.madePrivate.push_back(path_); }
  OpenedFile openFile(const std::string& name) override {
    return files_.openFile(joinPath(path_, name));
  }
  void removeFile(const std::string& name) override { files_.remove(joinPath(path_, name)); }

 private:
  FakeFileSystem& files_;
  std::string path_;
};

// Recorded before the error check, so createdDirectories holds failed attempts too. An error gives
// no directory, while an unwritable one is still returned with its facts and the reason, leaving
// the verdict to the launcher.
inline OpenedDirectory FakeFileSystem::openDirectory(const std::string& path) {
  createdDirectories.push_back(path);
  OpenedDirectory opened;
  if (!directoryError.empty()) {
    opened.error = directoryError;
    return opened;
  }
  opened.directory = std::make_unique<FakeDataDirectory>(*this, path);
  opened.facts = directoryFacts;
  opened.unwritable = directoryUnwritable;
  return opened;
}

class FakeProbeRunner : public ProbeRunner {
 public:
  // Exit status per program; absent programs cannot be started. An outcome given for a
  // program is its whole outcome instead.
  std::map<std::string, int> statuses;
  std::map<std::string, ProbeOutcome> outcomes;
  // Entry i of each of these four lists belongs to the i-th run.
  std::vector<std::string> started;
  std::vector<std::vector<std::string>> arguments;
  std::vector<std::chrono::milliseconds> bounds;
  std::vector<std::size_t> errorLimits;
  ProbeOutcome run(const std::string& program, const std::vector<std::string>& args,
                   std::chrono::milliseconds bound, std::size_t errorLimit) override {
    started.push_back(program);
    arguments.push_back(args);
    bounds.push_back(bound);
    errorLimits.push_back(errorLimit);
    // An entry here wins over one in statuses for the same program.
    if (auto it = outcomes.find(program); it != outcomes.end()) return it->second;
    ProbeOutcome outcome;
    auto it = statuses.find(program);
    if (it == statuses.end()) {
      outcome.error = "Failed to execute child process (Exec format error)";
      return outcome;
    }
    outcome.end = ProbeOutcome::End::Exited;
    outcome.code = it->second;
    return outcome;
  }
};

// Plays the server process. It keeps the handlers it is given, so a test makes the server speak or
// exit by calling them.
class FakeServer : public ServerProcess {
 public:
  std::optional<std::string> launchError;
  ServerSpec spec;
  ServerHandlers handlers;
  bool launched = false, running = false;
  int terminates = 0, waits = 0;
  std::vector<std::chrono::milliseconds> waitBounds;
  std::string standardErrorPath;  // of the data file given as standard error, if any
  std::optional<std::string> launch(const ServerSpec& s, ServerHandlers h) override {
    spec = s;
    // The path has to be noted now, because the pointer is cleared below. A null pointer or
    // another type leaves standardErrorPath empty.
    if (const auto* file = dynamic_cast<const FakeDataFile*>(s.standardError)) {
      standardErrorPath = file->path();
    }
    spec.standardError = nullptr;  // closed once launched
    handlers = std::move(h);
    // The spec and handlers are already stored here, so they can be inspected after a failed
    // launch too.
    if (launchError) return launchError;
    launched = running = true;
    return std::nullopt;
  }
  bool isRunning() override { return running; }
  // Only counts the request. The server goes on running until waitUntilExit or Rig::exit ends it.
  void terminate() override { ++terminates; }
  // Acts as if the server exited within the bound, without calling the exit handler.
  void waitUntilExit(std::chrono::milliseconds bound) override {
    ++waits;
    waitBounds.push_back(bound);
    running = false;
  }
};

class FakeProcessFactory : public ProcessFactory {
 public:
  // Copied into each server as it is made, so a test sets it before the launcher starts.
  std::optional<std::string> launchError;
  // Does not own the server: the pointer is good only while the launcher keeps it.
  FakeServer* last = nullptr;
  int made = 0;
  std::unique_ptr<ServerProcess> makeServer() override {
    ++made;
    auto server = std::make_unique<FakeServer>();
    server->launchError = launchError;
    last = server.get();
    return server;
  }
};

// Destroying it disarms nothing. The handler stays in FakeQueue::timers, so tests can fire a timer
// that the launcher has already dropped.
class FakeTimer : public Timer {};

// Runs nothing by itself: posted work waits for drain, and timers wait for a test to call their
// handlers.
class FakeQueue : public MainQueue {
 public:
  std::deque<std::function<void()>> work;
  struct Armed {
    std::chrono::milliseconds delay;
    std::function<void()> handler;
  };
  std::vector<Armed> timers;
  void post(std::function<void()> w) override { work.push_back(std::move(w)); }
  std::unique_ptr<Timer> startTimer(std::chrono::milliseconds delay,
                                    std::function<void()> handler) override {
    timers.push_back({delay, std::move(handler)});
    return std::make_unique<FakeTimer>();
  }
  void drain() {
    while (!work.empty()) {
      // Taken out of the queue before it runs, because the work may post more. The loop runs that
      // as well.
      auto w = std::move(work.front());
      work.pop_front();
      w();
    }
  }
};

// Keeps each completion unanswered until a test supplies the result.
class FakeHttp : public HttpClient {
 public:
  explicit FakeHttp(const FakeProcessFactory& processes) : processes_(processes) {}
  std::vector<std::string> urls;
  std::vector<HttpOptions> options;
  std::vector<std::function<void(HttpResult)>> pending;
  // One entry per prepare: whether the server had been launched by then.
  std::vector<bool> prepares;
  void get(const std::string& url, const HttpOptions& o,
           std::function<void(HttpResult)> completion) override {
    urls.push_back(url);
    options.push_back(o);
    pending.push_back(std::move(completion));
  }
  void prepare() override {
    EXPECT_TRUE(urls.empty()) << "prepare after a request";
    // The first check covers a call made before any server exists, when last is null.
    prepares.push_back(processes_.last && processes_.last->launched);
  }

 private:
  const FakeProcessFactory& processes_;
};

class FakeApplication : public Application {
 public:
  std::weak_ptr<ApplicationDelegate> delegate;
  int menus = 0, terminations = 0;
  std::vector<std::string> opened, alerts, notices, addressWindows;
  bool display = true;
  bool browser = true;
  // The `ended` of each browser started, in order.
  std::vector<std::function<void(bool)>> browsers;
  std::string out, err;
  std::optional<int> exitStatus;
  void setDelegate(std::weak_ptr<ApplicationDelegate> d) override { delegate = std::move(d); }
  void installMenu() override { ++menus; }
  bool hasDisplay() override { return display; }
  // `ended` is kept only when a browser starts. After a false return it is never called, though
  // the URL is still recorded as opened.
  bool openURL(const std::string& url, std::function<void(bool)> ended) override {
    EXPECT_TRUE(display) << "a browser started without a display";
    opened.push_back(url);
    if (browser) browsers.push_back(std::move(ended));
    return browser;
  }
  void showNotice(const std::string& text) override { notices.push_back(text); }
  void showAddress(const std::string& message, const std::string& informative,
                   const std::string& address) override {
    EXPECT_TRUE(display) << "a window without a display";
    addressWindows.push_back(message + "|" + informative + "|" + address);
  }
  void runModalAlert(const std::string& title, const std::string& text) override {
    alerts.push_back(title + "|" + text);
  }
  // Asks the delegate first and counts only a quit it agrees to, with status 0. exitNow sets its
  // status without asking.
  void terminate() override {
    auto l = delegate.lock();
    if (l && l->applicationShouldTerminate() == TerminateReply::Now) {
      ++terminations;
      exitStatus = 0;
    }
  }
  void exitNow(int status) override { exitStatus = status; }
  void writeStandardOutput(std::string_view t) override { out += t; }
  void writeStandardError(std::string_view t) override { err += t; }
};

// One launcher on fakes, with an interpreter at /usr/local/bin/python3 unless changed.
struct Rig {
  FakeEnvironment environment;
  FakeFileSystem files;
  FakeProbeRunner probes;
  FakeProcessFactory processes;
  FakeQueue queue;
  // Takes a reference to processes, which must therefore be declared above it.
  FakeHttp http{processes};
  FakeApplication application;
  // Declared last so that it is destroyed first, before the fakes it was given.
  std::shared_ptr<Launcher> launcher;

  // Nothing starts here. A test can still change the fakes before it calls
  // applicationDidFinishLaunching.
  Rig() {
    files.executables = {"/usr/local/bin/python3"};
    probes.statuses = {{"/usr/local/bin/python3", 0}};
    launcher = std::make_shared<Launcher>(
        LauncherServices{environment, files, probes, processes, queue, http, application});
    application.setDelegate(launcher);
  }
  // Valid only once the launcher has made a server.
  FakeServer& server() { return *processes.last; }
  void output(std::string_view chunk) {
    server().handlers.output(chunk);
    queue.drain();
  }
  void exit() {
    // Cleared before the exit is reported, so the launcher finds no running server left to stop.
    server().running = false;
    server().handlers.exited();
    queue.drain();
  }
  void fireTimer() {
    // Fires every timer armed so far, and again on the next call, since none is removed. A handler
    // fired here must not arm a new timer, as growing the vector would invalidate the loop.
    for (auto& t : queue.timers) t.handler();
    queue.drain();
  }
  void completeProbe(HttpResult result) {
    // Gives the same result to every request made so far. The completions stay in the list, so a
    // second call would repeat them.
    for (auto& c : http.pending) c(result);
    queue.drain();
  }
};

}  // namespace quillmere::testing
