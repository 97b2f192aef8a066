// The tray item on a private session bus, against a watcher and a host made here: what hosts
// ask of it, as they ask it.
#include "launcher/linux/status_notifier_item.h"

#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

namespace quillmere::linux_backend {
namespace {

using Item = StatusNotifierItem;
// No property names: every property.
const char* const kAll[] = {nullptr};

// The message-bus flag makes GDBus say Hello to the daemon, which gives each connection its own
// unique name. Errors are dropped, so a failure shows only as null, which SetUp asserts against.
// The caller owns the returned reference.
GDBusConnection* connect(const char* address) {
  return g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

// The default main context carries the item's handlers, the watcher's and the replies, so they run
// only while something here iterates it. The condition is tested first, so one already met returns
// at once. There is no time limit: a condition that nothing fulfils blocks the test.
void iterateUntil(const std::function<bool()>& done) {
  while (!done()) g_main_context_iteration(nullptr, TRUE);
}

// A reply, printed, or the D-Bus error's name.
struct Reply {
  // The whole reply tuple in GVariant text form, so a method without results gives "()" and a
  // property holding a string gives "(<'Test'>,)". It stays empty when the call fails.
  std::string text;
  std::string error;
};

// Item, host and watcher each have a connection of their own but share one thread and one main
// context. A blocking call to the item would therefore wait for a handler that cannot run, so
// requests go out asynchronously and the loop turns until they are answered.
class TrayItem : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // One daemon serves the whole suite. Tests stay apart because SetUp opens new connections, and
    // so gets new unique names, for each of them.
    bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus_);
  }
  static void TearDownTestSuite() {
    g_test_dbus_down(bus_);
    g_object_unref(bus_);
  }

