/*
 * Keeps a PipeWire connection on a loop of its own and mirrors the daemon's nodes, ports, links,
 * clients and `default` metadata into `graph_`. Registry events fill the mirror; stream nodes and
 * the metadata are bound as well, and their listeners add running state, full properties, formats
 * and entries. Events are handled while the loop is iterated, inside a bounded wait (`serveUntil`,
 * `roundtrip`) or in `dispatch` once `pollDescriptor` is readable. Requests such as `make` and
 * `destroyNode` return before the daemon has answered: a `Made` learns its global ID or its error
 * in a later iteration.
 */
#include "connection.h"

#include <pipewire/extensions/metadata.h>
#include <pipewire/impl-module.h>
#include <pipewire/pipewire.h>
#include <spa/debug/types.h>
#include <spa/node/command.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/audio/type-info.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "earshot/pipewire/stream_routing.h"

namespace earshot::pipewire {
namespace {

// Copies the dictionary into strings of our own, since PipeWire lends it for the length of a
// callback. A null dictionary gives an empty map, and an item without a value is left out.
Properties propertiesOf(const spa_dict* dict) {
  Properties props;
  if (!dict) return props;
  const spa_dict_item* item;
  spa_dict_for_each(item, dict) {
    if (item->key && item->value) props[item->key] = item->value;
  }
  return props;
}

// 0 stands for "no object": a missing key and text that is no decimal number both give it. The
// daemon's core has ID 0, so no node or port is mistaken for it.
std::uint32_t idOf(const Properties& props, const char* key) {
  const auto it = props.find(key);
  return it == props.end() ? 0 : decimal(it->second).value_or(0);
}

// The channel positions of a raw audio format (FL, FR, ...); none for anything else.
std::vector<std::string> channelsOf(const spa_pod* format) {
  std::uint32_t mediaType = 0;
  std::uint32_t mediaSubtype = 0;
  if (!format || spa_format_parse(format, &mediaType, &mediaSubtype) < 0 ||
      mediaType != SPA_MEDIA_TYPE_audio || mediaSubtype != SPA_MEDIA_SUBTYPE_raw) {
    return {};
  }
  spa_audio_info_raw info{};
  if (spa_format_audio_raw_parse(format, &info) < 0) return {};
  std::vector<std::string> channels;
  // `position` is an array of SPA_AUDIO_MAX_CHANNELS entries, while the count comes from the
  // stream's format, so both bound the loop.
  for (std::uint32_t i = 0; i < info.channels && i < SPA_AUDIO_MAX_CHANNELS; ++i) {
    const char* name = spa_debug_type_find_short_name(spa_type_audio_channel, info.position[i]);
    // A position without a name still takes its place as an empty string, so that an index in the
    // result stays the channel's index in the stream.
    channels.emplace_back(name ? name : "");
  }
  return channels;
}

// The node name in a default.audio.sink value ({"name":"speakers"}).
std::string nameIn(const char* json) {
  // Null is what a removed entry carries. With exceptions off, malformed JSON parses to a
  // discarded value, which is no object and so ends in the empty name too.
  if (!json) return "";
  const nlohmann::json value = nlohmann::json::parse(json, nullptr, false);
  if (!value.is_object()) return "";
  const auto name = value.find("name");
  return name != value.end() && name->is_string() ? name->get<std::string>() : "";
}

}  // namespace

// A global bound for its events (a stream node for its state and full properties, the
// `default` metadata for its entries), held as pw-link holds a proxy: destroyed when the
// daemon removes the object, its listeners off once it is destroyed, whoever destroys it.
struct Connection::Bound {
  // The event handlers reach the graph through `owner` and look their object up by `id`, so a
  // `Bound` must not outlive its connection.
  Connection* owner;
  std::uint32_t id;
  pw_proxy* proxy;
  spa_hook object{};
  spa_hook events{};
  // Set by `watchFormat` with its first subscription, so that asking again for the same node sends
  // nothing.
  bool formatWatched = false;

