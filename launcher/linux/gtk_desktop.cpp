#include "desktop.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cstdlib>

#include "launcher/texts.h"

namespace quillmere::linux_backend {

namespace {
constexpr char kIndicatorId[] = "quillmere";
constexpr char kIconName[] = "quillmere";
// The StatusNotifierItem category of an application's own status.
constexpr char kIndicatorCategory[] = "ApplicationStatus";

void activateAction(GtkMenuItem*, gpointer data) {
  auto* app = static_cast<GApplication*>(g_object_get_data(G_OBJECT(data), "application"));
  const char* action = static_cast<const char*>(g_object_get_data(G_OBJECT(data), "action"));
  if (app && action) g_action_group_activate_action(G_ACTION_GROUP(app), action, nullptr);
}

// Xlib's handlers are plain functions: the one handler for a lost display is kept here.
std::function<void()> displayLost;

int onIOError(Display*) {
  if (displayLost) displayLost();
  std::_Exit(1);  // only when no handler was given
}

GtkWidget* menuItem(const char* label, const char* action, GApplication* app) {
  GtkWidget* item = gtk_menu_item_new_with_label(label);
  g_object_set_data(G_OBJECT(item), "application", app);
  g_object_set_data(G_OBJECT(item), "action", const_cast<char*>(action));
  g_signal_connect(item, "activate", G_CALLBACK(activateAction), item);
  return item;
}
}  // namespace

class GtkDesktop : public Desktop {
 public:
  ~GtkDesktop() override;
  GApplication* makeApplication(const char* id, GApplicationFlags flags) override;
  void installMenu(GApplication* app, GMenuModel* menubar,
                   const std::string& iconDirectory) override;
  void runAlert(const std::string& messageText, const std::string& informativeText) override;
  bool alertShowing() const override { return dialog_ != nullptr; }
  void dismissAlert() override;
  void onDisplayLost(std::function<void()> handler) override;

 private:
  GtkWidget* dialog_ = nullptr;
  AppIndicator* indicator_ = nullptr;
};

// The launcher draws a message dialog and never GL. Probing GL when the display opens would
// load the whole GL stack (about 50 MB). The variable is removed again at once. (Its children
// get the environment the launcher started with in any case.)
Desktop* openGtkDesktop() {
  const bool ownGlSetting = g_getenv("GDK_GL") == nullptr;
  if (ownGlSetting) g_setenv("GDK_GL", "disable", TRUE);
  const bool opened = gtk_init_check(nullptr, nullptr);
  if (ownGlSetting) g_unsetenv("GDK_GL");
  if (!opened) return nullptr;
  return new GtkDesktop();
}

GtkDesktop::~GtkDesktop() {
  if (indicator_) g_object_unref(indicator_);
}

GApplication* GtkDesktop::makeApplication(const char* id, GApplicationFlags flags) {
  return G_APPLICATION(gtk_application_new(id, flags));
}

void GtkDesktop::installMenu(GApplication* app, GMenuModel* menubar,
                             const std::string& iconDirectory) {
  GtkApplication* gtkApp = GTK_APPLICATION(app);
  gtk_application_set_menubar(gtkApp, menubar);
  const char* openAccels[] = {kOpenAccel, nullptr};
  const char* quitAccels[] = {kQuitAccel, nullptr};
  gtk_application_set_accels_for_action(gtkApp, "app.open", openAccels);
  gtk_application_set_accels_for_action(gtkApp, "app.quit", quitAccels);

  GtkWidget* menu = gtk_menu_new();
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), menuItem(texts::kOpenItem, "open", app));
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), menuItem(texts::kQuitItem, "quit", app));
  gtk_widget_show_all(menu);

  // The icon by its full path: an icon theme path of our own would take the indicator
  // library's fallback through code that reads past the theme's search path. A PNG, so
  // showing it needs no SVG renderer. The indicator is made from its properties, as its
  // deprecated constructor does (the library as a whole is deprecated, for a successor that
  // neither Debian 12 nor 13 ships).
  const std::string icon = iconDirectory + "/" + kIconName + ".png";
  auto* indicator = static_cast<AppIndicator*>(
      g_object_new(APP_INDICATOR_TYPE, "id", kIndicatorId, "category", kIndicatorCategory,
                   "icon-name", icon.c_str(), "title", texts::kAppName, nullptr));
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  indicator_ = indicator;
}

void GtkDesktop::runAlert(const std::string& messageText, const std::string& informativeText) {
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING,
                                             GTK_BUTTONS_OK, "%s", messageText.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                           informativeText.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), texts::kAppName);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  dialog_ = dialog;
  gtk_dialog_run(GTK_DIALOG(dialog));
  dialog_ = nullptr;
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
}

void GtkDesktop::dismissAlert() {
  if (dialog_) gtk_dialog_response(GTK_DIALOG(dialog_), GTK_RESPONSE_OK);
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