  void SetUp() override {
    itemBus_ = connect(g_test_dbus_get_bus_address(bus_));
    hostBus_ = connect(g_test_dbus_get_bus_address(bus_));
    watcherBus_ = connect(g_test_dbus_get_bus_address(bus_));
    ASSERT_TRUE(itemBus_ && hostBus_ && watcherBus_);
    static const GDBusInterfaceVTable watcher = {&TrayItem::onWatcherCall, nullptr, nullptr, {}};
    // The declared signature lets GDBus turn away calls with other argument types before the
    // handler runs, which is why onWatcherCall unpacks one string without checking.
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.kde.StatusNotifierWatcher'>"
        "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
        "</interface></node>",
        nullptr);
    // The object is exported without owning a well-known bus name, so the item has to be given
    // this connection's unique name instead. Registration takes its own reference to the interface
    // description, so the node can be released right after it.
    watcherObject_ = g_dbus_connection_register_object(
        watcherBus_, Item::kWatcherPath, node->interfaces[0], &watcher, this, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    // What would reach standard error, and the debug messages, which do not.
    warningHandler_ = g_log_set_handler(
        nullptr,
        static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL |
                                    G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO | G_LOG_LEVEL_DEBUG),
        +[](const char*, GLogLevelFlags level, const char* message, gpointer self) {
          // A null log domain is the application's own, so messages that GLib logs under its own
          // domains do not land in these lists.
          auto* test = static_cast<TrayItem*>(self);
          (level & G_LOG_LEVEL_DEBUG ? test->debug_ : test->warnings_).emplace_back(message);
        },
        this);
  }

  // The order matters: the item goes first, while its connection is still open and its messages
  // are still caught, and the connections go last.
  void TearDown() override {
    item_.reset();
    g_log_remove_handler(nullptr, warningHandler_);
    // A test may end with the call still held. Answering hands the invocation back to GDBus, which
    // releases it, so a test that has disposed of it must have set held_ to null.
    if (held_) g_dbus_method_invocation_return_value(held_, nullptr);
    g_dbus_connection_unregister_object(watcherBus_, watcherObject_);
    for (GDBusConnection* bus : {itemBus_, hostBus_, watcherBus_}) {
      // A test may have closed the watcher's connection already to play a watcher that has gone.
      // The reference is still ours then and is dropped either way.
      if (!g_dbus_connection_is_closed(bus)) g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
  }

  // Notes the call before choosing an answer, so registrations_ grows even when the call is
  // refused or held, and tests can wait on it to know that the request has arrived.
  static void onWatcherCall(GDBusConnection*, const char* sender, const char*, const char*,
                            const char*, GVariant* parameters, GDBusMethodInvocation* invocation,
                            gpointer self) {
    auto* test = static_cast<TrayItem*>(self);
    // Borrowed from parameters by the "&s" format, not to be freed. The line that records it makes
    // a copy.
    const char* service;
    g_variant_get(parameters, "(&s)", &service);
    test->registrations_.push_back(std::string(sender) + " " + service);
    if (test->watcherAnswer_ == "hold") {
      // Returning without an answer leaves the invocation with us, and the item's call stays
      // pending until a test or TearDown deals with it.
      test->held_ = invocation;
    } else if (test->watcherAnswer_ == "refuse") {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.test.Refused", "no room");
    } else {
      // Null stands for the empty tuple, which fits a method declared without results.
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  Item::Description description() {
    Item::Description d;
    d.id = "test-item";
    d.category = "ApplicationStatus";
    d.title = "Test";
    // Two pixels in one row, four bytes each with alpha first: 0xff, 1, 2, 3 is opaque and 0x80,
    // 4, 5, 6 about half so.
    d.icon = {2, 1, {0xff, 1, 2, 3, 0x80, 4, 5, 6}};
    // Over D-Bus the entries have ids from 1 in this order, with 0 for the root: "Open it" is 1,
    // the empty entry a separator with id 2, and "Quit_now" 3. The underscore in the last checks
    // escaping, as menus take a single one for an access key mark.
    d.menu = {{"Open it", [this] { ++opened_; }},
              {},
              {"Quit_now", [this] {
                 // Counted before the reset, since ending the item may destroy this very function
                 // together with its captured pointer.
                 ++quit_;
                 item_.reset();  // as a quit ends the application and the item with it
               }}};
    d.activate = [this] { ++activated_; };
    // Read when the description is built, so a test must set showsMenu_ before makeItem. Otherwise
    // the item has no showMenu at all, which is a case of its own for ContextMenu.
    if (showsMenu_) {
      d.showMenu = [this](int x, int y) {
        menusShown_.push_back(std::to_string(x) + "," + std::to_string(y));
      };
    }
    return d;
  }

  // Only starts things off: the watcher sees the registration once the loop turns. Drop an earlier
  // item before calling this again, because the new one is built before the assignment destroys
  // the old, and both would claim the same paths on itemBus_.
  void makeItem() {
    item_ = std::make_unique<Item>(itemBus_, g_dbus_connection_get_unique_name(watcherBus_),
                                   description());
  }

  Reply call(const char* path, const char* interface, const char* method, GVariant* parameters) {
    return callFrom(hostBus_, path, interface, method, parameters);
  }
  // Addresses the item's connection by unique name, so it also works after the item has gone: the
  // connection is still there and answers with an error for the absent object.
  Reply callFrom(GDBusConnection* from, const char* path, const char* interface, const char* method,
                 GVariant* parameters) {
    Reply reply;
    bool done = false;
    // Lives on this stack frame, and the callback writes through it. That holds because the
    // function does not return until the callback has set done.
    struct Pending {
      Reply* reply;
      bool* done;
    } pending{&reply, &done};
    g_dbus_connection_call(
        from, g_dbus_connection_get_unique_name(itemBus_), path, interface, method, parameters,
        nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          auto* p = static_cast<Pending*>(data);
          GError* error = nullptr;
          GVariant* value =
              g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (value) {
            gchar* text = g_variant_print(value, FALSE);
            p->reply->text = text;
            g_free(text);
            g_variant_unref(value);
          } else {
            // Null when the error did not come as a D-Bus error reply, for instance when the
            // sending connection is closed. The message then stands in, so that error is not left
            // empty on failure.
            gchar* name = g_dbus_error_get_remote_error(error);
            p->reply->error = name ? name : error->message;
            g_free(name);
            g_error_free(error);
          }
          *p->done = true;
        },
        &pending);
    iterateUntil([&] { return done; });
    return reply;
  }
  Reply menu(const char* method, GVariant* parameters) {
    return call(Item::kMenuPath, "com.canonical.dbusmenu", method, parameters);
  }
  Reply property(const char* path, const char* interface, const char* name) {
    return call(path, "org.freedesktop.DBus.Properties", "Get",
                g_variant_new("(ss)", interface, name));
  }

  static GTestDBus* bus_;
  GDBusConnection* itemBus_ = nullptr;
  GDBusConnection* hostBus_ = nullptr;
  GDBusConnection* watcherBus_ = nullptr;
  guint watcherObject_ = 0;
  guint warningHandler_ = 0;
  // "hold" and "refuse" are told apart in onWatcherCall; any other value accepts.
  std::string watcherAnswer_ = "accept";
  // Set only while a "hold" call awaits its answer. Whoever answers or releases it must set this
  // back to null, or TearDown answers it a second time.
  GDBusMethodInvocation* held_ = nullptr;
  std::vector<std::string> registrations_;
  std::vector<std::string> warnings_;
  std::vector<std::string> debug_;
  std::unique_ptr<Item> item_;
  int opened_ = 0, quit_ = 0, activated_ = 0;
  bool showsMenu_ = false;
  std::vector<std::string> menusShown_;
};
GTestDBus* TrayItem::bus_ = nullptr;

TEST_F(TrayItem, RegistersByItsBusNameWithTheWatcherAndShowsItsDescription) {
  makeItem();
  iterateUntil([&] { return item_->registered(); });
  const std::string name = g_dbus_connection_get_unique_name(itemBus_);
  // One entry exactly, sender and then argument: the item registers once and passes its own unique
  // name as the service.
  EXPECT_EQ(registrations_, std::vector<std::string>{name + " " + name});
  EXPECT_TRUE(warnings_.empty());

  struct Case {
    const char* name;
    const char* value;
  };
  const Case item[] = {
      {"Id", "(<'test-item'>,)"},
      {"Category", "(<'ApplicationStatus'>,)"},
      {"Title", "(<'Test'>,)"},
      {"Status", "(<'Active'>,)"},
      {"Menu", "(<objectpath '/StatusNotifierItem/Menu'>,)"},
      // A primary click is Activate; the menu comes on a secondary one.
      {"ItemIsMenu", "(<false>,)"},
      {"IconName", "(<''>,)"},
      {"IconPixmap", "(<[(2, 1, [byte 0xff, 0x01, 0x02, 0x03, 0x80, 0x04, 0x05, 0x06])]>,)"},
      {"AttentionIconPixmap", "(<@a(iiay) []>,)"},
      {"ToolTip", "(<('', @a(iiay) [], 'Test', '')>,)"},
  };
  for (const Case& c : item) {
    EXPECT_EQ(property(Item::kItemPath, "org.kde.StatusNotifierItem", c.name).text, c.value)
        << c.name;
  }
  const Case menu[] = {{"Version", "(<uint32 3>,)"},
                       {"TextDirection", "(<'ltr'>,)"},
                       {"Status", "(<'normal'>,)"},
                       {"IconThemePath", "(<@as []>,)"}};
  for (const Case& c : menu) {
    EXPECT_EQ(property(Item::kMenuPath, "com.canonical.dbusmenu", c.name).text, c.value) << c.name;
  }
}

TEST_F(TrayItem, MenuQueriesAsHostsAskThem) {
  makeItem();
  // Revision 1, then the root as id, properties and children, each child wrapped in a variant.
  // Inside a variant the printer spells out types it could not infer, hence "@av []" there and a
  // plain "[]" for the outermost children. The label's underscore comes doubled.
  const char* everything =
      "(1, (0, {'children-display': <'submenu'>}, [<(1, {'label': <'Open it'>}, @av [])>, "
      "<(2, {'type': <'separator'>}, @av [])>, <(3, {'label': <'Quit__now'>}, @av [])>]))";
  struct Case {
    const char* method;
    // A floating reference, which the call takes over, so each row can be sent only once.
    GVariant* parameters;
    const char* text;
    const char* error;
  };
  const char* labels[] = {"label", nullptr};
  // Out of order and with the unknown id 9 in the middle: the reply keeps the order asked, 3 then
  // 1, and leaves 9 out.
  const gint32 someIds[] = {3, 9, 1};
  // Id 1 exists and 7 does not, so AboutToShowGroup succeeds and lists 7 among the ids not found,
  // where AboutToShow with 7 alone is an error.
  const gint32 badIds[] = {1, 7};
  // The menu has ids 0 to 3, so 4, -1, 7 and 8 are the unknown ones. Depth 0 gives the item
  // without its children, and an empty id list asks for every item. With the "label" filter the
  // root and the separator keep their places but have empty properties.
  const Case cases[] = {
      {"GetLayout", g_variant_new("(ii^as)", 0, -1, kAll), everything, ""},
      {"GetLayout", g_variant_new("(ii^as)", 0, 5, kAll), everything, ""},
      // Any negative depth is every level, the most negative too (one less would overflow).
      {"GetLayout", g_variant_new("(ii^as)", 0, INT_MIN, kAll), everything, ""},
      {"GetLayout", g_variant_new("(ii^as)", 0, -7, kAll), everything, ""},
      {"GetLayout", g_variant_new("(ii^as)", 3, INT_MIN, kAll),
       "(1, (3, {'label': <'Quit__now'>}, []))", ""},
      {"GetLayout", g_variant_new("(ii^as)", 0, 0, kAll),
       "(1, (0, {'children-display': <'submenu'>}, []))", ""},
      {"GetLayout", g_variant_new("(ii^as)", 0, -1, labels),
       "(1, (0, {}, [<(1, {'label': <'Open it'>}, @av [])>, <(2, @a{sv} {}, @av [])>, "
       "<(3, {'label': <'Quit__now'>}, @av [])>]))",
       ""},
      {"GetLayout", g_variant_new("(ii^as)", 3, -1, kAll), "(1, (3, {'label': <'Quit__now'>}, []))",
       ""},
      {"GetLayout", g_variant_new("(ii^as)", 4, -1, kAll), "",
       "org.freedesktop.DBus.Error.InvalidArgs"},
      {"GetLayout", g_variant_new("(ii^as)", -1, -1, kAll), "",
       "org.freedesktop.DBus.Error.InvalidArgs"},
      {"GetGroupProperties",
       g_variant_new("(@ai^as)",
                     g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, someIds, 3, sizeof(gint32)),
                     labels),
       "([(3, {'label': <'Quit__now'>}), (1, {'label': <'Open it'>})],)", ""},
      {"GetGroupProperties",
       g_variant_new("(@ai^as)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0), kAll),
       "([(0, {'children-display': <'submenu'>}), (1, {'label': <'Open it'>}), "
       "(2, {'type': <'separator'>}), (3, {'label': <'Quit__now'>})],)",
       ""},
      {"GetProperty", g_variant_new("(is)", 1, "label"), "(<'Open it'>,)", ""},
      {"GetProperty", g_variant_new("(is)", 2, "type"), "(<'separator'>,)", ""},
      // Properties at their default, which the layout leaves out, are answered with it.
      {"GetProperty", g_variant_new("(is)", 1, "visible"), "(<true>,)", ""},
      {"GetProperty", g_variant_new("(is)", 2, "enabled"), "(<true>,)", ""},
      {"GetProperty", g_variant_new("(is)", 0, "visible"), "(<true>,)", ""},
      {"GetProperty", g_variant_new("(is)", 1, "type"), "(<'standard'>,)", ""},
      {"GetProperty", g_variant_new("(is)", 2, "label"), "(<''>,)", ""},
      {"GetProperty", g_variant_new("(is)", 3, "toggle-state"), "(<-1>,)", ""},
      {"GetProperty", g_variant_new("(is)", 1, "no-such-property"), "",
       "org.freedesktop.DBus.Error.InvalidArgs"},
      {"GetProperty", g_variant_new("(is)", 8, "label"), "",
       "org.freedesktop.DBus.Error.InvalidArgs"},
      {"AboutToShow", g_variant_new("(i)", 0), "(false,)", ""},
      {"AboutToShow", g_variant_new("(i)", 7), "", "org.freedesktop.DBus.Error.InvalidArgs"},
      {"AboutToShowGroup",
       g_variant_new("(@ai)",
                     g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, badIds, 2, sizeof(gint32))),
       "([], [7])", ""},
  };
  for (const Case& c : cases) {
    // Printed before the call, which consumes the parameters and may free them.
    gchar* asked = g_variant_print(c.parameters, FALSE);
    const Reply reply = menu(c.method, c.parameters);
    EXPECT_EQ(reply.text, c.text) << c.method << asked;
    EXPECT_EQ(reply.error, c.error) << c.method << asked;
    g_free(asked);
  }
  // Asking about the menu must not run a command.
  EXPECT_EQ(opened_ + quit_ + activated_, 0);
}