  // Destroying the proxy runs the `destroy` handler set in `bind`, which takes both hooks off.
  // When the daemon removed the object first, that has happened already and `proxy` is null.
  ~Bound() {
    if (proxy) pw_proxy_destroy(proxy);
  }
};

// The listener holds `this`, so a `Made` has to stay at one address for as long as its proxy
// lives; `make` hands it out in a unique_ptr. The event table is static because PipeWire keeps a
// pointer to it, not a copy.
Made::Made(pw_proxy* proxy) : proxy_(proxy), listener_(std::make_unique<spa_hook>()) {
  static const pw_proxy_events events = [] {
    pw_proxy_events e{};
    e.version = PW_VERSION_PROXY_EVENTS;
    e.bound = [](void* data, std::uint32_t global) { static_cast<Made*>(data)->global_ = global; };
    // The object went away on the daemon's side. An error reported before says more than -ENOENT
    // and is kept. Destroying the proxy here runs the `destroy` handler below.
    e.removed = [](void* data) {
      auto* made = static_cast<Made*>(data);
      if (made->error_ == 0) made->error_ = -ENOENT;
      pw_proxy_destroy(made->proxy_);
    };
    // Runs whoever destroys the proxy. The hook comes off while the proxy's listener list still
    // exists, and the null `proxy_` keeps the destructor from destroying it a second time.
    e.destroy = [](void* data) {
      auto* made = static_cast<Made*>(data);
      spa_hook_remove(made->listener_.get());
      made->proxy_ = nullptr;
    };
    // Callers test the error against 0, so a result that is not negative is turned into -EIO and
    // still counts as a failure.
    e.error = [](void* data, int, int res, const char*) {
      static_cast<Made*>(data)->error_ = res < 0 ? res : -EIO;
    };
    return e;
  }();
  std::memset(listener_.get(), 0, sizeof(spa_hook));
  pw_proxy_add_listener(proxy_, listener_.get(), &events, this);
}

// The daemon's object goes with its proxy, except one made with PW_KEY_OBJECT_LINGER set to
// "true", which stays until its global is destroyed.
Made::~Made() {
  if (proxy_) pw_proxy_destroy(proxy_);
}

Connection::Connection(int interruptFd, std::chrono::milliseconds answerBound,
                       std::chrono::milliseconds cleanUpBound)
    : answerBound_(answerBound), cleanUpBound_(cleanUpBound) {
  pw_init(nullptr, nullptr);
  loop_ = pw_loop_new(nullptr);
  if (!loop_) return;
  // Not the client library's configuration: of the modules it names, earshot uses the protocol
  // and the metadata's interface alone (its nodes are made by the daemon's adapter factory), and
  // loading the others is a quarter of connecting. No D-Bus support: nothing earshot loads uses
  // it, and its plugin brings libdbus into every run.
  context_ = pw_context_new(
      loop_, pw_properties_new(PW_KEY_CONFIG_NAME, "null", "support.dbus", "false", nullptr), 0);
  if (!context_) return;
  for (const char* module : {"libpipewire-module-protocol-native", "libpipewire-module-metadata"}) {
    if (!pw_context_load_module(context_, module, nullptr, nullptr)) return;
  }
  pw_loop_enter(loop_);
  // A descriptor of its own: the hold watches the same one on this loop, and one epoll set
  // takes each descriptor once.
  const int interrupt = interruptFd >= 0 ? fcntl(interruptFd, F_DUPFD_CLOEXEC, 0) : -1;
  if (interrupt >= 0) {
    // `true` gives the duplicate to the event source, which closes it when the destructor destroys
    // the source; the caller's own descriptor stays open.
    interruptWatch_ = pw_loop_add_io(
        loop_, interrupt, SPA_IO_IN, true,
        [](void* data, int, std::uint32_t) {
          auto* self = static_cast<Connection*>(data);
          // The descriptor is left unread here, so it would wake every later iteration if the
          // watch stayed on; its mask is cleared below. `interruptedAt_` therefore keeps the
          // moment of the first wake-up, from which `serveUntil` counts the clean-up time.
          self->interrupted_ = true;
          self->interruptedAt_ = std::chrono::steady_clock::now();
          // The hold reads the descriptor itself.
          pw_loop_update_io(self->loop_, self->interruptWatch_, 0);
        },
        this);
  }
  pw_properties* props = pw_properties_new(PW_KEY_APP_NAME, kClientName, nullptr);
  if (!props) return;
  // The context takes ownership of `props`, whether or not it connects, so they are not freed
  // here.
  core_ = pw_context_connect(context_, props, 0);
  if (!core_) return;

  static const pw_core_events coreEvents = [] {
    pw_core_events e{};
    e.version = PW_VERSION_CORE_EVENTS;
    e.done = &Connection::onDone;
    e.error = &Connection::onError;
    return e;
  }();
  coreListener_ = std::make_unique<spa_hook>();
  std::memset(coreListener_.get(), 0, sizeof(spa_hook));
  pw_core_add_listener(core_, coreListener_.get(), &coreEvents, this);

  registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
  if (!registry_) {
    lost_ = true;
    return;
  }
  static const pw_registry_events registryEvents = [] {
    pw_registry_events e{};
    e.version = PW_VERSION_REGISTRY_EVENTS;
    e.global = &Connection::onGlobal;
    e.global_remove = &Connection::onGlobalRemove;
    return e;
  }();
  static const pw_proxy_events registryProxyEvents = [] {
    pw_proxy_events e{};
    e.version = PW_VERSION_PROXY_EVENTS;
    // Takes off both hooks on the registry's proxy. The null `registry_` then tells the destructor
    // and `destroyNode` that there is nothing left to use.
    e.destroy = [](void* data) {
      auto* self = static_cast<Connection*>(data);
      spa_hook_remove(self->registryListener_.get());
      spa_hook_remove(self->registryProxyListener_.get());
      self->registry_ = nullptr;
    };
    e.error = [](void* data, int, int res, const char*) {
      static_cast<Connection*>(data)->lastError_ = res < 0 ? res : -EIO;
    };
    return e;
  }();
  registryListener_ = std::make_unique<spa_hook>();
  registryProxyListener_ = std::make_unique<spa_hook>();
  std::memset(registryListener_.get(), 0, sizeof(spa_hook));
  std::memset(registryProxyListener_.get(), 0, sizeof(spa_hook));
  // Events are delivered only while the loop runs, so a listener added now, before the first round
  // trip, misses none of the globals the daemon announces.
  pw_registry_add_listener(registry_, registryListener_.get(), &registryEvents, this);
  pw_proxy_add_listener(reinterpret_cast<pw_proxy*>(registry_), registryProxyListener_.get(),
                        &registryProxyEvents, this);
  // The globals, then what the objects bound on the way report.
  if (!roundtrip() || !roundtrip()) lost_ = true;
  // Until here an interrupt breaks a wait off at once, as nothing has been made yet. From now on
  // it leaves `cleanUpBound_` for removing what the run made.
  connecting_ = false;
}

// Takes things down in the reverse of their making: bound proxies and the registry before the core
// they belong to, then the context, and last the loop they all run on.
Connection::~Connection() {
  bound_.clear();
  metadata_.reset();
  if (registry_) pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
  if (core_) {
    // The core has no `destroy` handler here that would take its listener off, so it is removed by
    // hand before the disconnect frees the core.
    spa_hook_remove(coreListener_.get());
    pw_core_disconnect(core_);
  }
  if (interruptWatch_) pw_loop_destroy_source(loop_, interruptWatch_);
  if (context_) {
    pw_loop_leave(loop_);
    pw_context_destroy(context_);
  }
  if (loop_) pw_loop_destroy(loop_);
}

// Binds a global so that it reports its own events to `events`, with the new `Bound` as their
// data. On failure the graph keeps what the registry announced, and only `lastError_` tells of it.
void Connection::bind(std::uint32_t id, const char* type, std::uint32_t version,
                      const void* events) {
  auto* proxy = static_cast<pw_proxy*>(pw_registry_bind(registry_, id, type, version, 0));
  if (!proxy) {
    lastError_ = -errno;
    return;
  }
  static const pw_proxy_events proxyEvents = [] {
    pw_proxy_events e{};
    e.version = PW_VERSION_PROXY_EVENTS;
    // Only the proxy goes here; the `Bound` itself stays, with a null proxy, until
    // `onGlobalRemove` erases it or `dropMetadata` resets it.
    e.removed = [](void* data) { pw_proxy_destroy(static_cast<Bound*>(data)->proxy); };
    e.destroy = [](void* data) {
      auto* bound = static_cast<Bound*>(data);
      spa_hook_remove(&bound->object);
      spa_hook_remove(&bound->events);
      bound->proxy = nullptr;
    };
    e.error = [](void* data, int, int res, const char*) {
      static_cast<Bound*>(data)->owner->lastError_ = res < 0 ? res : -EIO;
    };
    return e;
  }();
  // Made on the heap before the listeners are added: they keep its address, which stays the same
  // when the pointer moves into `metadata_` or `bound_`.
  auto bound = std::unique_ptr<Bound>(new Bound{this, id, proxy});
  pw_proxy_add_listener(proxy, &bound->events, &proxyEvents, bound.get());
  pw_proxy_add_object_listener(proxy, &bound->object, events, bound.get());
  if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0) {
    metadata_ = std::move(bound);
    // Goes up with each metadata bound, so a changed count shows that entries seen or set before
    // belonged to another object.
    ++graph_.metadataGeneration;
  } else {
    bound_[id] = std::move(bound);
  }
}

