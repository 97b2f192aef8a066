// A pointer device for a wlroots compositor (sway) that has none, through the compositor's
// virtual-pointer protocol: clicks as a user's mouse would.
//
//   virtual_pointer WIDTH HEIGHT
//
// makes the device on a layout of WIDTH x HEIGHT and prints "ready" once the compositor has
// it; then for each line "X Y BUTTON" on standard input (BUTTON a Linux input code: 272 left,
// 273 right, 274 middle) moves to (X, Y), presses and releases the button, and prints "done"
// once the compositor has taken them. Exits 0 at the end of its input, 1 when the compositor
// has no such protocol.
#include <wayland-client.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

// The requests of the protocol's two interfaces, in their order (the opcode is the index).
const wl_interface* manager_types[] = {nullptr, nullptr, nullptr, nullptr};
const wl_interface* no_types[] = {nullptr, nullptr, nullptr, nullptr, nullptr};
extern const wl_interface virtual_pointer_interface;
const wl_interface* create_types[] = {nullptr, &virtual_pointer_interface};

const wl_message virtual_pointer_requests[] = {
    {"motion", "uff", no_types},   {"motion_absolute", "uuuuu", no_types},
    {"button", "uuu", no_types},   {"axis", "uuf", no_types},
    {"frame", "", no_types},       {"axis_source", "u", no_types},
    {"axis_stop", "uu", no_types}, {"axis_discrete", "uufi", no_types},
    {"destroy", "", no_types},
};
const wl_interface virtual_pointer_interface = {"zwlr_virtual_pointer_v1", 1, 9,
                                                virtual_pointer_requests,  0, nullptr};
const wl_message manager_requests[] = {
    {"create_virtual_pointer", "?on", create_types},
    {"destroy", "", manager_types},
};
const wl_interface manager_interface = {
    "zwlr_virtual_pointer_manager_v1", 1, 2, manager_requests, 0, nullptr};

enum { kCreate = 0 };
enum { kMotionAbsolute = 1, kButton = 2, kFrame = 4, kDestroy = 8 };

wl_proxy* manager = nullptr;

void onGlobal(void*, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
  if (std::strcmp(interface, manager_interface.name) == 0) {
    manager = static_cast<wl_proxy*>(wl_registry_bind(registry, name, &manager_interface, 1));
  }
}
void onGlobalRemove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener listener = {&onGlobal, &onGlobalRemove};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s WIDTH HEIGHT\n", argv[0]);
    return 2;
  }
  const uint32_t width = std::strtoul(argv[1], nullptr, 10);
  const uint32_t height = std::strtoul(argv[2], nullptr, 10);
  wl_display* display = wl_display_connect(nullptr);
  if (!display) return 1;
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &listener, nullptr);
  wl_display_roundtrip(display);
  if (!manager) return 1;
  auto* pointer =
      wl_proxy_marshal_flags(manager, kCreate, &virtual_pointer_interface, 1, 0, nullptr, nullptr);
  wl_display_roundtrip(display);
  std::printf("ready\n");
  std::fflush(stdout);
  uint32_t time = 0;
  unsigned x, y, button;
  while (std::scanf("%u %u %u", &x, &y, &button) == 3) {
    wl_proxy_marshal_flags(pointer, kMotionAbsolute, nullptr, 1, 0, ++time, x, y, width, height);
    wl_proxy_marshal_flags(pointer, kFrame, nullptr, 1, 0);
    for (uint32_t state : {1u, 0u}) {
      wl_proxy_marshal_flags(pointer, kButton, nullptr, 1, 0, ++time, button, state);
      wl_proxy_marshal_flags(pointer, kFrame, nullptr, 1, 0);
    }
    wl_display_roundtrip(display);
    std::printf("done\n");
    std::fflush(stdout);
  }
  wl_proxy_marshal_flags(pointer, kDestroy, nullptr, 1, WL_MARSHAL_FLAG_DESTROY);
  wl_display_roundtrip(display);
  wl_display_disconnect(display);
  return 0;
}