TEST_F(TrayItem, ClicksRunTheirCommandsAndNothingElseDoes) {
  struct Case {
    const char* path;
    const char* method;
    GVariant* parameters;
    const char* error;
    int opened, quit, activated;
  };
  const char* sni = Item::kItemPath;
  const char* dbusmenu = Item::kMenuPath;
  auto event = [](int id, const char* name) {
    return g_variant_new("(isvu)", id, name, g_variant_new_int32(0), 0u);
  };
  // Method parameters must be a tuple, so the finished array is wrapped in one; "@" takes it as it
  // is, and the new tuple takes over its floating reference.
  auto group = [](std::initializer_list<std::pair<int, const char*>> events) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(isvu)"));
    for (auto [id, name] : events) {
      g_variant_builder_add(&builder, "(isvu)", id, name, g_variant_new_int32(0), 0u);
    }
    return g_variant_new("(@a(isvu))", g_variant_builder_end(&builder));
  };
  // An unknown id in a group is passed over as long as another is known: 1, 6, 1 runs "Open it"
  // once, for its one "clicked", without an error. A group of unknown ids alone, 6 and -1, fails.
  // Clicks on the root or the separator succeed and do nothing.
  const Case cases[] = {
      {dbusmenu, "Event", event(1, "clicked"), "", 1, 0, 0},
      {dbusmenu, "Event", event(1, "hovered"), "", 0, 0, 0},
      {dbusmenu, "Event", event(2, "clicked"), "", 0, 0, 0},
      {dbusmenu, "Event", event(0, "clicked"), "", 0, 0, 0},
      {dbusmenu, "Event", event(5, "clicked"), "org.freedesktop.DBus.Error.InvalidArgs", 0, 0, 0},
      {dbusmenu, "EventGroup", group({{1, "clicked"}, {6, "clicked"}, {1, "opened"}}), "", 1, 0, 0},
      {dbusmenu, "EventGroup", group({{6, "clicked"}, {-1, "clicked"}}),
       "org.freedesktop.DBus.Error.InvalidArgs", 0, 0, 0},
      {sni, "Activate", g_variant_new("(ii)", 10, 10), "", 0, 0, 1},
      {sni, "SecondaryActivate", g_variant_new("(ii)", 10, 10), "", 0, 0, 0},
      {sni, "Scroll", g_variant_new("(is)", 1, "vertical"), "", 0, 0, 0},
      // Last: it ends the item, from within its own handler.
      {dbusmenu, "Event", event(3, "clicked"), "", 0, 1, 0},
  };
  makeItem();
  for (const Case& c : cases) {
    // Cleared for each row, so the expected numbers are what that one call did.
    opened_ = quit_ = activated_ = 0;
    // Compares pointers, not text, which works because the rows are filled from the same two
    // variables.
    const bool onMenu = c.path == dbusmenu;
    const Reply reply =
        call(c.path, onMenu ? "com.canonical.dbusmenu" : "org.kde.StatusNotifierItem", c.method,
             c.parameters);
    EXPECT_EQ(reply.error, c.error) << c.method << " " << reply.text;
    EXPECT_EQ(std::vector<int>({opened_, quit_, activated_}),
              std::vector<int>({c.opened, c.quit, c.activated}))
        << c.method << " " << reply.text;
  }
  // The quit row has reset the item from inside its own Event handler, and the loop above still
  // expected that call to be answered without an error.
  EXPECT_EQ(item_, nullptr);
  // Withdrawn with it: hosts asking again find nothing there.
  EXPECT_EQ(menu("GetLayout", g_variant_new("(ii^as)", 0, -1, kAll)).error,
            "org.freedesktop.DBus.Error.UnknownMethod");
  EXPECT_EQ(property(Item::kItemPath, "org.kde.StatusNotifierItem", "Id").error,
            "org.freedesktop.DBus.Error.UnknownMethod");
}

