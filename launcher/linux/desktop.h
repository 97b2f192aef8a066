// The launcher's visible form on a desktop. The GTK implementation lives in a module of the
// bundle (Contents/Frameworks) that is loaded only when a display may be there, so a headless
// launcher never loads GTK.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <string>

namespace quillmere::linux_backend {

class Desktop {
 public:
  virtual ~Desktop() = default;

  // The desktop, or none when no display can be opened. `moduleDirectory` holds the module.
  static std::unique_ptr<Desktop> open(const std::string& moduleDirectory);

  // A GtkApplication; its windows carry the icon found in `iconDirectory`.
  virtual GApplication* makeApplication(const char* id, GApplicationFlags flags,
                                        const std::string& iconDirectory) = 0;
  // The menu bar model and accelerators of the application, and an indicator whose menu
  // holds the same two commands. The indicator exists only while a tray (a StatusNotifier
  // watcher) is on the session bus, and is made when one appears.
  virtual void installMenu(GApplication* app, GMenuModel* menubar) = 0;
  // A modal message dialog of the application; returns when it has been dismissed. Showing
  // it ends the startup sequence.
  virtual void runAlert(const std::string& messageText, const std::string& informativeText) = 0;
  virtual bool alertShowing() const = 0;
  // Brings the dialog that is showing to the front and ends the startup sequence.
  virtual void presentAlert() = 0;
  // Dismisses the dialog that is showing, as OK would.
  virtual void dismissAlert() = 0;
  // A launch context for the program that opens a URI, which gets a startup sequence of its
  // own (X11 startup id, Wayland activation token), or the activation token the tray gave for
  // the user's last action on it, once. The caller owns it.
  virtual GAppLaunchContext* makeLaunchContext() = 0;
  // A window of the application with the two texts and `address` selectable, which stays
  // until closed; when it shows already, its texts are replaced and it is brought to the
  // front. Returns at once, and ends the startup sequence.
  virtual void showAddress(const std::string& messageText, const std::string& informativeText,
                           const std::string& address) = 0;
  // Notes the startup sequence that an activation from the session bus (a second start, a
  // desktop's launch or action) handed over, before a later one can take its place.
  virtual void startupHandedOver() = 0;
  // Ends the startup sequences the launcher was given (by its environment, or by launches
  // that handed over to it) that are still running: the desktop's busy cursor stops.
  virtual void startupComplete() = 0;
  // Calls `handler` on the main thread when the connection to the display is lost. Nothing
  // may draw afterwards, so the handler must end the process and never return.
  virtual void onDisplayLost(std::function<void()> handler) = 0;
};

// The module's entry: the GTK desktop, or null when no display can be opened.
extern "C" Desktop* quillmere_open_desktop();
inline constexpr char kDesktopModule[] = "libquillmere_desktop.so";
inline constexpr char kDesktopEntry[] = "quillmere_open_desktop";

// The accelerators of the two menu actions, in the menu model and in GTK alike.
inline constexpr char kOpenAccel[] = "<Control>o";
inline constexpr char kQuitAccel[] = "<Control>q";

}  // namespace quillmere::linux_backend
