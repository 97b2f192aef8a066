#include "gio_application.h"

#include <gio/gdesktopappinfo.h>
#include <glib-unix.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "launcher/linux/identity.h"
#include "launcher/texts.h"

#if defined(__SANITIZE_ADDRESS__)
#define QM_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QM_LEAK_CHECK 1
#endif
#endif
#ifdef QM_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace quillmere::linux_backend {

namespace {

// What the session bus's service file starts the launcher with.
constexpr char kServiceFlag[] = "--gapplication-service";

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

// The default web browser: the handler of https URLs, else of http ones, as desktops and
// xdg-settings mean it. Never the owner of HTML files, which is often an editor.
GAppInfo* defaultBrowser() {
  for (const char* scheme : {"https", "http"}) {
    if (GAppInfo* browser = g_app_info_get_default_for_uri_scheme(scheme)) return browser;
  }
  return nullptr;
}

[[noreturn]] void endProcess(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

}  // namespace

GioApplication::GioApplication(GlibMainQueue& queue, bool selfTest, bool service,
                               std::unique_ptr<Desktop> desktop, std::string iconDirectory)
    : queue_(queue), desktop_(std::move(desktop)), iconDirectory_(std::move(iconDirectory)) {
  // A self-test never hands itself over to a running launcher. Started by the bus, the
  // launcher waits for what it was started for: Activate, or one of the two actions.
  GApplicationFlags flags = G_APPLICATION_DEFAULT_FLAGS;
  if (selfTest) flags = G_APPLICATION_NON_UNIQUE;
  if (service && !selfTest) flags = G_APPLICATION_IS_SERVICE;
  app_ = desktop_ ? desktop_->makeApplication(kApplicationId, flags, iconDirectory_)
                  : g_application_new(kApplicationId, flags);
  g_signal_connect(app_, "activate", G_CALLBACK(&GioApplication::onActivate), this);
  // The actions exist from the start, so the desktop entry's actions reach them however the
  // launcher was started (org.freedesktop.Application.ActivateAction).
  for (const auto& [name, handler] : {std::pair{"open", &GioApplication::onOpenAction},
                                      {"quit", &GioApplication::onQuitAction}}) {
    GSimpleAction* action = g_simple_action_new(name, nullptr);
    g_signal_connect(action, "activate", G_CALLBACK(handler), this);
    g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(action));
    g_object_unref(action);
  }
  // Only the primary instance starts up; it runs until quit. A second launch only activates
  // the primary and ends.
  g_signal_connect(app_, "startup",
                   G_CALLBACK(+[](GApplication* app, gpointer) { g_application_hold(app); }),
                   nullptr);
  for (int signo : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add(signo, &GioApplication::onSignal, this);
  }
  // A lost display is a quit that the system requests. No dialog can be dismissed or drawn
  // any more: the delegate is asked, the server stopped and waited for, and the process ends.
  if (desktop_) {
    desktop_->onDisplayLost([this] {
      queue_.dispatch([this] {
        if (auto delegate = delegate_.lock()) delegate->applicationShouldTerminate();
        queue_.end();
      });
      exitNow(0);
    });
  }
}

GioApplication::~GioApplication() {
  if (menu_) g_object_unref(menu_);
  g_object_unref(app_);
}

bool GioApplication::startedByTheBus(const std::vector<std::string>& arguments) {
  return std::find(arguments.begin(), arguments.end(), kServiceFlag) != arguments.end();
}

int GioApplication::run() {
  // A running instance that is quitting cannot answer (its main thread waits for its server)
  // and the registration fails once it has gone: this launch then takes its place.
  GError* error = nullptr;
  if (!g_application_register(app_, nullptr, &error)) {
    g_clear_error(&error);
    if (!g_application_register(app_, nullptr, &error)) {
      g_clear_error(&error);
      runModalAlert(texts::kAppName, texts::kNotResponding);
      return 1;
    }
  }
  // The launcher reads its own arguments; GApplication sees none, so it rejects none.
  return g_application_run(app_, 0, nullptr);
}

void GioApplication::end(int status) {
  // Every orderly end comes here with the server reaped (or never started) and the answers
  // to D-Bus callers sent: nothing is left to do, so the process ends at once rather than
  // run every library's finaliser (GLib, GTK, the HTTP client's TLS libraries).
#ifdef QM_LEAK_CHECK
  __lsan_do_leak_check();  // which ending at once would skip
#endif
  endProcess(status);
}

void GioApplication::ask(const std::function<void(ApplicationDelegate&)>& answer) {
  queue_.dispatch([&] {
    if (auto delegate = delegate_.lock()) answer(*delegate);
  });
}

bool GioApplication::launchOnce(ApplicationDelegate& delegate) {
  if (launched_) return false;
  launched_ = true;
  delegate.applicationDidFinishLaunching();
  return true;
}

void GioApplication::onActivate(GApplication*, gpointer data) {
  auto* self = static_cast<GioApplication*>(data);
  if (self->desktop_) self->desktop_->startupHandedOver();
  self->ask([self](ApplicationDelegate& delegate) {
    // A second launch activates the running instance: the reopen path. While the alert
    // shows, it is what the launch brings forward.
    if (self->launchOnce(delegate)) return;
    if (self->desktop_ && self->desktop_->alertShowing()) {
      self->desktop_->presentAlert();
      return;
    }
    delegate.applicationShouldHandleReopen(false);
  });
}