TEST_F(TrayItem, TheClicksOfAHostWithoutAMenuOfItsOwnReachTheCommands) {
  // As a bar without a menu of its own sends them: the primary button to Activate, the middle
  // one to SecondaryActivate, the secondary one to ContextMenu, each with the pointer's place.
  struct Case {
    bool showsMenu;
    const char* method;
    int activated;
    std::vector<std::string> menus;
  };
  // Without showMenu, ContextMenu falls back to activating, so the count is 1. With it the menu is
  // shown instead, and the pointer's place arrives unchanged, the negative coordinate included:
  // "1015,-3".
  const Case cases[] = {
      {false, "Activate", 1, {}},         {false, "SecondaryActivate", 0, {}},
      {false, "ContextMenu", 1, {}},      {true, "Activate", 1, {}},
      {true, "SecondaryActivate", 0, {}}, {true, "ContextMenu", 0, {"1015,-3"}},
  };
  for (const Case& c : cases) {
    showsMenu_ = c.showsMenu;
    makeItem();
    activated_ = 0;
    menusShown_.clear();
    const Reply reply = call(Item::kItemPath, "org.kde.StatusNotifierItem", c.method,
                             g_variant_new("(ii)", 1015, -3));
    EXPECT_EQ(reply.error, "") << c.method << c.showsMenu;
    EXPECT_EQ(activated_, c.activated) << c.method << c.showsMenu;
    EXPECT_EQ(menusShown_, c.menus) << c.method << c.showsMenu;
    EXPECT_EQ(opened_ + quit_, 0);
    // Frees the object paths before the next row makes its item.
    item_.reset();
  }
}

