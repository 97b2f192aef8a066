#include "desktop.h"

#include <X11/Xlib.h>
#include <gdk/gdkwayland.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "gtk_shell_startup.h"
#include "launcher/linux/identity.h"
#include "launcher/texts.h"
#include "status_notifier_item.h"

namespace quillmere::linux_backend {

namespace {
constexpr char kIndicatorId[] = "quillmere";
// The StatusNotifierItem category of an application's own status.
constexpr char kIndicatorCategory[] = "ApplicationStatus";

// Xlib's handlers are plain functions: the one handler for a lost display is kept here.
std::function<void()> displayLost;

int onIOError(Display*) {
  if (displayLost) displayLost();
  std::_Exit(1);  // only when no handler was given
}

// The bundle's icon as a tray item draws it; none when it cannot be read.
StatusNotifierItem::Pixmap trayIcon(const std::string& path) {
  GdkPixbuf* image = gdk_pixbuf_new_from_file(path.c_str(), nullptr);
  if (!image) return {};
  StatusNotifierItem::Pixmap pixmap = pixmapFromRgba(
      gdk_pixbuf_get_width(image), gdk_pixbuf_get_height(image), gdk_pixbuf_get_rowstride(image),
      gdk_pixbuf_get_n_channels(image), gdk_pixbuf_read_pixels(image));
  g_object_unref(image);
  return pixmap;
}
}  // namespace

class GtkDesktop : public Desktop {
 public:
  ~GtkDesktop() override;
  GApplication* makeApplication(const char* id, GApplicationFlags flags,
                                const std::string& iconDirectory) override;
  void installMenu(GApplication* app, GMenuModel* menubar) override;
  void runAlert(const std::string& messageText, const std::string& informativeText) override;
  bool alertShowing() const override { return dialog_ != nullptr; }
  void presentAlert() override;
  void dismissAlert() override;
  GAppLaunchContext* makeLaunchContext() override;
  void showAddress(const std::string& messageText, const std::string& informativeText,
                   const std::string& address) override;
  void startupHandedOver() override;
  void startupComplete() override;
  void onDisplayLost(std::function<void()> handler) override;

  // A startup sequence that a launch handed over on Wayland, where GDK keeps none that the
  // launcher could end.
  void noteWaylandStartup(const char* id);

 private:
  void makeIndicator(const char* watcherOwner);
  std::vector<StatusNotifierItem::MenuEntry> menuEntries();
  // The indicator's menu as a popup at (x, y) on the screen (X11 only).
  void popUpMenu(int x, int y);
  void command(const char* action);

  GApplication* app_ = nullptr;
  std::string iconPath_;
  GtkWidget* dialog_ = nullptr;
  guint watch_ = 0;
  std::unique_ptr<StatusNotifierItem> indicator_;
  GtkWidget* popup_ = nullptr;
  // The tray's token for the launch that the user's action on it leads to.
  std::string activationToken_;
  GtkWidget* addressWindow_ = nullptr;
  GtkWidget* addressLabel_ = nullptr;
  // X11 startup ids still running: GDK keeps only the latest one handed over. On Wayland,
  // the ids and activation tokens still running.
  std::vector<std::string> startupIds_;
  std::unique_ptr<GtkShellStartup> gtkShell_;
};

namespace {
constexpr char kDesktopKey[] = "quillmere-desktop";
GApplicationClass* applicationParent = nullptr;

// What a launch through the session bus carries (Activate, Open, ActivateAction): GTK hands
// it to GDK, which on Wayland ends it only with a window. The launcher keeps it to end it.
void beforeEmit(GApplication* app, GVariant* platformData) {
  applicationParent->before_emit(app, platformData);
  auto* desktop = static_cast<GtkDesktop*>(g_object_get_data(G_OBJECT(app), kDesktopKey));
  if (!desktop || !GDK_IS_WAYLAND_DISPLAY(gdk_display_get_default())) return;
  for (const char* key : {"activation-token", "desktop-startup-id"}) {
    const char* id;
    if (g_variant_lookup(platformData, key, "&s", &id)) desktop->noteWaylandStartup(id);
  }
}

// A GtkApplication that sees the platform data of each launch.
GType applicationType() {
  static const GType type = g_type_register_static_simple(
      GTK_TYPE_APPLICATION, "QuillmereApplication", sizeof(GtkApplicationClass),
      +[](gpointer klass, gpointer) {
        applicationParent = G_APPLICATION_CLASS(g_type_class_peek_parent(klass));
        G_APPLICATION_CLASS(klass)->before_emit = &beforeEmit;
      },
      sizeof(GtkApplication), nullptr, static_cast<GTypeFlags>(0));
  return type;
}
}  // namespace

// The launcher draws a message dialog and never GL. Probing GL when the display opens would
// load the whole GL stack (about 50 MB). The variable is removed again at once. (Its children
// get the environment the launcher started with in any case.)
Desktop* openGtkDesktop() {
  // The launch's startup id or activation token, which GDK takes out of the environment.
  std::vector<std::string> launch;
  for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
    const char* id = g_getenv(name);
    if (id && *id) launch.emplace_back(id);
  }
  const bool ownGlSetting = g_getenv("GDK_GL") == nullptr;
  if (ownGlSetting) g_setenv("GDK_GL", "disable", TRUE);
  // The modifiers that accelerators may hold, as GTK's keymaps give them. Told here, GTK does
  // not ask the display's keyboard for them as the display opens: a Wayland compositor's seat
  // may have no keyboard (weston headless), and GTK would log a critical warning.
  gtk_accelerator_set_default_mod_mask(
      static_cast<GdkModifierType>(GDK_SHIFT_MASK | GDK_CONTROL_MASK | GDK_MOD1_MASK |
                                   GDK_SUPER_MASK | GDK_HYPER_MASK | GDK_META_MASK));
  const bool opened = gtk_init_check(nullptr, nullptr);
  if (ownGlSetting) g_unsetenv("GDK_GL");
  if (!opened) return nullptr;
  auto* desktop = new GtkDesktop();
  if (GDK_IS_WAYLAND_DISPLAY(gdk_display_get_default())) {
    for (const std::string& id : launch) desktop->noteWaylandStartup(id.c_str());
  }
  return desktop;
}

