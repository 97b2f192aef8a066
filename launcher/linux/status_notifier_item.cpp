/*
 * Puts a tray icon and its menu on the session bus by answering D-Bus calls itself, from a
 * description given at construction. The constructor exports the item and the menu, then asks the
 * watcher to register the connection; after that the code reacts to calls, which GDBus hands to
 * the static callbacks with the object as user data. Menu ids are positions: 0 is the root and the
 * entry at index i has id i + 1, so ids from outside are checked with knownId() before the list is
 * indexed. Click commands run after the reply, from copies, because one may destroy the object.
 */
#include "status_notifier_item.h"

#include <cstring>
#include <utility>

namespace quillmere::linux_backend {

namespace {
// Both names are looked up in the parsed XML below and must match its interface names exactly.
constexpr char kItemInterface[] = "org.kde.StatusNotifierItem";
constexpr char kMenuInterface[] = "com.canonical.dbusmenu";

// GDBus checks the argument types of incoming calls against this description, so the callbacks
// unpack parameters without testing them, and replies must have the types declared here. A menu
// method added here also needs a branch in callMenu, where nothing else would answer the call.
constexpr char kIntrospection[] = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <method name="ProvideXdgActivationToken"><arg name="token" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg type="i" name="parentId" direction="in"/>
      <arg type="i" name="recursionDepth" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="u" name="revision" direction="out"/>
      <arg type="(ia{sv}av)" name="layout" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="a(ia{sv})" name="properties" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="name" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="eventId" direction="in"/>
      <arg type="v" name="data" direction="in"/>
      <arg type="u" name="timestamp" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg type="a(isvu)" name="events" direction="in"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg type="i" name="id" direction="in"/>
      <arg type="b" name="needUpdate" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="ai" name="updatesNeeded" direction="out"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg type="a(ia{sv})" name="updatedProps"/>
      <arg type="a(ias)" name="removedProps"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg type="u" name="revision"/>
      <arg type="i" name="parent"/>
    </signal>
    <signal name="ItemActivationRequested">
      <arg type="i" name="id"/>
      <arg type="u" name="timestamp"/>
    </signal>
  </interface>
</node>)xml";

// The menu's protocol version, and its one layout: it never changes.
constexpr guint32 kMenuVersion = 3;
// Hosts use this number to tell whether a layout they hold is stale, so it can be constant only as
// long as the menu is.
constexpr guint32 kLayoutRevision = 1;
// The menu protocol reserves this id for the root, which is why the entries start at 1.
constexpr int kRootId = 0;

// Parsed on the first call and never released, because the interface lookups return pointers into
// it without taking a reference.
GDBusNodeInfo* introspection() {
  static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  return info;
}

// A menu label: an underscore would mark the next letter as the mnemonic.
std::string menuLabel(const std::string& text) {
  // For example "open_page" becomes "open__page", which a host shows with a single underscore.
  std::string label;
  for (char c : text) {
    if (c == '_') label += '_';
    label += c;
  }
  return label;
}

// An empty list asks for all properties, as the menu protocol has it; GetProperty relies on this
// by passing one.
bool wanted(GVariant* names, const char* name) {
  if (g_variant_n_children(names) == 0) return true;
  GVariantIter iter;
  const char* each;
  g_variant_iter_init(&iter, names);
  while (g_variant_iter_next(&iter, "&s", &each)) {
    if (std::strcmp(each, name) == 0) return true;
  }
  return false;
}

// Returns a floating array of one image, or an empty array when the pixmap has no bytes, which is
// how an absent icon is expressed. The pixel bytes are copied into the variant.
GVariant* pixmaps(const StatusNotifierItem::Pixmap& icon) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
  if (!icon.argb.empty()) {
    g_variant_builder_add(
        &builder, "(ii@ay)", icon.width, icon.height,
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, icon.argb.data(), icon.argb.size(), 1));
  }
  return g_variant_builder_end(&builder);
}

// The value of a menu item's property that the item does not set (the menu protocol's
// defaults), or null for a name that is no property.
GVariant* defaultProperty(const char* name) {
  struct Default {
    const char* name;
    const char* value;  // in GVariant's text form
  };
  // The inner quotes belong to the text form: '' is an empty string. The empty arrays carry an
  // explicit type because none could be inferred from their contents, and -1 is read as a 32-bit
  // integer.
  static const Default defaults[] = {
      {"type", "'standard'"},      {"label", "''"},
      {"enabled", "true"},         {"visible", "true"},
      {"icon-name", "''"},         {"icon-data", "@ay []"},
      {"shortcut", "@aas []"},     {"toggle-type", "''"},
      {"toggle-state", "-1"},      {"children-display", "''"},
      {"disposition", "'normal'"}, {"accessible-desc", "''"},
  };
  for (const Default& each : defaults) {
    if (std::strcmp(each.name, name) == 0) {
      return g_variant_ref_sink(g_variant_parse(nullptr, each.value, nullptr, nullptr, nullptr));
    }
  }
  return nullptr;
}