// The entries are those of the metadata object and go with it. A new one reports its own after it
// is bound, and nothing of the old must mix with them.
void Connection::dropMetadata() {
  metadata_.reset();
  graph_.defaultSink.clear();
  graph_.targets.clear();
  graph_.nodeTargets.clear();
  graph_.records.clear();
  graph_.recordNodes.clear();
}

void Connection::onGlobal(void* data, std::uint32_t id, std::uint32_t, const char* type,
                          std::uint32_t, const spa_dict* dict) {
  auto* self = static_cast<Connection*>(data);
  Graph& graph = self->graph_;
  Properties props = propertiesOf(dict);
  if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
    // Read before `props` is moved into the graph.
    const bool stream = props["media.class"] == kStreamClass;
    graph.nodes[id].props = std::move(props);
    // Nodes other than streams are not bound: they keep the few properties the registry announces,
    // and `running` and `channels` are not updated for them.
    if (!stream) return;
    static const pw_node_events nodeEvents = [] {
      pw_node_events e{};
      e.version = PW_VERSION_NODE_EVENTS;
      e.info = [](void* data, const pw_node_info* info) {
        auto* bound = static_cast<Bound*>(data);
        auto node = bound->owner->graph_.nodes.find(bound->id);
        if (node == bound->owner->graph_.nodes.end()) return;
        node->second.running = info->state == PW_NODE_STATE_RUNNING;
        // An info event may carry a change of state alone. Properties are merged over those
        // already known, so a key the event does not name keeps its value.
        if (info->change_mask & PW_NODE_CHANGE_MASK_PROPS) {
          for (auto& [key, value] : propertiesOf(info->props)) node->second.props[key] = value;
        }
      };
      e.param = [](void* data, int, std::uint32_t id, std::uint32_t, std::uint32_t,
                   const spa_pod* param) {
        auto* bound = static_cast<Bound*>(data);
        auto node = bound->owner->graph_.nodes.find(bound->id);
        // Comes only after `watchFormat` has subscribed. A cleared format arrives as a null pod,
        // for which `channelsOf` gives no channels, so the old ones do not linger.
        if (id == SPA_PARAM_Format && node != bound->owner->graph_.nodes.end()) {
          node->second.channels = channelsOf(param);
        }
      };
      return e;
    }();
    self->bind(id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, &nodeEvents);
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Port) == 0) {
    graph.ports[id] = {idOf(props, PW_KEY_NODE_ID), props[PW_KEY_PORT_DIRECTION] == "out",
                       props[PW_KEY_PORT_MONITOR] == "true", props[PW_KEY_AUDIO_CHANNEL]};
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Link) == 0) {
    graph.links[id] = {idOf(props, PW_KEY_LINK_OUTPUT_NODE), idOf(props, PW_KEY_LINK_OUTPUT_PORT),
                       idOf(props, PW_KEY_LINK_INPUT_NODE), idOf(props, PW_KEY_LINK_INPUT_PORT)};
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Client) == 0) {
    graph.clients[id].props = std::move(props);
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0 &&
             props[PW_KEY_METADATA_NAME] == "default") {
    // A session manager that starts again makes a new one.
    static const pw_metadata_events metadataEvents = [] {
      pw_metadata_events e{};
      e.version = PW_VERSION_METADATA_EVENTS;
      e.property = &Connection::onProperty;
      return e;
    }();
    // While the bound metadata lives, another of the same name is ignored. One whose proxy has
    // gone is replaced, its entries cleared first.
    if (self->metadata_ && self->metadata_->proxy) return;
    self->dropMetadata();
    self->bind(id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, &metadataEvents);
  }
}

