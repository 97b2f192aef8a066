// The application object on GIO.
#pragma once

#include <gio/gio.h>

#include <memory>
#include <string>
#include <vector>

#include "desktop.h"
#include "launcher/platform.h"
#include "main_queue.h"

namespace quillmere::linux_backend {

// A GtkApplication on a desktop, else a GApplication (unique in normal mode either way), its
// actions and menu, the terminate path and the standard streams. Without a display the alert
// is a line on standard error. Every call it makes into the delegate passes `queue`'s gate.
class GioApplication : public Application {
 public:
  // `desktop` is none when no display could be opened; icons come from `iconDirectory`.
  // `service`: started by the session bus (see startedByTheBus).
  GioApplication(GlibMainQueue& queue, bool selfTest, bool service,
                 std::unique_ptr<Desktop> desktop, std::string iconDirectory);
  GioApplication(const GioApplication&) = delete;
  GioApplication& operator=(const GioApplication&) = delete;
  ~GioApplication() override;

  // True when the arguments say that the session bus started the launcher (its service file),
  // for a desktop's activation or one of the desktop entry's actions.
  static bool startedByTheBus(const std::vector<std::string>& arguments);
  // Runs the event loop; returns the exit status: 0 after an orderly end, 1 when a running
  // instance could neither be reached nor replaced.
  int run();
  // Ends the process after run() with `status`: flushed, without the libraries' finalisers.
  [[noreturn]] void end(int status);

  void setDelegate(std::weak_ptr<ApplicationDelegate> delegate) override {
    delegate_ = std::move(delegate);
  }
  void installMenu() override;
  bool hasDisplay() override { return desktop_ != nullptr; }
  bool openURL(const std::string& url, std::function<void(bool)> ended) override;
  void showNotice(const std::string& text) override;
  void showAddress(const std::string& messageText, const std::string& informativeText,
                   const std::string& address) override;
  void runModalAlert(const std::string& messageText, const std::string& informativeText) override;
  void terminate() override;
  void exitNow(int status) override;
  void writeStandardOutput(std::string_view text) override;
  void writeStandardError(std::string_view text) override;

 private:
  static void onActivate(GApplication* app, gpointer self);
  static void onOpenAction(GSimpleAction*, GVariant*, gpointer self);
  static void onQuitAction(GSimpleAction*, GVariant*, gpointer self);
  static gboolean onSignal(gpointer self);
  struct BrowserRun;
  static void onBrowserEnded(GPid pid, gint status, gpointer run);
  // Finishes launching unless that has been done; true when it was done now.
  bool launchOnce(ApplicationDelegate& delegate);
  // Runs `answer` with the delegate, through the queue's gate, while the delegate lives.
  void ask(const std::function<void(ApplicationDelegate&)>& answer);

  GlibMainQueue& queue_;
  std::unique_ptr<Desktop> desktop_;
  std::string iconDirectory_;
  GApplication* app_;
  GMenu* menu_ = nullptr;
  std::weak_ptr<ApplicationDelegate> delegate_;
  bool launched_ = false;
};

}  // namespace quillmere::linux_backend