// Returning an error uses up the invocation, so a caller must not answer it again afterwards.
void unknownId(GDBusMethodInvocation* invocation, int id) {
  g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                        "no menu item %d", id);
}
}  // namespace

StatusNotifierItem::StatusNotifierItem(GDBusConnection* connection, const std::string& watcherOwner,
                                       Description description)
    : connection_(G_DBUS_CONNECTION(g_object_ref(connection))),
      description_(std::move(description)),
      cancellable_(g_cancellable_new()) {
  // The null in each table is the place of the property setter: the properties are all declared
  // read-only, so none is needed.
  static const GDBusInterfaceVTable itemTable = {&callItem, &itemProperty, nullptr, {}};
  static const GDBusInterfaceVTable menuTable = {&callMenu, &menuProperty, nullptr, {}};
  // Both exported before the watcher hears of the item: a host asks for them at once.
  itemObject_ = g_dbus_connection_register_object(
      connection_, kItemPath, g_dbus_node_info_lookup_interface(introspection(), kItemInterface),
      &itemTable, this, nullptr, nullptr);
  menuObject_ = g_dbus_connection_register_object(
      connection_, kMenuPath, g_dbus_node_info_lookup_interface(introspection(), kMenuInterface),
      &menuTable, this, nullptr, nullptr);
  // An id of 0 means the export failed. The watcher is then never told of the item, and the
  // destructor withdraws whichever of the two objects did get exported.
  if (!itemObject_ || !menuObject_) {
    g_warning("the tray item could not be exported on the session bus");
    return;
  }
  // No deadline of its own: a watcher that holds the call answers when it will, and one that
  // goes meanwhile is answered for by the bus. The next watcher gets an item of its own.
  g_dbus_connection_call(
      connection_, watcherOwner.c_str(), kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
      g_variant_new("(s)", g_dbus_connection_get_unique_name(connection_)), nullptr,
      G_DBUS_CALL_FLAGS_NONE, G_MAXINT, cancellable_, &onRegistered, this);
}

StatusNotifierItem::~StatusNotifierItem() {
  // First, because the registration call may still be pending with `this` as its data. Its
  // callback runs later all the same, but then finds the cancelled error and leaves the object
  // alone.
  g_cancellable_cancel(cancellable_);
  g_object_unref(cancellable_);
  if (itemObject_) g_dbus_connection_unregister_object(connection_, itemObject_);
  if (menuObject_) g_dbus_connection_unregister_object(connection_, menuObject_);
  // Last, since both objects are withdrawn through this connection.
  g_object_unref(connection_);
}

void StatusNotifierItem::onRegistered(GObject* source, GAsyncResult* result, gpointer self) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply) {
    g_variant_unref(reply);
    // The object is touched on this path alone: a successful result means the call was not
    // cancelled, so the destructor has not run.
    static_cast<StatusNotifierItem*>(self)->registered_ = true;
    return;
  }
  // Cancelled: the item is gone, and `self` with it. Otherwise the tray refused the item or
  // went without answering: the launcher works without it, and the next watcher gets an item
  // of its own. The user has nothing to do about it, so it is only a debug message.
  if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    g_debug("the tray did not register the item: %s", error->message);
  }
  g_error_free(error);
}