GtkDesktop::~GtkDesktop() {
  if (watch_) g_bus_unwatch_name(watch_);
  if (popup_) gtk_widget_destroy(popup_);
}

GApplication* GtkDesktop::makeApplication(const char* id, GApplicationFlags flags,
                                          const std::string& iconDirectory) {
  // A PNG, so showing it needs no SVG renderer.
  iconPath_ = iconDirectory + "/" + kIconName + ".png";
  gtk_window_set_default_icon_from_file(iconPath_.c_str(), nullptr);
  app_ =
      G_APPLICATION(g_object_new(applicationType(), "application-id", id, "flags", flags, nullptr));
  g_object_set_data(G_OBJECT(app_), kDesktopKey, this);
  startupHandedOver();  // the one GDK took from the environment
  return app_;
}

void GtkDesktop::installMenu(GApplication* app, GMenuModel* menubar) {
  GtkApplication* gtkApp = GTK_APPLICATION(app);
  gtk_application_set_menubar(gtkApp, menubar);
  const char* openAccels[] = {kOpenAccel, nullptr};
  const char* quitAccels[] = {kQuitAccel, nullptr};
  gtk_application_set_accels_for_action(gtkApp, "app.open", openAccels);
  gtk_application_set_accels_for_action(gtkApp, "app.quit", quitAccels);

  // The indicator is made only while the tray's watcher is there: a desktop without one
  // (GNOME's) has no place for it, and the desktop entry's actions are the menu meanwhile.
  // It is exported on the application's own connection, which exists by now, and registered
  // with the watcher's owner as the watch reports it: nothing waits on another connection.
  GDBusConnection* bus = g_application_get_dbus_connection(app);
  if (!bus) return;
  watch_ = g_bus_watch_name_on_connection(
      bus, StatusNotifierItem::kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      +[](GDBusConnection*, const char*, const char* owner, gpointer self) {
        static_cast<GtkDesktop*>(self)->makeIndicator(owner);
      },
      +[](GDBusConnection*, const char*, gpointer self) {
        static_cast<GtkDesktop*>(self)->indicator_.reset();
      },
      this, nullptr);
}

void GtkDesktop::makeIndicator(const char* watcherOwner) {
  // A new watcher (the tray started again) gets an item of its own.
  indicator_.reset();
  StatusNotifierItem::Description description;
  description.id = kIndicatorId;
  description.category = kIndicatorCategory;
  description.title = texts::kAppName;
  description.icon = trayIcon(iconPath_);
  description.menu = menuEntries();
  description.activate = [this] { command("open"); };
  description.activationToken = [this](const std::string& token) { activationToken_ = token; };
  // Only X11 lets a client place a menu at a position on the screen.
  if (GDK_IS_X11_DISPLAY(gdk_display_get_default())) {
    description.showMenu = [this](int x, int y) { popUpMenu(x, y); };
  }
  indicator_ = std::make_unique<StatusNotifierItem>(g_application_get_dbus_connection(app_),
                                                    watcherOwner, std::move(description));
}

