/*
 * Runs the launcher on one GLib main loop: the server process, its timers, posted work, signals,
 * activations and menu commands all call back there, while each HTTP request gets a detached
 * thread of its own. The process-wide flag `ended` ties the parts together: the callbacks test it
 * before they call out. GioApplication::terminate sets it once the delegate agrees, then stops the
 * loop that run() is in. The callbacks carry raw `this` pointers, so the timer and server objects
 * remove their sources when they are destroyed.
 */
#include "glib_backend.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "child_wait.h"
#include "launcher/texts.h"

namespace quillmere::linux_backend {

namespace {

constexpr int kQuitLimitMs = 5000;
constexpr long kHttpTimeoutSeconds = 60;
constexpr std::size_t kReadSize = 64 * 1024;
constexpr char kApplicationId[] = "local.quillmere.Quillmere";

// Goes from false to true once, in GioApplication::terminate, and is not reset. It is atomic, so
// applicationEnded may be called from another thread.
std::atomic<bool> ended{false};

// Carries a std::function through GLib's untyped data pointer. post allocates it and freeWork
// deletes it, whether or not runWork ran the function.
struct Work {
  std::function<void()> run;
};

gboolean runWork(gpointer data) {
  auto* work = static_cast<Work*>(data);
  if (!ended.load()) work->run();
  return G_SOURCE_REMOVE;
}

void freeWork(gpointer data) {
  delete static_cast<Work*>(data);
}

// A one-shot timer that is cancelled by destroying it. The source holds a raw pointer to the
// object, so the destructor must remove a source that has not fired yet.
class GlibTimer : public Timer {
 public:
  explicit GlibTimer(std::function<void()> handler) : handler_(std::move(handler)) {}
  ~GlibTimer() override {
    if (source_ != 0) g_source_remove(source_);
  }
  // Call it once, with a delay that is not negative: a second call would overwrite the id of the
  // first source, which could then no longer be cancelled.
  void start(std::chrono::milliseconds delay) {
    source_ = g_timeout_add(static_cast<guint>(delay.count()), &GlibTimer::fire, this);
  }

 private:
  static gboolean fire(gpointer data) {
    auto* self = static_cast<GlibTimer*>(data);
    // Cleared before the handler runs: returning G_SOURCE_REMOVE already drops the source, so the
    // destructor must not remove the same id again.
    self->source_ = 0;
    if (!ended.load()) self->handler_();
    return G_SOURCE_REMOVE;
  }
  std::function<void()> handler_;
  guint source_ = 0;
};

class GlibServerProcess : public ServerProcess {
 public:
  ~GlibServerProcess() override {
    stopReading();
    if (exitSource_ != 0) g_source_remove(exitSource_);
  }

  // Returns nothing on success, or the message to show. The argument pointers borrow the strings
  // in `spec`, which is enough because they are needed only until the spawn returns.
  std::optional<std::string> launch(const ServerSpec& spec, ServerHandlers handlers) override {
    handlers_ = std::move(handlers);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(spec.executable.c_str()));
    for (const std::string& a : spec.arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    // Standard error goes to the log when it can be opened, else to the launcher's own.
    const int logFd = open(spec.standardErrorPath.c_str(), O_WRONLY | O_CLOEXEC);
    int stdoutFd = -1;
    GPid pid = 0;
    GError* error = nullptr;
    // Taken before the fork, so that childSetup can compare it with the parent it finds.
    parent_ = getpid();
    // G_SPAWN_DO_NOT_REAP_CHILD leaves the reaping to this class and also makes the server a
    // direct child. Without it GLib forks through an intermediate process, and the parent check in
    // childSetup would fail.
    const gboolean ok = g_spawn_async_with_pipes_and_fds(
        spec.workingDirectory.c_str(), argv.data(), nullptr,
        static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_CHILD_INHERITS_STDIN),
        &GlibServerProcess::childSetup, this, -1, -1, logFd >= 0 ? logFd : STDERR_FILENO, nullptr,
        nullptr, 0, &pid, nullptr, &stdoutFd, nullptr, &error);
    // The child has its own copy of the descriptor by now.
    if (logFd >= 0) close(logFd);
    if (!ok) {
      std::string message = error ? error->message : "The server could not be started.";
      g_clear_error(&error);
      return message;
    }
    child_ = std::make_unique<Child>(pid);
    running_ = true;
    stdout_ = stdoutFd;
    readSource_ = g_unix_fd_add(stdout_, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                &GlibServerProcess::onReadable, this);
    // A pidfd turns readable when the process ends. Without one GLib's child watch reports the
    // exit, and it reaps the child itself.
    if (child_->pidfd() >= 0) {
      exitSource_ = g_unix_fd_add(child_->pidfd(), G_IO_IN, &GlibServerProcess::onPidfd, this);
    } else {
      exitSource_ = g_child_watch_add(pid, &GlibServerProcess::onChildWatch, this);
    }
    return std::nullopt;
  }