void StatusNotifierItem::callItem(GDBusConnection*, const char*, const char*, const char*,
                                  const char* method, GVariant* parameters,
                                  GDBusMethodInvocation* invocation, gpointer self) {
  auto* item = static_cast<StatusNotifierItem*>(self);
  const Description& d = item->description_;
  if (std::strcmp(method, "ProvideXdgActivationToken") == 0) {
    // Given before Activate and before the menu shows: the activation of what follows.
    const char* token;
    // The token is borrowed from the parameters, which the invocation keeps alive, so it is handed
    // on before the reply gives the invocation up.
    g_variant_get(parameters, "(&s)", &token);
    if (d.activationToken) d.activationToken(token);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  // A copy rather than a reference into the description, so it stays valid while it runs even if
  // it destroys the item. It remains empty for methods without a command.
  std::function<void()> command;
  if (std::strcmp(method, "Activate") == 0) command = d.activate;
  if (std::strcmp(method, "ContextMenu") == 0) {
    // A host without a menu of its own asks for the item's (a secondary click, or any click
    // while the item were a menu only).
    gint32 x, y;
    g_variant_get(parameters, "(ii)", &x, &y);
    // With no way to show a menu, the request does what a primary click does. Otherwise the
    // position is kept for after the reply: ContextMenu(120, 8) ends in show(120, 8).
    if (d.showMenu) {
      command = [show = d.showMenu, x, y] { show(x, y); };
    } else {
      command = d.activate;
    }
  }
  // SecondaryActivate and Scroll have no command: answered, and otherwise ignored.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  // Last: a command may end the item (a quit).
  if (command) command();
}

// GDBus expects either a value, whose floating reference it takes over, or null with `error` set,
// so each path must give exactly one of the two.
GVariant* StatusNotifierItem::itemProperty(GDBusConnection*, const char*, const char*, const char*,
                                           const char* name, GError** error, gpointer self) {
  const Description& d = static_cast<StatusNotifierItem*>(self)->description_;
  if (std::strcmp(name, "Category") == 0) return g_variant_new_string(d.category.c_str());
  if (std::strcmp(name, "Id") == 0) return g_variant_new_string(d.id.c_str());
  if (std::strcmp(name, "Title") == 0) return g_variant_new_string(d.title.c_str());
  if (std::strcmp(name, "Status") == 0) return g_variant_new_string("Active");
  if (std::strcmp(name, "WindowId") == 0) return g_variant_new_int32(0);
  if (std::strcmp(name, "Menu") == 0) return g_variant_new_object_path(kMenuPath);
  // The item has a primary action (open the page): hosts send a primary click to Activate
  // and show the menu on a secondary one, or on any click where that is their way.
  if (std::strcmp(name, "ItemIsMenu") == 0) return g_variant_new_boolean(FALSE);
  // The icon is drawn from its pixmap: a name would need a theme the host can read.
  if (std::strcmp(name, "IconPixmap") == 0) return pixmaps(d.icon);
  if (std::strcmp(name, "OverlayIconPixmap") == 0 ||
      std::strcmp(name, "AttentionIconPixmap") == 0) {
    // An empty pixmap becomes an empty array, which tells the host that there is no such image.
    return pixmaps({});
  }
  if (std::strcmp(name, "ToolTip") == 0) {
    // The parts are icon name, icon images, title and text; only the title is filled in.
    return g_variant_new("(s@a(iiay)ss)", "", pixmaps({}), d.title.c_str(), "");
  }
  // These are declared in the XML, so they are answered with an empty string rather than an error;
  // an empty icon name leaves the host to use the pixmap.
  for (const char* empty : {"IconThemePath", "IconName", "OverlayIconName", "AttentionIconName",
                            "AttentionMovieName"}) {
    if (std::strcmp(name, empty) == 0) return g_variant_new_string("");
  }
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return nullptr;
}

// With three entries the ids 0 to 3 are known. Ids arrive as signed numbers, so negative ones have
// to be refused too; this check is what keeps `id - 1` inside the list in properties() and
// commandFor().
bool StatusNotifierItem::knownId(int id) const {
  return id >= kRootId && id <= static_cast<int>(description_.menu.size());
}

// Gives just the properties that differ from the protocol's defaults, and of those the ones in
// `names`. The id must already be known. The result is floating, so a caller either passes it into
// another variant or sinks it.
GVariant* StatusNotifierItem::properties(int id, GVariant* names) const {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  if (id == kRootId) {
    if (wanted(names, "children-display")) {
      g_variant_builder_add(&builder, "{sv}", "children-display", g_variant_new_string("submenu"));
    }
  } else {
    const MenuEntry& entry = description_.menu[id - 1];
    // An empty label marks a separator. An ordinary entry sends no type, since "standard" is the
    // default that hosts assume.
    if (entry.label.empty()) {
      if (wanted(names, "type")) {
        g_variant_builder_add(&builder, "{sv}", "type", g_variant_new_string("separator"));
      }
    } else if (wanted(names, "label")) {
      g_variant_builder_add(&builder, "{sv}", "label",
                            g_variant_new_string(menuLabel(entry.label).c_str()));
    }
  }
  return g_variant_builder_end(&builder);
}

// Builds the node for `id` with its children nested inside. For a menu of two entries, layout(0,
// -1) gives the root holding 1 and 2, layout(0, 0) gives the root alone, and layout(2, -1) gives
// that entry with no children.
GVariant* StatusNotifierItem::layout(int id, int depth, GVariant* names) const {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  // Only the root has children; a negative depth (any, as a peer sends it) asks for every
  // level and stays so.
  if (id == kRootId && depth != 0) {
    // A depth of 1 becomes 0 for the children. Turning every negative depth into -1 also avoids
    // subtracting from the lowest integer, which would overflow.
    const int below = depth < 0 ? -1 : depth - 1;
    for (int child = 1; child <= static_cast<int>(description_.menu.size()); ++child) {
      g_variant_builder_add(&children, "v", layout(child, below, names));
    }
  }
  return g_variant_new("(i@a{sv}@av)", id, properties(id, names), g_variant_builder_end(&children));
}

// Gives an empty function for the root, for events other than a click (such as hovering) and for
// entries without a command; callers acknowledge such events and do nothing. The id must be known.
// Returning a copy lets the command outlive the item.
std::function<void()> StatusNotifierItem::commandFor(int id, const char* event) const {
  if (id == kRootId || std::strcmp(event, "clicked") != 0) return {};
  return description_.menu[id - 1].activate;
}

// Each branch answers the invocation once, and the early returns come after an error reply. Values
// unpacked with "@" are owned here and must be released, while strings unpacked with "&s" are
// borrowed from the parameters and must not be used once the reply has been sent.
void StatusNotifierItem::callMenu(GDBusConnection*, const char*, const char*, const char*,
                                  const char* method, GVariant* parameters,
                                  GDBusMethodInvocation* invocation, gpointer self) {
  auto* item = static_cast<StatusNotifierItem*>(self);
  if (std::strcmp(method, "GetLayout") == 0) {
    gint32 parent, depth;
    GVariant* names;
    g_variant_get(parameters, "(ii@as)", &parent, &depth, &names);
    if (item->knownId(parent)) {
      g_dbus_method_invocation_return_value(
          invocation,
          g_variant_new("(u@(ia{sv}av))", kLayoutRevision, item->layout(parent, depth, names)));
    } else {
      unknownId(invocation, parent);
    }
    g_variant_unref(names);
  } else if (std::strcmp(method, "GetGroupProperties") == 0) {
    GVariant* ids;
    GVariant* names;
    g_variant_get(parameters, "(@ai@as)", &ids, &names);
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(ia{sv})"));
    gsize count;
    // This points into the storage of `ids`, which is therefore released only after the loop.
    const gint32* wantedIds =
        static_cast<const gint32*>(g_variant_get_fixed_array(ids, &count, sizeof(gint32)));
    // No ids: every item. Unknown ones are left out.
    const int all = static_cast<int>(item->description_.menu.size()) + 1;
    // For a menu of two entries and no ids, `all` is 3 and the loop covers 0, 1 and 2, root
    // included. For the ids 2 and 9 the reply holds item 2 alone.
    for (int i = 0; i < (count ? static_cast<int>(count) : all); ++i) {
      const int id = count ? wantedIds[i] : i;
      if (item->knownId(id)) {
        g_variant_builder_add(&builder, "(i@a{sv})", id, item->properties(id, names));
      }
    }
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&builder)));
    g_variant_unref(ids);
    g_variant_unref(names);
  } else if (std::strcmp(method, "GetProperty") == 0) {
    gint32 id;
    const char* name;
    g_variant_get(parameters, "(i&s)", &id, &name);
    if (!item->knownId(id)) {
      unknownId(invocation, id);
      return;
    }
    // The empty list makes properties() give everything it sets, and the lookup then picks out the
    // one asked for. Both variants are sunk because they are only read here, and no container
    // takes over their floating references.
    GVariant* every = g_variant_ref_sink(g_variant_new_strv(nullptr, 0));
    GVariant* all = g_variant_ref_sink(item->properties(id, every));
    GVariant* value = g_variant_lookup_value(all, name, nullptr);
    g_variant_unref(all);
    g_variant_unref(every);
    // A property left out of the layout because it has its default value is that value.
    if (!value) value = defaultProperty(name);
    if (value) {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
      g_variant_unref(value);
    } else {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                            "menu item %d has no property %s", id, name);
    }
  } else if (std::strcmp(method, "Event") == 0) {
    gint32 id;
    const char* event;
    // The event's data and timestamp are skipped by passing null for them.
    g_variant_get(parameters, "(i&svu)", &id, &event, nullptr, nullptr);
    if (!item->knownId(id)) {
      unknownId(invocation, id);
      return;
    }
    // Fetched before the reply for two reasons: `event` points into the parameters, which the
    // reply may free, and the item must not be needed once the command runs.
    std::function<void()> command = item->commandFor(id, event);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (command) command();  // last: it may end the item
  } else if (std::strcmp(method, "EventGroup") == 0) {
    GVariantIter* events;
    g_variant_get(parameters, "(a(isvu))", &events);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    // Gathered first and run after the reply, in the order of the events. Running them inside the
    // loop could destroy the item while later events still need it.
    std::vector<std::function<void()>> commands;
    gsize total = g_variant_iter_n_children(events), failed = 0;
    gint32 id;
    const char* event;
    while (g_variant_iter_next(events, "(i&svu)", &id, &event, nullptr, nullptr)) {
      if (!item->knownId(id)) {
        g_variant_builder_add(&errors, "i", id);
        ++failed;
      } else if (auto command = item->commandFor(id, event)) {
        commands.push_back(std::move(command));
      }
    }
    g_variant_iter_free(events);
    // An error is returned only if no id was known. With two entries, events for 1 and 9 get a
    // normal reply listing 9 as an error, while an event for 9 alone fails the call. An empty
    // group has a total of 0 and gets a normal, empty reply.
    if (total && failed == total) {
      // The builder has not been ended on this path, so its contents are freed explicitly.
      g_variant_builder_clear(&errors);
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                            "no menu item of the group");
      return;
    }
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(@ai)", g_variant_builder_end(&errors)));
    for (auto& command : commands) command();
  } else if (std::strcmp(method, "AboutToShow") == 0) {
    gint32 id;
    g_variant_get(parameters, "(i)", &id);
    if (item->knownId(id)) {
      // False tells the host that the layout it already has is still good, as the menu does not
      // change.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    } else {
      unknownId(invocation, id);
    }
  } else if (std::strcmp(method, "AboutToShowGroup") == 0) {
    GVariantIter* ids;
    g_variant_get(parameters, "(ai)", &ids);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    gint32 id;
    while (g_variant_iter_next(ids, "i", &id)) {
      if (!item->knownId(id)) g_variant_builder_add(&errors, "i", id);
    }
    g_variant_iter_free(ids);
    // The first array is empty because no item ever needs an update. Unlike in EventGroup, a group
    // made up of unknown ids still gets a normal reply, which lists them.
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                  g_variant_builder_end(&errors)));
  }
}

