#include "launcher.h"

#include <algorithm>
#include <vector>

#include "common/utf8.h"
#include "policy.h"
#include "python_discovery.h"
#include "redirect_page.h"
#include "texts.h"

namespace quillmere {

bool selfTestRequested(const std::vector<std::string>& arguments) {
  return std::find(arguments.begin(), arguments.end(), texts::kSelfTestFlag) != arguments.end();
}

std::string joinPath(const std::string& base, const std::string& component) {
  std::size_t end = base.size();
  while (end > 1 && base[end - 1] == '/') --end;
  std::size_t start = 0;
  while (start < component.size() && component[start] == '/') ++start;
  std::string joined = base.substr(0, end);
  if (!joined.empty() && joined.back() != '/') joined += '/';
  return joined + component.substr(start);
}

void Launcher::fail(const std::string& message) {
  // Later failures (the start-up timer after a stopped server, say) are dropped.
  if (failed_) return;
  failed_ = true;
  Application& app = services_.application;
  if (checking_) {
    app.writeStandardError(message + "\n");
    if (server_ && server_->isRunning()) server_->terminate();
    app.exitNow(1);
    return;
  }
  app.runModalAlert(texts::kAppName, message);
  app.terminate();
}

void Launcher::show() {
  if (!address_) return;
  Application& app = services_.application;
  if (nextPageStep(app.hasDisplay(), BrowserOutcome::Untried, true) == PageStep::PrintAddress) {
    app.showNotice(texts::kOpenYourselfBefore + *address_ + texts::kOpenYourselfAfter);
    return;
  }
  // The browser is given a page in the private data directory that sends it on, never the
  // address itself: a process's arguments are there for every user to read, and the address
  // holds the key.
  const std::string page = joinPath(dataDirectory_, texts::kRedirectPage);
  if (!writeDataFile(texts::kRedirectPage, redirectPage(*address_))) {
    showAddressWindow();
    return;
  }
  redirectWritten_ = true;
  auto start = std::make_shared<BrowserStart>();
  const std::weak_ptr<BrowserStart> watched = start;
  const std::weak_ptr<Launcher> weak = weak_from_this();
  const bool started = app.openURL(fileURL(page), [weak, watched](bool succeeded) {
    if (auto self = weak.lock()) {
      self->browserLearnt(watched,
                          succeeded ? BrowserOutcome::EndedWell : BrowserOutcome::EndedWithFailure);
    }
  });
  if (!started) {
    // Nothing will read it: the key stays in no file it need not be in.
    if (browserStarts_.empty()) removeRedirectPage();
    showAddressWindow();
    return;
  }
  start->watch = services_.queue.startTimer(policy::kBrowserWatch, [weak, watched] {
    if (auto s = watched.lock()) s->watching = false;
    if (auto self = weak.lock()) self->browserLearnt(watched, BrowserOutcome::Running);
  });
  browserStarts_.push_back(std::move(start));
}

void Launcher::browserLearnt(const std::weak_ptr<BrowserStart>& watched, BrowserOutcome outcome) {
  const std::shared_ptr<BrowserStart> start = watched.lock();
  const auto it = std::find(browserStarts_.begin(), browserStarts_.end(), start);
  // Settled already (or quit since).
  if (quitting_ || !start || it == browserStarts_.end()) return;
  const PageStep step = nextPageStep(services_.application.hasDisplay(), outcome, start->watching);
  if (step == PageStep::Watch) return;
  browserStarts_.erase(it);
  if (step != PageStep::ShowAddressWindow) return;
  if (browserStarts_.empty()) removeRedirectPage();
  showAddressWindow();
}

void Launcher::showAddressWindow() {
  services_.application.showAddress(texts::kNoBrowserMessage, texts::kNoBrowserInformative,
                                    *address_);
}

void Launcher::removeRedirectPage() {
  if (!redirectWritten_) return;
  directory_->removeFile(texts::kRedirectPage);
  redirectWritten_ = false;
}

void Launcher::applicationDidFinishLaunching() {
  checking_ = selfTestRequested(services_.environment.arguments());

  std::vector<std::string> probeNotes;
  const std::optional<std::string> python =
      pythonPath(services_.files, services_.probes, services_.environment.systemPythonCandidates(),
                 &probeNotes);
  if (!python) {
    // No launch log will say why the interpreters there failed: the launcher's own standard
    // error does (on a desktop, the session's log). A self-test's failure stays one line.
    if (!checking_) {
      for (const std::string& note : probeNotes) {
        services_.application.writeStandardError(std::string(texts::kAppName) + ": " + note + "\n");
      }
    }
    fail(texts::kInstallPython);
    return;
  }
  for (const std::string& note : probeNotes) probeNotes_ += note + "\n";
  services_.application.installMenu();
  startServer(*python);
}

void Launcher::startServer(const std::string& python) {
  Environment& env = services_.environment;
  const std::string serverDirectory = joinPath(env.resourceDirectory(), texts::kServerDirectory);
  dataDirectory_ = joinPath(env.homeDirectory(), texts::kDataDirectory);
  if (checking_) dataDirectory_ = joinPath(env.temporaryDirectory(), env.uuidString());
  const std::string& dataDirectory = dataDirectory_;
  if (!openDataDirectory()) return;
  // One launch per data directory: a second one that cannot reach the first (no session bus)
  // must not empty the running server's log or start a second server on the same data. A
  // self-test's directory is its own.
  if (!checking_) {
    CheckedFile lock = openDataFile(texts::kLockFile);
    if (refuses(lock.verdict)) {
      fail(refusalText(lock.verdict, joinPath(dataDirectory, texts::kLockFile)));
      return;
    }
    // A lock that cannot be had for another reason is not reported.
    if (lock.file) {
      switch (lock.file->lock()) {
        case LockResult::Taken:
          lock_ = std::move(lock.file);
          break;
        case LockResult::InUse:
          fail(texts::kAlreadyRunning);
          return;
        case LockResult::Failed:
          break;
      }
    }
  }
  // A page that a killed launcher left holds a key that no server answers to. Only a name is
  // removed: whatever file it named elsewhere is left as it is.
  directory_->removeFile(texts::kRedirectPage);
  // A link planted at the log would have the server's output overwrite what it points at,
  // another user's log or a second name of it would give them the server's output. A log
  // that cannot be written for another reason leaves the server's standard error with the
  // launcher's own.
  const std::string logPath = joinPath(dataDirectory, texts::kLaunchLog);
  CheckedFile log = openDataFile(texts::kLaunchLog);
  if (refuses(log.verdict)) {
    fail(refusalText(log.verdict, logPath));
    return;
  }
  // The log starts with what the launcher found wrong on the way to the server.
  logWritten_ = log.file && log.file->replace(probeNotes_);

  server_ = services_.processes.makeServer();
  ServerSpec spec;
  spec.executable = python;
  spec.workingDirectory = serverDirectory;
  spec.arguments = {"-B",         "-u",         joinPath(serverDirectory, texts::kServerScript),
                    "--no-open",  "--port",     "0",
                    "--data-dir", dataDirectory};
  spec.standardError = logWritten_ ? log.file.get() : nullptr;
  spec.pipeSize = policy::kServerPipeSize;
  spec.readSize = policy::kServerReadSize;
  received_ = AnnouncementFinder();

  const std::weak_ptr<Launcher> weak = weak_from_this();
  MainQueue* queue = &services_.queue;
  ServerHandlers handlers;
  // The reading part decodes and hands the text to the main part; end of file stops it.
  auto decoder = std::make_shared<Utf8ChunkDecoder>();
  handlers.output = [weak, queue, decoder](std::string_view chunk) {
    if (chunk.empty()) return;
    queue->post([weak, text = decoder->decode(chunk)] {
      if (auto self = weak.lock()) self->serverOutput(text);
    });
  };
  handlers.exited = [weak, queue, logPath] {
    queue->post([weak, logPath] {
      if (auto self = weak.lock()) self->serverExited(logPath);
    });
  };

  if (std::optional<std::string> error = server_->launch(spec, std::move(handlers))) {
    fail(*error);
    return;
  }
  timeout_ = queue->startTimer(policy::kStartupLimit, [weak] {
    auto self = weak.lock();
    if (self && !self->address_) {
      self->fail(texts::kServerSilentBefore + std::to_string(policy::kStartupLimit.count()) +
                 texts::kServerSilentAfter);
    }
  });
  // Only a self-test makes a request; its client gets ready while the server starts.
  if (checking_) services_.http.prepare();
}

bool Launcher::openDataDirectory() {
  OpenedDirectory opened = services_.files.openDirectory(dataDirectory_);
  if (std::optional<std::string> problem = directoryProblem(dataDirectory_, opened)) {
    fail(*problem);
    return false;
  }
  directory_ = std::move(opened.directory);
  directory_->makePrivate();
  return true;
}

Launcher::CheckedFile Launcher::openDataFile(const std::string& name) {
  OpenedFile opened = directory_->openFile(name);
  const FileVerdict verdict = judgeFile(opened.file != nullptr, opened.facts);
  if (verdict != FileVerdict::Use) opened.file.reset();
  return {std::move(opened.file), verdict};
}

bool Launcher::writeDataFile(const std::string& name, const std::string& contents) {
  if (!directory_) return false;
  CheckedFile checked = openDataFile(name);
  return checked.file && checked.file->replace(contents);
}

void Launcher::serverOutput(const std::string& text) {
  if (quitting_ || address_) return;
  std::optional<std::string> match = received_.feed(text);
  if (!match) return;
  address_ = std::move(match);
  if (checking_) {
    verify();
  } else {
    show();
  }
}

void Launcher::serverExited(const std::string& logPath) {
  if (quitting_) return;
  // A log that was not written is not named.
  fail(logWritten_ ? texts::kServerStoppedBefore + logPath + texts::kServerStoppedAfter
                   : std::string(texts::kServerStoppedNoLog));
}

void Launcher::verify() {
  if (!address_) return;
  // The probe's callbacks hold the Launcher strongly and do not consult quitting.
  std::shared_ptr<Launcher> self = shared_from_this();
  MainQueue* queue = &services_.queue;
  // The body is checked as UTF-8 text on the worker; the page itself is not copied.
  services_.http.get(*address_, policy::kPageProbe, [self, queue](HttpResult result) {
    const bool isText = utf8::isValid(result.body);
    queue->post(
        [self, result = std::move(result), isText] { self->probeFinished(result, isText); });
  });
}

void Launcher::probeFinished(const HttpResult& result, bool isText) {
  if (result.failed || result.status != 200 || !isText ||
      result.body.find(texts::kPageMarker) == std::string::npos) {
    fail(texts::kSelfTestFailed);
    return;
  }
  services_.application.writeStandardOutput(texts::kPassLine);
  services_.application.terminate();
}

bool Launcher::applicationShouldHandleReopen(bool /*hasVisibleWindows*/) {
  show();
  return true;
}

TerminateReply Launcher::applicationShouldTerminate() {
  quitting_ = true;
  browserStarts_.clear();
  removeRedirectPage();
  if (server_ && server_->isRunning()) {
    server_->terminate();
    server_->waitUntilExit(policy::kQuitBound);
  }
  return TerminateReply::Now;
}

}  // namespace quillmere