// The event gives no type, so the ID is erased from every map; where it is absent that does
// nothing. The daemon uses IDs again, so a target or record left behind would be taken for a later
// node's.
void Connection::onGlobalRemove(void* data, std::uint32_t id) {
  auto* self = static_cast<Connection*>(data);
  if (self->metadata_ && self->metadata_->id == id) self->dropMetadata();
  self->graph_.nodes.erase(id);
  self->graph_.ports.erase(id);
  self->graph_.links.erase(id);
  self->graph_.clients.erase(id);
  self->graph_.targets.erase(id);
  self->graph_.nodeTargets.erase(id);
  self->graph_.records.erase(id);
  self->graph_.recordNodes.erase(id);
  self->bound_.erase(id);
}

int Connection::onProperty(void* data, std::uint32_t subject, const char* key, const char* type,
                           const char* value) {
  static_cast<Bound*>(data)->owner->apply(subject, key, type, value);
  return 0;
}

// Enters one metadata change into the graph, for the daemon's events and for `setMetadata` alike.
// A null value removes the subject's entry under the key, a null key removes all of the subject's
// entries.
void Connection::apply(std::uint32_t subject, const char* key, const char* type,
                       const char* value) {
  Graph& graph = graph_;
  const auto set = [&](std::map<std::uint32_t, Target>& entries) {
    if (value) {
      entries[subject] = {type ? type : "", value};
    } else {
      entries.erase(subject);
    }
  };
  if (!key) {
    // The default sink is an entry of subject 0, so clearing any other subject leaves it alone.
    if (subject == 0) graph.defaultSink.clear();
    graph.targets.erase(subject);
    graph.nodeTargets.erase(subject);
    graph.records.erase(subject);
    graph.recordNodes.erase(subject);
  } else if (subject == 0 && std::strcmp(key, "default.audio.sink") == 0) {
    graph.defaultSink = nameIn(value);
  } else if (std::strcmp(key, kTargetObjectKey) == 0) {
    set(graph.targets);
  } else if (std::strcmp(key, kTargetNodeKey) == 0) {
    set(graph.nodeTargets);
  } else if (std::strcmp(key, kRecordKey) == 0) {
    // A record that cannot be read says no more than that the stream was held.
    const std::optional<Target> origin = value ? recordOf(value) : std::nullopt;
    const std::optional<Target> node = value ? recordNodeOf(value) : std::nullopt;
    if (value) {
      graph.records[subject] = origin.value_or(Target{});
    } else {
      graph.records.erase(subject);
    }
    // Unlike the origin, a node part that cannot be read leaves no entry. An earlier one is
    // dropped as well, so that both maps speak of the same record.
    if (node) {
      graph.recordNodes[subject] = *node;
    } else {
      graph.recordNodes.erase(subject);
    }
  }
}

