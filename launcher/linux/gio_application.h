// The application object on GIO.
#pragma once

#include <gio/gio.h>

#include <memory>
#include <string>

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
  GioApplication(GlibMainQueue& queue, bool selfTest, std::unique_ptr<Desktop> desktop,
                 std::string iconDirectory);
  GioApplication(const GioApplication&) = delete;
  GioApplication& operator=(const GioApplication&) = delete;
  ~GioApplication() override;

  // Runs the event loop; returns the exit status of an orderly end.
  int run();
  // Ends the process after run() with `status`: flushed, without the libraries' finalisers.
  [[noreturn]] void end(int status);

  void setDelegate(std::weak_ptr<ApplicationDelegate> delegate) override {
    delegate_ = std::move(delegate);
  }
  void installMenu() override;
  void openURL(const std::string& url) override;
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