std::vector<StatusNotifierItem::MenuEntry> GtkDesktop::menuEntries() {
  std::vector<StatusNotifierItem::MenuEntry> entries;
  entries.push_back({texts::kOpenItem, [this] { command("open"); }});
  entries.push_back({});  // the separator
  entries.push_back({texts::kQuitItem, [this] { command("quit"); }});
  return entries;
}

void GtkDesktop::popUpMenu(int x, int y) {
  // Made once and kept: an item's command runs after the menu has closed.
  if (!popup_) {
    popup_ = gtk_menu_new();
    g_object_ref_sink(popup_);
    for (auto& entry : menuEntries()) {
      GtkWidget* item = entry.label.empty() ? gtk_separator_menu_item_new()
                                            : gtk_menu_item_new_with_label(entry.label.c_str());
      if (entry.activate) {
        auto* activate = new std::function<void()>(std::move(entry.activate));
        g_signal_connect_data(
            item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer command) {
              (*static_cast<std::function<void()>*>(command))();
            }),
            activate,
            +[](gpointer command, GClosure*) {
              delete static_cast<std::function<void()>*>(command);
            },
            G_CONNECT_DEFAULT);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(popup_), item);
    }
    gtk_widget_show_all(popup_);
  }
  GdkDisplay* display = gdk_display_get_default();
  GdkWindow* root = gdk_get_default_root_window();
  // The host's click is the menu's trigger: GTK grabs the pointer it names for the menu.
  GdkEvent* trigger = gdk_event_new(GDK_BUTTON_PRESS);
  trigger->button.window = GDK_WINDOW(g_object_ref(root));
  trigger->button.send_event = TRUE;
  trigger->button.time = GDK_CURRENT_TIME;
  trigger->button.x = trigger->button.x_root = x;
  trigger->button.y = trigger->button.y_root = y;
  trigger->button.button = GDK_BUTTON_SECONDARY;
  gdk_event_set_device(trigger, gdk_seat_get_pointer(gdk_display_get_default_seat(display)));
  const GdkRectangle at = {x, y, 1, 1};
  gtk_menu_popup_at_rect(GTK_MENU(popup_), root, &at, GDK_GRAVITY_NORTH_WEST,
                         GDK_GRAVITY_NORTH_WEST, trigger);
  gdk_event_free(trigger);
}

void GtkDesktop::command(const char* action) {
  g_action_group_activate_action(G_ACTION_GROUP(app_), action, nullptr);
}

void GtkDesktop::runAlert(const std::string& messageText, const std::string& informativeText) {
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING,
                                             GTK_BUTTONS_OK, "%s", messageText.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                           informativeText.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), texts::kAppName);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  // It is the application's only window: a window left out of the task bar is not counted
  // as the application's by the shells.
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(dialog), FALSE);
  // The application's own window, which the desktop groups with its entry. Only a
  // registered application has windows (not so when the running one does not respond).
  if (app_ && g_application_get_is_registered(app_)) {
    gtk_window_set_application(GTK_WINDOW(dialog), GTK_APPLICATION(app_));
  }
  dialog_ = dialog;
  gtk_widget_show(dialog);
  // GTK ends the sequence only at the first window it ever shows.
  startupComplete();
  gtk_dialog_run(GTK_DIALOG(dialog));
  dialog_ = nullptr;
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
}

void GtkDesktop::presentAlert() {
  if (dialog_) gtk_window_present(GTK_WINDOW(dialog_));
  startupComplete();
}

void GtkDesktop::dismissAlert() {
  if (dialog_) gtk_dialog_response(GTK_DIALOG(dialog_), GTK_RESPONSE_OK);
}

void GtkDesktop::startupHandedOver() {
  GdkDisplay* display = gdk_display_get_default();
  if (!GDK_IS_X11_DISPLAY(display)) return;
  const char* id = gdk_x11_display_get_startup_notification_id(display);
  if (id && std::find(startupIds_.begin(), startupIds_.end(), id) == startupIds_.end()) {
    startupIds_.emplace_back(id);
  }
}