// The object is not needed here: these values are the same for every item.
GVariant* StatusNotifierItem::menuProperty(GDBusConnection*, const char*, const char*, const char*,
                                           const char* name, GError** error, gpointer) {
  if (std::strcmp(name, "Version") == 0) return g_variant_new_uint32(kMenuVersion);
  if (std::strcmp(name, "TextDirection") == 0) return g_variant_new_string("ltr");
  if (std::strcmp(name, "Status") == 0) return g_variant_new_string("normal");
  // An array of strings in this interface, while the item's property of the same name is a single
  // string.
  if (std::strcmp(name, "IconThemePath") == 0) return g_variant_new_strv(nullptr, 0);
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return nullptr;
}

// Repacks rows of RGB or RGBA pixels into the alpha, red, green, blue byte order that tray hosts
// expect, with no gaps between rows. Writing byte by byte makes the result independent of the
// machine's endianness. `channels` must be 3 or 4, and a width or height of 0 gives no bytes,
// which pixmaps() sends as no icon.
StatusNotifierItem::Pixmap pixmapFromRgba(int width, int height, int rowstride, int channels,
                                          const std::uint8_t* pixels) {
  StatusNotifierItem::Pixmap pixmap{width, height, {}};
  pixmap.argb.reserve(static_cast<std::size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    // Rows may be padded, so they are stepped by rowstride and not by width times channels: at
    // width 3 with 3 channels and a rowstride of 12, the second row starts at byte 12, not 9.
    // Widening before the multiplication keeps a large offset from overflowing an int.
    const std::uint8_t* row = pixels + static_cast<std::size_t>(y) * rowstride;
    for (int x = 0; x < width; ++x) {
      const std::uint8_t* p = row + static_cast<std::size_t>(x) * channels;
      // RGBA 10, 20, 30, 128 becomes 128, 10, 20, 30; without an alpha channel the pixel is made
      // opaque, giving 255, 10, 20, 30.
      pixmap.argb.insert(pixmap.argb.end(),
                         {channels == 4 ? p[3] : std::uint8_t{255}, p[0], p[1], p[2]});
    }
  }
  return pixmap;
}

}  // namespace quillmere::linux_backend