void GioApplication::onOpenAction(GSimpleAction*, GVariant*, gpointer data) {
  auto* self = static_cast<GioApplication*>(data);
  if (self->desktop_) self->desktop_->startupHandedOver();
  // "Open Quillmere" on a launcher the bus has only just started is its launch.
  self->ask([self](ApplicationDelegate& delegate) {
    if (!self->launchOnce(delegate)) delegate.show();
  });
}

void GioApplication::onQuitAction(GSimpleAction*, GVariant*, gpointer data) {
  auto* self = static_cast<GioApplication*>(data);
  self->queue_.dispatch([self] { self->terminate(); });
}

gboolean GioApplication::onSignal(gpointer data) {
  onQuitAction(nullptr, nullptr, data);
  return G_SOURCE_CONTINUE;
}

void GioApplication::installMenu() {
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
    desktop_->installMenu(app_, G_MENU_MODEL(menu_));
    return;
  }
  GDBusConnection* bus = g_application_get_dbus_connection(app_);
  const char* objectPath = g_application_get_dbus_object_path(app_);
  if (bus && objectPath) {
    const std::string path = std::string(objectPath) + "/menus/menubar";
    g_dbus_connection_export_menu_model(bus, path.c_str(), G_MENU_MODEL(menu_), nullptr);
  }
}

// A browser started for a URL, until its process ends.
struct GioApplication::BrowserRun {
  BrowserRun(GioApplication* owner, std::function<void(bool)> onEnd, GAppLaunchContext* launch)
      : app(owner), ended(std::move(onEnd)), context(launch) {}
  ~BrowserRun() { g_object_unref(context); }
  BrowserRun(const BrowserRun&) = delete;
  BrowserRun& operator=(const BrowserRun&) = delete;

  GioApplication* app;
  std::function<void(bool)> ended;
  GAppLaunchContext* context;
  std::string startupId;  // its startup sequence, when it has one
  GPid pid = 0;
};

bool GioApplication::openURL(const std::string& url, std::function<void(bool)> ended) {
  // Without a display a browser would die at once, and still count as started.
  if (!desktop_) return false;
  GAppInfo* browser = defaultBrowser();
  if (!browser) return false;
  // The browser gets a startup sequence of its own, which brings its window to the front.
  auto run = std::make_unique<BrowserRun>(this, std::move(ended), desktop_->makeLaunchContext());
  const gulong launched = g_signal_connect(
      run->context, "launched",
      G_CALLBACK(+[](GAppLaunchContext*, GAppInfo*, GVariant* data, gpointer self) {
        const char* id = nullptr;
        if (g_variant_lookup(data, "startup-notification-id", "&s", &id)) {
          static_cast<BrowserRun*>(self)->startupId = id;
        }
      }),
      run.get());
  GList uris = {const_cast<char*>(url.c_str()), nullptr, nullptr};
  bool started;
  if (G_IS_DESKTOP_APP_INFO(browser)) {
    // Its process is kept unreaped to be watched; a browser the session bus starts has none.
    started = g_desktop_app_info_launch_uris_as_manager(
        G_DESKTOP_APP_INFO(browser), &uris, run->context,
        static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr, nullptr,
        +[](GDesktopAppInfo*, GPid pid, gpointer self) {
          auto* each = static_cast<BrowserRun*>(self);
          if (each->pid == 0) {
            each->pid = pid;
          } else {
            g_child_watch_add(
                pid, +[](GPid other, gint, gpointer) { g_spawn_close_pid(other); }, nullptr);
          }
        },
        run.get(), nullptr);
  } else {
    started = g_app_info_launch_uris(browser, &uris, run->context, nullptr);
  }
  g_signal_handler_disconnect(run->context, launched);
  g_object_unref(browser);
  // Watched, and reaped, whenever there is a process; reported only for a start made.
  if (run->pid != 0) {
    const GPid pid = run->pid;
    g_child_watch_add(pid, &GioApplication::onBrowserEnded, run.release());
  }
  // The launcher's own sequence ends here: opening the page is all that it shows.
  desktop_->startupComplete();
  return started;
}

void GioApplication::onBrowserEnded(GPid pid, gint status, gpointer data) {
  std::unique_ptr<BrowserRun> run(static_cast<BrowserRun*>(data));
  g_spawn_close_pid(pid);
  const bool succeeded = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  // A browser that failed shows no window: the desktop's feedback for it ends now.
  if (!succeeded && !run->startupId.empty()) {
    g_app_launch_context_launch_failed(run->context, run->startupId.c_str());
  }
  run->app->queue_.dispatch([&] { run->ended(succeeded); });
}

void GioApplication::showAddress(const std::string& messageText, const std::string& informativeText,
                                 const std::string& address) {
  if (desktop_) desktop_->showAddress(messageText, informativeText, address);
}

void GioApplication::showNotice(const std::string& text) {
  if (!desktop_) writeStandardError(std::string(texts::kAppName) + ": " + text + "\n");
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
  // The alert is dismissed first; the quit that follows it ends the application.
  if (desktop_ && desktop_->alertShowing()) {
    desktop_->dismissAlert();
    return;
  }
  // A quit that a desktop's launch asked for (the entry's "Quit Quillmere") shows nothing.
  if (desktop_) desktop_->startupComplete();
  auto delegate = delegate_.lock();
  if (delegate && delegate->applicationShouldTerminate() != TerminateReply::Now) return;
  queue_.end();
  std::fflush(stdout);
  g_application_quit(app_);
}

void GioApplication::exitNow(int status) {
  endProcess(status);
}

void GioApplication::writeStandardOutput(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void GioApplication::writeStandardError(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace quillmere::linux_backend
