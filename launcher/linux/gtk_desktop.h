// The launcher's visible form on a desktop: GTK, when a display can be opened.
#pragma once

#include <gio/gio.h>

#include <memory>
#include <string>

namespace quillmere::linux_backend {

class Desktop {
 public:
  // The desktop, or none when no display can be opened.
  static std::unique_ptr<Desktop> open();
  ~Desktop();

  // A GtkApplication.
  GApplication* makeApplication(const char* id, GApplicationFlags flags);
  // The menu bar model and accelerators of the application, and an indicator whose menu
  // holds the same two commands. Icons are looked for in `iconDirectory`.
  void installMenu(GApplication* app, GMenuModel* menubar, const std::string& iconDirectory);
  // A modal message dialog; returns when it has been dismissed.
  void runAlert(const std::string& messageText, const std::string& informativeText);
  bool alertShowing() const { return dialog_ != nullptr; }
  // Dismisses the dialog that is showing, as OK would.
  void dismissAlert();

 private:
  Desktop() = default;
  void* dialog_ = nullptr;     // GtkWidget*
  void* indicator_ = nullptr;  // AppIndicator*
};

}  // namespace quillmere::linux_backend
