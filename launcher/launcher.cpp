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
  if (services_.files.writePrivateFile(page, redirectPage(*address_)) != FileResult::Done) {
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
  services_.files.removeFile(joinPath(dataDirectory_, texts::kRedirectPage));
  redirectWritten_ = false;
}

void Launcher::applicationDidFinishLaunching() {
  checking_ = selfTestRequested(services_.environment.arguments());

  const std::optional<std::string> python =
      pythonPath(services_.files, services_.probes, services_.environment.systemPythonCandidates());
  if (!python) {
    fail(texts::kInstallPython);
    return;
  }
  services_.application.installMenu();
  startServer(*python);
}

void Launcher::startServer(const std::string& python) {
  Environment& env = services_.environment;
  const std::string serverDirectory = joinPath(env.resourceDirectory(), texts::kServerDirectory);
  dataDirectory_ = joinPath(env.homeDirectory(), texts::kDataDirectory);
  if (checking_) dataDirectory_ = joinPath(env.temporaryDirectory(), env.uuidString());
  const std::string& dataDirectory = dataDirectory_;
  services_.files.createDirectories(dataDirectory);
  // One launch per data directory: a second one that cannot reach the first (no session bus)
  // must not empty the running server's log or start a second server on the same data. A
  // self-test's directory is its own.
  if (!checking_) {
    const std::string lockPath = joinPath(dataDirectory, texts::kLockFile);
    switch (services_.files.lockFile(lockPath)) {
      case LockResult::Taken:
        break;
      case LockResult::InUse:
        fail(texts::kAlreadyRunning);
        return;
      case LockResult::NotRegular:
        fail(lockPath + texts::kNotRegularAfter);
        return;
    }
  }
  // A link planted at the log would have the server's output overwrite what it points at.
  // A log that cannot be written for another reason leaves the server's standard error with
  // the launcher's own.
  const std::string logPath = joinPath(dataDirectory, texts::kLaunchLog);
  if (services_.files.writePrivateFile(logPath, "") == FileResult::NotRegular) {
    fail(logPath + texts::kNotRegularAfter);
    return;
  }

  server_ = services_.processes.makeServer();
  ServerSpec spec;
  spec.executable = python;
  spec.workingDirectory = serverDirectory;
  spec.arguments = {"-B",         "-u",         joinPath(serverDirectory, texts::kServerScript),
                    "--no-open",  "--port",     "0",
                    "--data-dir", dataDirectory};
  spec.standardErrorPath = logPath;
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
  fail(texts::kServerStoppedBefore + logPath + texts::kServerStoppedAfter);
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