TEST_F(TrayItem, AWatcherThatRefusesOrGoesWithoutAnsweringIsNoFaultOfTheLaunchers) {
  struct Case {
    const char* answer;
    // Ends the watcher's part, once it holds the call.
    std::function<void()> then;
    const char* reason;
  };
  // The "hold" row has to stay last, because it closes the connection that the watcher answers on.
  const Case cases[] = {
      {"refuse", [] {}, "GDBus.Error:org.test.Refused: no room"},
      // The bus answers for a watcher that has gone.
      {"hold",
       [this] {
         g_dbus_connection_close_sync(watcherBus_, nullptr, nullptr);
         g_object_unref(held_);  // never to be answered
         // Keeps TearDown from answering an invocation already released.
         held_ = nullptr;
       },
       "GDBus.Error:org.freedesktop.DBus.Error.NoReply"},
  };
  for (const Case& c : cases) {
    watcherAnswer_ = c.answer;
    warnings_.clear();
    debug_.clear();
    makeItem();
    // The watcher must have the call before the row's step runs, since the "hold" step releases
    // held_, which is set only on arrival.
    iterateUntil([&] { return !registrations_.empty(); });
    c.then();
    // Reported somewhere: by then the item has heard the answer.
    iterateUntil([&] { return !warnings_.empty() || !debug_.empty(); });
    EXPECT_FALSE(item_->registered()) << c.answer;
    EXPECT_EQ(warnings_, std::vector<std::string>{}) << c.answer;
    ASSERT_EQ(debug_.size(), 1u) << c.answer;
    // A search that may match only at position 0, so a test for the prefix. Whatever follows the
    // reason, such as the daemon's own wording for NoReply, is left open.
    EXPECT_EQ(debug_[0].rfind(std::string("the tray did not register the item: ") + c.reason, 0),
              0u)
        << debug_[0];
    // Emptied so that the next row's wait is for its own call; a leftover entry would end that
    // wait at once.
    registrations_.clear();
    item_.reset();
  }
}