void Connection::onDone(void* data, std::uint32_t id, int seq) {
  auto* self = static_cast<Connection*>(data);
  // The sequence number is compared because the answer to a round trip that timed out may still
  // come later, and must not complete the next one.
  if (id == PW_ID_CORE && seq == self->pendingSeq_) self->synced_ = true;
}

void Connection::onError(void* data, std::uint32_t id, int, int res, const char*) {
  // An error on any object (a link refused, a metadata write denied) is the run's latest
  // failure; the object's own listener hears of it too.
  auto* self = static_cast<Connection*>(data);
  self->lastError_ = res < 0 ? res : -EIO;
  // -EPIPE on the core means that the daemon's end of the connection is gone; other errors concern
  // single requests and leave the connection in use.
  if (id == PW_ID_CORE && res == -EPIPE) self->lost_ = true;
}

int Connection::iterate(int timeoutMs) {
  const int result = pw_loop_iterate(loop_, timeoutMs);
  // A system call cut short by a signal is no failure; another negative result means the loop can
  // no longer be served.
  if (result < 0 && result != -EINTR) lost_ = true;
  return result;
}

// Runs the loop until `done`, at most for `limit`. After an interrupt the clean-up time bounds it
// too, counted from the interrupt and shared by all later waits: with a limit of 2000 ms, a
// clean-up bound of 500 ms and an interrupt 300 ms into the wait, it ends at 800 ms, and a wait
// begun after that returns without running the loop. A condition that already holds gives true
// even when the connection is lost.
bool Connection::serveUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done() && connected()) {
    auto until = deadline;
    if (interrupted_) {
      if (connecting_) break;
      until = std::min(until, interruptedAt_ + cleanUpBound_);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          until - std::chrono::steady_clock::now())
                          .count();
    // The cast cuts fractions off, so less than a millisecond left counts as none. A negative
    // value must not reach the loop, which would take it as a wait without end.
    if (left <= 0) break;
    iterate(static_cast<int>(left));
  }
  return done();
}

