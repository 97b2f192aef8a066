// The launcher's tray indicator: an org.kde.StatusNotifierItem with its menu as a
// com.canonical.dbusmenu object, exported on a session-bus connection the caller already has
// and registered with the tray's watcher, whose owner the caller already knows. So nothing
// here waits on a second connection or on a name lookup of its own. GLib only.
//
// Runs on the thread whose thread-default main context was current when it was made: its
// method handlers and the registration reply are dispatched there, and it must be destroyed
// there.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quillmere::linux_backend {

class StatusNotifierItem {
 public:
  // The tray's registry of items on the session bus, and its object.
  static constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";
  static constexpr char kWatcherPath[] = "/StatusNotifierWatcher";
  // Where hosts look for an item registered by its bus name, and its menu.
  static constexpr char kItemPath[] = "/StatusNotifierItem";
  static constexpr char kMenuPath[] = "/StatusNotifierItem/Menu";

  // An icon image: ARGB32 pixels, each in network byte order, row after row.
  struct Pixmap {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> argb;
  };
  // A menu entry: a command, or a separator (no label and no command).
  struct MenuEntry {
    std::string label;
    std::function<void()> activate;
  };
  struct Description {
    std::string id;
    std::string category;
    std::string title;
    Pixmap icon;
    std::vector<MenuEntry> menu;
    // A primary click on a host that does not show the menu for it.
    std::function<void()> activate;
    // Shows the menu at a position on the screen, for a host that asks the item to show it;
    // none where the toolkit cannot place a menu there: such a request is then a primary
    // click.
    std::function<void(int x, int y)> showMenu;
    // The host's activation token for what the user does next on the item (Activate, a menu
    // entry), for the program that it starts to come to the front (Wayland).
    std::function<void(const std::string&)> activationToken;
  };

  // Exports both objects on `connection` and asks the watcher, owned by `watcherOwner` (a
  // unique bus name), to register the item by this connection's bus name.
  StatusNotifierItem(GDBusConnection* connection, const std::string& watcherOwner,
                     Description description);
  // Withdraws both objects: hosts drop the item once its name's objects are gone or the
  // connection closes.
  ~StatusNotifierItem();
  StatusNotifierItem(const StatusNotifierItem&) = delete;
  StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

  // Whether the watcher accepted the registration (false until it has answered).
  bool registered() const { return registered_; }

 private:
  static void onRegistered(GObject* source, GAsyncResult* result, gpointer self);
  static void callItem(GDBusConnection*, const char*, const char*, const char*, const char* method,
                       GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* itemProperty(GDBusConnection*, const char*, const char*, const char*,
                                const char* name, GError** error, gpointer self);
  static void callMenu(GDBusConnection*, const char*, const char*, const char*, const char* method,
                       GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* menuProperty(GDBusConnection*, const char*, const char*, const char*,
                                const char* name, GError** error, gpointer self);

  bool knownId(int id) const;
  GVariant* layout(int id, int depth, GVariant* names) const;
  GVariant* properties(int id, GVariant* names) const;
  // The command of a "clicked" event on `id` (empty for other events and separators).
  std::function<void()> commandFor(int id, const char* event) const;

  GDBusConnection* connection_;
  Description description_;
  GCancellable* cancellable_;
  guint itemObject_ = 0;
  guint menuObject_ = 0;
  bool registered_ = false;
};

// The pixmap of an RGB or RGBA image (`channels` 3 or 4, 8 bits each, `rowstride` bytes a
// row): the form StatusNotifier hosts draw.
StatusNotifierItem::Pixmap pixmapFromRgba(int width, int height, int rowstride, int channels,
                                          const std::uint8_t* pixels);

}  // namespace quillmere::linux_backend