TEST_F(TrayItem, TheHostsActivationTokenReachesTheItemBeforeWhatItPrecedes) {
  // As KDE Plasma asks: the token, then Activate; the token, then a menu entry.
  std::vector<std::string> events;
  Item::Description d = description();
  d.activationToken = [&](const std::string& token) { events.push_back("token " + token); };
  d.activate = [&] { events.push_back("activate"); };
  d.menu[0].activate = [&] { events.push_back("open"); };
  // Built here and not by makeItem, which would use the fixture's unchanged description.
  item_ = std::make_unique<Item>(itemBus_, g_dbus_connection_get_unique_name(watcherBus_), d);
  const char* sni = "org.kde.StatusNotifierItem";
  // The empty token is passed on like any other, and shows up below as "token " with nothing after
  // it.
  for (const char* token : {"kwin-1_TIME5", ""}) {
    const Reply given =
        call(Item::kItemPath, sni, "ProvideXdgActivationToken", g_variant_new("(s)", token));
    EXPECT_EQ(given.error, "") << token;
    EXPECT_EQ(given.text, "()") << token;
  }
  EXPECT_EQ(call(Item::kItemPath, sni, "Activate", g_variant_new("(ii)", 3, 4)).error, "");
  call(Item::kItemPath, sni, "ProvideXdgActivationToken", g_variant_new("(s)", "kwin-2"));
  EXPECT_EQ(menu("Event", g_variant_new("(isvu)", 1, "clicked", g_variant_new_int32(0), 0u)).error,
            "");
  EXPECT_EQ(events, (std::vector<std::string>{"token kwin-1_TIME5", "token ", "activate",
                                              "token kwin-2", "open"}));
  // A token of the wrong type is refused by the bus's own checks, and reaches no one.
  EXPECT_EQ(call(Item::kItemPath, sni, "ProvideXdgActivationToken", g_variant_new("(i)", 5)).error,
            "org.freedesktop.DBus.Error.InvalidArgs");
  // Still the five from before, so the refused call did not reach the callback.
  EXPECT_EQ(events.size(), 5u);
  EXPECT_TRUE(warnings_.empty());
}