// The daemon answers requests in order, so once the sync's answer is in, the events caused by the
// requests sent before it have been handled.
bool Connection::roundtrip() {
  if (!connected()) return false;
  synced_ = false;
  // The answer is read only when the loop runs, so `pendingSeq_` is set before `onDone` can
  // compare it.
  pendingSeq_ = pw_core_sync(core_, PW_ID_CORE, 0);
  if (serveUntil([this] { return synced_; }, answerBound_)) return true;
  // With a lost connection the error that reported the loss is kept instead.
  if (connected()) lastError_ = -ETIMEDOUT;
  return false;
}

// Asks the daemon's `factory` for an object. A result that is not null means only that the request
// was queued: the `Made` has no global until the daemon binds it, and a refusal shows in its
// `error()`, so callers serve the loop before relying on it.
std::unique_ptr<Made> Connection::make(const char* factory, const char* type, std::uint32_t version,
                                       const Properties& props) {
  if (!connected()) return nullptr;
  // By default an object goes with the connection. The loop below replaces this value where
  // `props` carries the key, as the capture device's source does.
  pw_properties* dict = pw_properties_new(PW_KEY_OBJECT_LINGER, "false", nullptr);
  if (!dict) {
    lastError_ = -ENOMEM;
    return nullptr;
  }
  for (const auto& [key, value] : props) pw_properties_set(dict, key.c_str(), value.c_str());
  auto* proxy =
      static_cast<pw_proxy*>(pw_core_create_object(core_, factory, type, version, &dict->dict, 0));
  // The request was written out during the call above, so the dictionary is no longer needed,
  // whether or not a proxy came back.
  pw_properties_free(dict);
  if (!proxy) {
    lastError_ = -errno;
    return nullptr;
  }
  return std::make_unique<Made>(proxy);
}

std::unique_ptr<Made> Connection::link(std::uint32_t outputNode, std::uint32_t outputPort,
                                       std::uint32_t inputNode, std::uint32_t inputPort) {
  return make("link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK,
              {{PW_KEY_LINK_OUTPUT_NODE, std::to_string(outputNode)},
               {PW_KEY_LINK_OUTPUT_PORT, std::to_string(outputPort)},
               {PW_KEY_LINK_INPUT_NODE, std::to_string(inputNode)},
               {PW_KEY_LINK_INPUT_PORT, std::to_string(inputPort)}});
}

