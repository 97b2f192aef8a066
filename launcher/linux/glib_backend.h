// The launcher's main loop facilities on GLib: the main queue, the application server
// process, the HTTP client and the application object.
#pragma once

#include <gio/gio.h>

#include <memory>

#include "desktop.h"
#include "launcher/launcher.h"
#include "launcher/platform.h"

namespace quillmere::linux_backend {

// Posts to the default main context. Work posted once the application has ended is dropped.
class GlibMainQueue : public MainQueue {
 public:
  void post(std::function<void()> work) override;
  std::unique_ptr<Timer> startTimer(std::chrono::milliseconds delay,
                                    std::function<void()> handler) override;
};

// Server processes: fork and exec without a shell, a parent-death signal, standard output
// on a pipe watched on the main loop, the exit watched through a pidfd.
class GlibProcessFactory : public ProcessFactory {
 public:
  std::unique_ptr<ServerProcess> makeServer() override;
};

// libcurl on a worker thread per request; redirects followed, 60-second limit.
class CurlHttpClient : public HttpClient {
 public:
  CurlHttpClient();
  void get(const std::string& url, std::function<void(HttpResult)> completion) override;
};

// The application object: a GtkApplication on a desktop, else a GApplication (unique in
// normal mode either way), its actions and menu, the terminate path and the standard
// streams. Without a display the alert is a line on standard error.
class GioApplication : public Application {
 public:
  // `desktop` is none when no display could be opened; icons come from `iconDirectory`.
  GioApplication(bool selfTest, std::unique_ptr<Desktop> desktop, std::string iconDirectory);
  ~GioApplication() override;

  void setDelegate(std::weak_ptr<Launcher> delegate) { delegate_ = std::move(delegate); }
  // Runs the event loop; returns the exit status of an orderly end.
  int run();

  void installMenu() override;
  void openURL(const std::string& url) override;
  void runModalAlert(const std::string& messageText, const std::string& informativeText) override;
  void terminate() override;
  void exitNow(int status) override;
  void writeStandardOutput(std::string_view text) override;
  void writeStandardError(std::string_view text) override;

 private:
  static void onActivate(GApplication* app, gpointer self);
  static gboolean onSignal(gpointer self);

  std::unique_ptr<Desktop> desktop_;
  std::string iconDirectory_;
  GApplication* app_;
  GMenu* menu_ = nullptr;
  std::weak_ptr<Launcher> delegate_;
  bool launched_ = false;
};

// True once the application has agreed to end: nothing more runs on the main loop.
bool applicationEnded();

}  // namespace quillmere::linux_backend