TEST_F(TrayItem, AnItemDroppedBeforeTheWatcherAnswersIsLeftAlone) {
  watcherAnswer_ = "hold";
  makeItem();
  // Waits until the registration is in the watcher's hands, so that the item is dropped with its
  // call still pending.
  iterateUntil([&] { return held_ != nullptr; });
  item_.reset();
  // An acceptance, sent once there is no item to mark as registered. The answer gives up the
  // invocation, so held_ is cleared next.
  g_dbus_method_invocation_return_value(held_, nullptr);
  held_ = nullptr;
  // The reply arrives for an item that has gone: a round trip after it, nothing reported.
  EXPECT_EQ(property(Item::kItemPath, "org.kde.StatusNotifierItem", "Id").error,
            "org.freedesktop.DBus.Error.UnknownMethod");
  EXPECT_TRUE(warnings_.empty());
}

TEST(TrayPixmap, RowsAndChannelsBecomeNetworkOrderArgb) {
  struct Case {
    // rowstride is the distance in bytes from one row's start to the next and may exceed width
    // times channels.
    int width, height, rowstride, channels;
    std::vector<std::uint8_t> pixels;
    std::vector<std::uint8_t> argb;
  };
  // Alpha moves to the front: 10, 20, 30, 40 becomes 40, 10, 20, 30. In the RGB case a row holds 2
  // x 3 = 6 bytes and the next starts at byte 8, so the 99s must not appear in the result, and
  // alpha is filled in as 255. The empty image gives no bytes.
  const Case cases[] = {
      // RGBA, rows packed.
      {2, 1, 8, 4, {10, 20, 30, 40, 50, 60, 70, 80}, {40, 10, 20, 30, 80, 50, 60, 70}},
      // RGB: opaque. Rows padded to 8 bytes, the padding not read.
      {2,
       2,
       8,
       3,
       {1, 2, 3, 4, 5, 6, 99, 99, 7, 8, 9, 10, 11, 12, 99, 99},
       {255, 1, 2, 3, 255, 4, 5, 6, 255, 7, 8, 9, 255, 10, 11, 12}},
      {0, 0, 0, 4, {}, {}},
  };
  for (const Case& c : cases) {
    const Item::Pixmap pixmap =
        pixmapFromRgba(c.width, c.height, c.rowstride, c.channels, c.pixels.data());
    EXPECT_EQ(pixmap.width, c.width);
    EXPECT_EQ(pixmap.height, c.height);
    EXPECT_EQ(pixmap.argb, c.argb);
  }
}

}  // namespace
}  // namespace quillmere::linux_backend