// None means that a node or its ports are not there yet and the caller may try again later. A
// vector means that the links were asked for; one whose request could not be sent is missing from
// it.
std::optional<std::vector<std::unique_ptr<Made>>> Connection::linkStereo(std::uint32_t from,
                                                                         std::uint32_t to) {
  const StereoPorts out = stereoPorts(graph_, from, true);
  const StereoPorts in = stereoPorts(graph_, to, false);
  if (from == 0 || to == 0 || !out.complete() || !in.complete()) return std::nullopt;
  std::vector<std::unique_ptr<Made>> links;
  // A mono input gives the same port for both sides: with outputs 40 and 41 and the input 50, only
  // 40 to 50 is linked.
  if (auto made = link(from, out.left, to, in.left)) links.push_back(std::move(made));
  // Into a mono input the left side alone: both would sum to twice the level.
  if (in.right != in.left) {
    if (auto made = link(from, out.right, to, in.right)) links.push_back(std::move(made));
  }
  return links;
}

// Does nothing once the node's proxy has gone, for instance after the daemon removed the node.
void Connection::setNodeParam(const Made& node, std::uint32_t id, const spa_pod* param) {
  if (node.proxy()) pw_node_set_param(reinterpret_cast<pw_node*>(node.proxy()), id, 0, param);
}

bool Connection::hasMetadata() const {
  return metadata_ && metadata_->proxy;
}

void Connection::destroyNode(std::uint32_t global) {
  if (!connected() || !registry_) return;
  // WirePlumber 0.4 suspends a node that has been idle for five seconds from a timer that it
  // keeps when another client destroys the node, and crashes when that fires. A node's change
  // of state clears the timer: the node is suspended first, in the same batch of requests.
  auto* node = static_cast<pw_proxy*>(
      pw_registry_bind(registry_, global, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
  // When the bind failed, the destroy request below is sent all the same, without the suspend.
  if (node) {
    const spa_command suspend = SPA_NODE_COMMAND_INIT(SPA_NODE_COMMAND_Suspend);
    pw_node_send_command(reinterpret_cast<pw_node*>(node), &suspend);
  }
  // Only queued: the node stays in `graph_` until the daemon reports its removal, so a caller that
  // needs it gone makes a round trip.
  pw_registry_destroy(registry_, global);
  if (node) pw_proxy_destroy(node);
}

void Connection::setMetadata(std::uint32_t subject, const std::string& key, const Target& value) {
  if (!metadata_ || !metadata_->proxy) return;
  auto* metadata = reinterpret_cast<pw_metadata*>(metadata_->proxy);
  // An empty value asks for removal, which the metadata interface expresses as a null value; a
  // type alone would mean nothing and is dropped with it.
  const char* type = value.value.empty() || value.type.empty() ? nullptr : value.type.c_str();
  const char* text = value.value.empty() ? nullptr : value.value.c_str();
  pw_metadata_set_property(metadata, subject, key.c_str(), type, text);
  // The graph shows the change at once, so code that reads it before the daemon's own event comes
  // does not act on the old entry. That event then sets the same entry again, which changes
  // nothing.
  apply(subject, key.c_str(), type, text);
}

// Asks for a stream's format, now and at each change; `channels` is filled in a later iteration.
// Nodes that are not bound, so all but streams, are passed over.
void Connection::watchFormat(std::uint32_t node) {
  const auto bound = bound_.find(node);
  if (bound == bound_.end() || !bound->second->proxy || bound->second->formatWatched) return;
  bound->second->formatWatched = true;
  std::uint32_t ids[] = {SPA_PARAM_Format};
  pw_node_subscribe_params(reinterpret_cast<pw_node*>(bound->second->proxy), ids, 1);
}

int Connection::pollDescriptor() const {
  // The loop's own descriptor, which stands for all its sources: when it turns readable,
  // `dispatch` handles what is waiting.
  return connected() ? pw_loop_get_fd(loop_) : -1;
}

// Handles what is waiting without blocking and calls `changed` after each iteration that handled
// something. `changed` may make requests of its own, but has to come to rest, since the loop ends
// only when an iteration finds nothing. False once the connection is lost.
bool Connection::dispatch(const std::function<void()>& changed) {
  // Each iteration sends what was asked before it; the last one finds nothing to handle.
  while (connected()) {
    if (iterate(0) <= 0 || !connected()) break;
    changed();
  }
  return connected();
}

}  // namespace earshot::pipewire
