// Ends startup sequences on a Wayland compositor that has the GTK shell protocol (GNOME's):
// its set_startup_id request completes the sequence of an id or activation token, with no
// window of the client's. GDK sends it only where the compositor lacks xdg-activation, whose
// own way needs a window. Binds the protocol on a queue of its own on GDK's connection.
#pragma once

#include <string>

struct wl_display;
struct wl_proxy;

namespace quillmere::linux_backend {

class GtkShellStartup {
 public:
  explicit GtkShellStartup(wl_display* display);
  ~GtkShellStartup();
  GtkShellStartup(const GtkShellStartup&) = delete;
  GtkShellStartup& operator=(const GtkShellStartup&) = delete;

  // Whether the compositor offers the protocol.
  bool available() const { return shell_ != nullptr; }
  // Completes the sequence `id` (sent at once); nothing where the protocol is missing.
  void complete(const std::string& id);

 private:
  wl_display* display_;
  wl_proxy* shell_ = nullptr;
};

}  // namespace quillmere::linux_backend