  bool isRunning() override { return running_; }

  void terminate() override {
    if (running_) child_->signal(SIGTERM);
  }

  // The exit source goes first, so an exit seen here is not also reported through the `exited`
  // handler. Afterwards running_ is false, and a further call returns at once.
  void waitUntilExit() override {
    if (!running_) return;
    if (exitSource_ != 0) g_source_remove(exitSource_);
    exitSource_ = 0;
    child_->waitBounded(kQuitLimitMs);
    running_ = false;
  }

 private:
  // Runs in the child between fork and exec, where only async-signal-safe calls are allowed: no
  // allocation, no locks, no logging. The kernel sends the death signal when the thread that
  // forked ends, so launch belongs on a thread that lasts as long as the launcher. A parent that
  // died before prctl sends nothing, which is why the parent is checked afterwards.
  static void childSetup(gpointer data) {
    auto* self = static_cast<GlibServerProcess*>(data);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != self->parent_) raise(SIGTERM);  // the launcher is already gone
  }

  // Takes at most 64 KiB per call; if more is waiting, the loop calls again. End of file and
  // lasting read errors both end the stream, which the handler learns from one empty view. The
  // view points into the stack buffer and is valid only during the call.
  static gboolean onReadable(gint fd, GIOCondition, gpointer data) {
    auto* self = static_cast<GlibServerProcess*>(data);
    char buffer[kReadSize];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return G_SOURCE_CONTINUE;
    if (n <= 0) {
      // Zeroed first, so that stopReading closes the pipe but leaves the source to the
      // G_SOURCE_REMOVE below.
      self->readSource_ = 0;
      self->stopReading();
      if (!ended.load() && self->handlers_.output) self->handlers_.output({});
      return G_SOURCE_REMOVE;
    }
    if (!ended.load() && self->handlers_.output) {
      self->handlers_.output(std::string_view(buffer, static_cast<std::size_t>(n)));
    }
    return G_SOURCE_CONTINUE;
  }

  static gboolean onPidfd(gint, GIOCondition, gpointer data) {
    auto* self = static_cast<GlibServerProcess*>(data);
    self->child_->tryReap();
    self->exitSource_ = 0;
    self->exited();
    return G_SOURCE_REMOVE;
  }

  static void onChildWatch(GPid, gint, gpointer data) {
    auto* self = static_cast<GlibServerProcess*>(data);
    self->exitSource_ = 0;
    self->exited();
  }

  // The pipe and the exit are separate sources, so the last output may arrive before or after this
  // report.
  void exited() {
    running_ = false;
    if (!ended.load() && handlers_.exited) handlers_.exited();
  }

  void stopReading() {
    if (readSource_ != 0) g_source_remove(readSource_);
    readSource_ = 0;
    if (stdout_ >= 0) close(stdout_);
    stdout_ = -1;
  }

  ServerHandlers handlers_;
  std::unique_ptr<Child> child_;
  pid_t parent_ = 0;
  bool running_ = false;
  int stdout_ = -1;
  guint readSource_ = 0;
  guint exitSource_ = 0;
};