void GtkDesktop::noteWaylandStartup(const char* id) {
  if (std::find(startupIds_.begin(), startupIds_.end(), id) == startupIds_.end()) {
    startupIds_.emplace_back(id);
  }
}

void GtkDesktop::startupComplete() {
  GdkDisplay* display = gdk_display_get_default();
  if (GDK_IS_WAYLAND_DISPLAY(display) && !startupIds_.empty()) {
    if (!gtkShell_) {
      gtkShell_ = std::make_unique<GtkShellStartup>(gdk_wayland_display_get_wl_display(display));
    }
    for (const std::string& id : startupIds_) gtkShell_->complete(id);
    startupIds_.clear();
  }
  // The earlier ones that a later launch displaced, then GDK's own.
  const char* current =
      GDK_IS_X11_DISPLAY(display) ? gdk_x11_display_get_startup_notification_id(display) : nullptr;
  for (const std::string& id : startupIds_) {
    if (!current || id != current) gdk_notify_startup_complete_with_id(id.c_str());
  }
  startupIds_.clear();
  gdk_notify_startup_complete();
  // Sent now: the process may end next (a quit) without flushing its display connection.
  gdk_display_flush(display);
}

GAppLaunchContext* GtkDesktop::makeLaunchContext() {
  GdkDisplay* display = gdk_display_get_default();
  const std::string token = std::exchange(activationToken_, {});
  if (!token.empty() && GDK_IS_WAYLAND_DISPLAY(display)) {
    // The tray's token is the activation itself. GDK would ask for one of its own, for a
    // launcher that has no focused window, which brings nothing to the front.
    GAppLaunchContext* context = g_app_launch_context_new();
    g_app_launch_context_setenv(context, "XDG_ACTIVATION_TOKEN", token.c_str());
    g_app_launch_context_setenv(context, "DESKTOP_STARTUP_ID", token.c_str());
    return context;
  }
  GAppLaunchContext* context = G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(display));
  // On X11 the startup id is the browser's own sequence; the token goes with it.
  if (!token.empty()) g_app_launch_context_setenv(context, "XDG_ACTIVATION_TOKEN", token.c_str());
  return context;
}

void GtkDesktop::showAddress(const std::string& messageText, const std::string& informativeText,
                             const std::string& address) {
  if (!addressWindow_) {
    addressWindow_ = gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT,
                                            GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", "");
    gtk_window_set_title(GTK_WINDOW(addressWindow_), texts::kAppName);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(addressWindow_), FALSE);
    if (app_ && g_application_get_is_registered(app_)) {
      gtk_window_set_application(GTK_WINDOW(addressWindow_), GTK_APPLICATION(app_));
    }
    // The address on a line of its own that can be selected and copied.
    addressLabel_ = gtk_label_new(nullptr);
    gtk_label_set_selectable(GTK_LABEL(addressLabel_), TRUE);
    gtk_label_set_line_wrap(GTK_LABEL(addressLabel_), TRUE);
    gtk_label_set_line_wrap_mode(GTK_LABEL(addressLabel_), PANGO_WRAP_CHAR);
    gtk_label_set_xalign(GTK_LABEL(addressLabel_), 0);
    gtk_box_pack_start(
        GTK_BOX(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(addressWindow_))),
        addressLabel_, FALSE, FALSE, 0);
    // Closed, it is only hidden: shown again, it is the same window.
    g_signal_connect(addressWindow_, "response", G_CALLBACK(gtk_widget_hide), nullptr);
    g_signal_connect(addressWindow_, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete),
                     nullptr);
  }
  g_object_set(addressWindow_, "text", messageText.c_str(), "secondary-text",
               informativeText.c_str(), nullptr);
  gtk_label_set_text(GTK_LABEL(addressLabel_), address.c_str());
  gtk_widget_show(addressLabel_);
  gtk_widget_show(addressWindow_);
  gtk_window_present(GTK_WINDOW(addressWindow_));
  startupComplete();
}

void GtkDesktop::onDisplayLost(std::function<void()> handler) {
  // GDK's own handler ends the process with status 1; Xlib calls this one instead when the
  // connection breaks (the X server has gone), from within the call that noticed it.
  if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) return;
  displayLost = std::move(handler);
  XSetIOErrorHandler(&onIOError);
}

}  // namespace quillmere::linux_backend

extern "C" quillmere::linux_backend::Desktop* quillmere_open_desktop() {
  return quillmere::linux_backend::openGtkDesktop();
}
