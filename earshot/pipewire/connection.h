// earshot's connection to a PipeWire daemon: its own loop, the registry kept in a `Graph`,
// stream nodes bound for their state and full properties, the `default` metadata, and the
// objects earshot makes. Everything made here belongs to the connection (object.linger is
// false), so the daemon removes it when the connection goes, however earshot ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "earshot/pipewire/graph.h"

struct pw_context;
struct pw_core;
struct pw_loop;
struct pw_proxy;
struct pw_registry;
struct spa_hook;
struct spa_source;
struct spa_pod;
struct spa_dict;

namespace earshot::pipewire {

class Connection;

// An object earshot asked the daemon to make. Its proxy is held as pw-link holds one: when
// the daemon removes the object the proxy is destroyed, and once it is destroyed (by whoever
// does it, the connection's end too) it is forgotten.
class Made {
 public:
  explicit Made(pw_proxy* proxy);
  ~Made();  // the object goes with its proxy
  Made(const Made&) = delete;
  Made& operator=(const Made&) = delete;

  // Null once the proxy has gone.
  pw_proxy* proxy() const { return proxy_; }
  // Its global ID once the daemon has bound it; 0 before.
  std::uint32_t global() const { return global_; }
  // The daemon's negative error code once it refused or removed the object; 0 otherwise.
  int error() const { return error_; }

 private:
  pw_proxy* proxy_;
  std::unique_ptr<spa_hook> listener_;
  std::uint32_t global_ = 0;
  int error_ = 0;
};

class Connection {
 public:
  // Connects to the user's daemon and reads the graph and the `default` metadata (the default
  // output and the streams' targets); check `connected()`. The daemon has `answerBound` to
  // answer each round trip. Once `interruptFd` is readable (a terminating signal came) every
  // wait gives up: at once while connecting, `cleanUpBound` after the signal otherwise, so
  // that what exists can still be removed. -1: none.
  Connection(int interruptFd, std::chrono::milliseconds answerBound,
             std::chrono::milliseconds cleanUpBound);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool connected() const { return core_ != nullptr && !lost_; }
  const Graph& graph() const { return graph_; }

  // Waits until the daemon has answered everything asked so far, bound objects included.
  // False when the connection went or the daemon did not answer in time.
  bool roundtrip();
  // Serves the connection until `done` holds (checked after each dispatch), the connection
  // goes or `limit` passes. Returns `done()`.
  bool serveUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);

  // Asks the factory for an object with these properties (object.linger=false is added).
  std::unique_ptr<Made> make(const char* factory, const char* type, std::uint32_t version,
                             const Properties& props);
  // A link from one port to another, owned by this connection.
  std::unique_ptr<Made> link(std::uint32_t outputNode, std::uint32_t outputPort,
                             std::uint32_t inputNode, std::uint32_t inputPort);
  // Links the output ports of `from` to the input ports of `to`, left to left and right to
  // right (into a mono input the left alone); nothing while either node's ports are not there.
  std::optional<std::vector<std::unique_ptr<Made>>> linkStereo(std::uint32_t from,
                                                               std::uint32_t to);
  // Asks the daemon to suspend and destroy the node `global`, whoever made it.
  void destroyNode(std::uint32_t global);
  // Sets a parameter on a node earshot made.
  void setNodeParam(const Made& node, std::uint32_t id, const spa_pod* param);
  // Follows the format of a bound stream node: its channels in the graph, as it changes.
  void watchFormat(std::uint32_t node);
  // Writes (or, with an empty value, removes) `key` of `subject` in `default`. The graph
  // holds the new value at once.
  void setMetadata(std::uint32_t subject, const std::string& key, const Target& value);
  // False while no `default` metadata is bound (the session manager is starting again).
  bool hasMetadata() const;

  // Readable whenever the connection has work: events to handle, requests to send.
  int pollDescriptor() const;
  // Handles every event that has come and sends every request made, without blocking;
  // `changed` runs after each round of events (and may make requests). False once the
  // connection has gone.
  bool dispatch(const std::function<void()>& changed);

  // The daemon's error code of the last failure on the connection or any of its objects.
  int lastError() const { return lastError_; }

  struct Bound;

 private:
  static void onGlobal(void* data, std::uint32_t id, std::uint32_t permissions, const char* type,
                       std::uint32_t version, const spa_dict* props);
  static void onGlobalRemove(void* data, std::uint32_t id);
  static void onDone(void* data, std::uint32_t id, int seq);
  static void onError(void* data, std::uint32_t id, int seq, int res, const char* message);
  static int onProperty(void* data, std::uint32_t subject, const char* key, const char* type,
                        const char* value);
  void apply(std::uint32_t subject, const char* key, const char* type, const char* value);
  void bind(std::uint32_t id, const char* type, std::uint32_t version, const void* events);
  void dropMetadata();
  // One iteration of the loop: the number of sources it handled, or a negative error code.
  int iterate(int timeoutMs);

  std::chrono::milliseconds answerBound_;
  std::chrono::milliseconds cleanUpBound_;
  pw_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_registry* registry_ = nullptr;
  std::unique_ptr<spa_hook> coreListener_;
  std::unique_ptr<spa_hook> registryListener_;
  std::unique_ptr<spa_hook> registryProxyListener_;
  std::unique_ptr<Bound> metadata_;                        // the `default` metadata
  std::map<std::uint32_t, std::unique_ptr<Bound>> bound_;  // stream nodes by global ID
  Graph graph_;
  spa_source* interruptWatch_ = nullptr;
  bool connecting_ = true;
  bool interrupted_ = false;
  std::chrono::steady_clock::time_point interruptedAt_;
  int pendingSeq_ = -1;
  bool synced_ = false;
  bool lost_ = false;
  int lastError_ = 0;
};

}  // namespace earshot::pipewire