// A section of `menu` holding the one item `label`, with its action and accelerator.
void appendSection(GMenu* menu, const char* label, const char* action, const char* accel) {
  GMenu* section = g_menu_new();
  GMenuItem* item = g_menu_item_new(label, action);
  g_menu_item_set_attribute(item, "accel", "s", accel);
  g_menu_append_item(section, item);
  g_menu_append_section(menu, nullptr, G_MENU_MODEL(section));
  g_object_unref(item);
  g_object_unref(section);
}

// curl calls this once per piece of the body, which is not null-terminated. Returning any other
// number than size * count makes curl abort the transfer: for 1 and 4096 it must be 4096.
std::size_t collectBody(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

}  // namespace

bool applicationEnded() {
  return ended.load();
}

// On the thread that is running the main loop, GLib calls the work directly, before post returns.
// From another thread it is queued for the loop.
void GlibMainQueue::post(std::function<void()> work) {
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, &runWork, new Work{std::move(work)},
                             &freeWork);
}

std::unique_ptr<Timer> GlibMainQueue::startTimer(std::chrono::milliseconds delay,
                                                 std::function<void()> handler) {
  auto timer = std::make_unique<GlibTimer>(std::move(handler));
  timer->start(delay);
  return timer;
}

std::unique_ptr<ServerProcess> GlibProcessFactory::makeServer() {
  return std::make_unique<GlibServerProcess>();
}

// Initialises curl before the first request can start a thread.
CurlHttpClient::CurlHttpClient() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
}

// Calls `completion` once on either path, on the worker thread: whatever belongs to the main loop
// has to be posted there. The thread uses copies and not the client object.
void CurlHttpClient::get(const std::string& url, std::function<void(HttpResult)> completion) {
  std::thread([url, completion = std::move(completion)] {
    HttpResult result;
    CURL* curl = curl_easy_init();
    if (!curl) {
      result.failed = true;
      completion(std::move(result));
      return;
    }
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, kHttpTimeoutSeconds);
    // Keeps curl from using signals for its timeouts, which does not work with several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // The server is on the loopback interface: no proxy stands between.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collectBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
    const CURLcode code = curl_easy_perform(curl);
    // Only a transfer that broke down counts as failed. A 404 answer leaves `failed` false and
    // `status` 404; with no answer at all, `status` is 0.
    result.failed = code != CURLE_OK;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
    curl_easy_cleanup(curl);
    completion(std::move(result));
  }).detach();
}

GioApplication::GioApplication(bool selfTest, std::unique_ptr<Desktop> desktop,
                               std::string iconDirectory)
    : desktop_(std::move(desktop)), iconDirectory_(std::move(iconDirectory)) {
  // A self-test never hands itself over to a running launcher.
  const GApplicationFlags flags = selfTest ? G_APPLICATION_NON_UNIQUE : G_APPLICATION_DEFAULT_FLAGS;
  app_ = desktop_ ? desktop_->makeApplication(kApplicationId, flags)
                  : g_application_new(kApplicationId, flags);
  g_signal_connect(app_, "activate", G_CALLBACK(&GioApplication::onActivate), this);
  // Only the primary instance starts up; it runs until quit. A second launch only activates
  // the primary and ends.
  g_signal_connect(app_, "startup",
                   G_CALLBACK(+[](GApplication* app, gpointer) { g_application_hold(app); }),
                   nullptr);
  for (int signo : {SIGTERM, SIGINT, SIGHUP}) {
    // GLib delivers these from the main loop, not inside a signal handler, so terminate may call
    // ordinary code.
    g_unix_signal_add(signo, &GioApplication::onSignal, this);
  }
}

GioApplication::~GioApplication() {
  if (menu_) g_object_unref(menu_);
  g_object_unref(app_);
}

int GioApplication::run() {
  // The launcher reads its own arguments; GApplication sees none, so it rejects none.
  return g_application_run(app_, 0, nullptr);
}

