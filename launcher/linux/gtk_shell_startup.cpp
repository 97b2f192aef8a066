#include "gtk_shell_startup.h"

#include <wayland-client.h>

#include <cstring>

namespace quillmere::linux_backend {

namespace {
// The part of the protocol's client side used here, as its XML description gives it: the
// requests in their order (the opcode is the index), and the one event. Neither request
// that would take a new object is sent, so no message names another interface.
constexpr char kInterfaceName[] = "gtk_shell1";
constexpr int kSetStartupId = 1;
// set_startup_id is there from the first version, which is all that is bound.
constexpr int kBoundVersion = 1;
const wl_interface* kNoTypes[] = {nullptr, nullptr};
const wl_message kRequests[] = {
    {"get_gtk_surface", "no", kNoTypes},
    {"set_startup_id", "?s", kNoTypes},
    {"system_bell", "?o", kNoTypes},
    {"notify_launch", "3s", kNoTypes},
};
const wl_message kEvents[] = {{"capabilities", "u", kNoTypes}};
const wl_interface kGtkShell = {kInterfaceName, 5, 4, kRequests, 1, kEvents};

struct Found {
  wl_registry* registry;
  wl_proxy* shell = nullptr;
};

void onGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
  auto* found = static_cast<Found*>(data);
  if (!found->shell && std::strcmp(interface, kInterfaceName) == 0) {
    found->shell =
        static_cast<wl_proxy*>(wl_registry_bind(registry, name, &kGtkShell, kBoundVersion));
  }
}

void onGlobalRemove(void*, wl_registry*, uint32_t) {}

const wl_registry_listener kRegistryListener = {&onGlobal, &onGlobalRemove};
}  // namespace

GtkShellStartup::GtkShellStartup(wl_display* display) : display_(display) {
  // GDK dispatches the connection's default queue; the globals are read on a queue of this
  // object's own, so that nothing of GDK's is dispatched from here.
  wl_event_queue* queue = wl_display_create_queue(display_);
  auto* wrapper = static_cast<wl_display*>(wl_proxy_create_wrapper(display_));
  wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapper), queue);
  Found found{wl_display_get_registry(wrapper)};
  wl_registry_add_listener(found.registry, &kRegistryListener, &found);
  wl_display_roundtrip_queue(display_, queue);
  wl_registry_destroy(found.registry);
  wl_proxy_wrapper_destroy(wrapper);
  shell_ = found.shell;
  // The shell's events (its capabilities) go to the default queue, which GDK dispatches; a
  // proxy without a listener has them dropped there.
  if (shell_) wl_proxy_set_queue(shell_, nullptr);
  wl_event_queue_destroy(queue);
}

GtkShellStartup::~GtkShellStartup() {
  if (shell_) wl_proxy_destroy(shell_);
}

void GtkShellStartup::complete(const std::string& id) {
  if (!shell_) return;
  wl_proxy_marshal_flags(shell_, kSetStartupId, nullptr, wl_proxy_get_version(shell_), 0,
                         id.c_str());
  wl_display_flush(display_);
}

}  // namespace quillmere::linux_backend