void GioApplication::onActivate(GApplication*, gpointer data) {
  auto* self = static_cast<GioApplication*>(data);
  if (ended.load()) return;
  auto delegate = self->delegate_.lock();
  if (!delegate) return;
  if (!self->launched_) {
    // Set before the call: an activation that arrives from a nested loop inside it counts as a
    // reopen, not as a second launch.
    self->launched_ = true;
    delegate->applicationDidFinishLaunching();
  } else if (!(self->desktop_ && self->desktop_->alertShowing())) {
    // A second launch activates the running instance: the reopen path.
    delegate->applicationShouldHandleReopen(false);
  }
}

gboolean GioApplication::onSignal(gpointer data) {
  static_cast<GioApplication*>(data)->terminate();
  // The handler stays, because one signal may only dismiss the alert or meet a delegate that is
  // not ready to end; the next one tries again.
  return G_SOURCE_CONTINUE;
}

void GioApplication::installMenu() {
  GSimpleAction* open = g_simple_action_new("open", nullptr);
  g_signal_connect(open, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
                     auto* self = static_cast<GioApplication*>(data);
                     if (ended.load()) return;
                     if (auto delegate = self->delegate_.lock()) delegate->show();
                   }),
                   this);
  GSimpleAction* quit = g_simple_action_new("quit", nullptr);
  g_signal_connect(quit, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
                     static_cast<GioApplication*>(data)->terminate();
                   }),
                   this);
  // Added as "open" and "quit", the actions are reached from the menu as "app.open" and
  // "app.quit": the prefix names the application's action group.
  g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(open));
  g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(quit));
  g_object_unref(open);
  g_object_unref(quit);

  // Main menu: one item whose submenu is the application menu "Quillmere", two sections with
  // the separator standing between them.
  GMenu* appMenu = g_menu_new();
  appendSection(appMenu, texts::kOpenItem, "app.open", kOpenAccel);
  appendSection(appMenu, texts::kQuitItem, "app.quit", kQuitAccel);
  menu_ = g_menu_new();
  g_menu_append_submenu(menu_, texts::kAppName, G_MENU_MODEL(appMenu));
  g_object_unref(appMenu);

  // A GtkApplication exports its menubar itself; a plain GApplication's is exported here.
  if (desktop_) {
    desktop_->installMenu(app_, G_MENU_MODEL(menu_), iconDirectory_);
    return;
  }
  GDBusConnection* bus = g_application_get_dbus_connection(app_);
  const char* objectPath = g_application_get_dbus_object_path(app_);
  if (bus && objectPath) {
    // The object path follows from the id: "local.quillmere.Quillmere" gives
    // "/local/quillmere/Quillmere/menus/menubar".
    const std::string path = std::string(objectPath) + "/menus/menubar";
    g_dbus_connection_export_menu_model(bus, path.c_str(), G_MENU_MODEL(menu_), nullptr);
  }
}

void GioApplication::openURL(const std::string& url) {
  g_app_info_launch_default_for_uri(url.c_str(), nullptr, nullptr);
}

void GioApplication::runModalAlert(const std::string& messageText,
                                   const std::string& informativeText) {
  if (desktop_) {
    desktop_->runAlert(messageText, informativeText);
    return;
  }
  // No display: the alert is one line on standard error, dismissed at once.
  writeStandardError(messageText + ": " + informativeText + "\n");
}

void GioApplication::terminate() {
  if (ended.load()) return;
  // The alert is dismissed first; the quit that follows it ends the application.
  if (desktop_ && desktop_->alertShowing()) {
    desktop_->dismissAlert();
    return;
  }
  auto delegate = delegate_.lock();
  // With any reply but Now the loop goes on and `ended` stays false, so the delegate's remaining
  // work still runs and terminate can be called again. A delegate that is gone does not hold up
  // the quit.
  if (delegate && delegate->applicationShouldTerminate() != TerminateReply::Now) return;
  // Set before the quit, so that work still queued is dropped.
  ended.store(true);
  std::fflush(stdout);
  g_application_quit(app_);
}

// _exit runs no destructors or exit handlers and flushes no streams, hence the two flushes.
void GioApplication::exitNow(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

// Flushed at once, since output to a pipe or file would otherwise wait in the buffer.
void GioApplication::writeStandardOutput(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void GioApplication::writeStandardError(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace quillmere::linux_backend
