// The native PipeWire backend against a private PipeWire daemon that the test starts, with one
// call of the client library failing as it fails when memory runs out: the proxy for the
// registry, a bound global or a made object (`pw_proxy_new`, behind `pw_core_get_registry`,
// `pw_registry_bind` and `pw_core_create_object`), or a property set (`pw_properties_new`).
// The test binary's own definitions of those two functions take the library's place (it
// exports them), pass every call on, and fail the one chosen. Whatever fails, the run reports
// it and nothing of it stays on the daemon.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "earshot/linux/posix_platform.h"
#include "earshot/pipewire/connection.h"
#include "earshot/pipewire/graph.h"
#include "earshot/pipewire/pipewire_backend.h"
#include "earshot/policy.h"
#include "tests/temp_dir.h"

namespace {

// The one call to fail: of `function`, the one for `what` (a proxy's interface type, or a
// property set's first key) after `skip` such calls have passed.
struct Fault {
  const char* function = nullptr;
  const char* what = nullptr;
  int skip = 0;
  int failed = 0;
};

Fault armed;

bool failNow(const char* function, const char* what) {
  if (!armed.function || std::strcmp(armed.function, function) != 0 || !what ||
      std::strcmp(armed.what, what) != 0 || armed.failed > 0) {
    return false;
  }
  if (armed.skip-- > 0) return false;
  ++armed.failed;
  errno = ENOMEM;
  return true;
}

}  // namespace

extern "C" {

pw_proxy* pw_proxy_new(pw_proxy* factory, const char* type, std::uint32_t version,
                       size_t userDataSize) {
  using Real = pw_proxy* (*)(pw_proxy*, const char*, std::uint32_t, size_t);
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "pw_proxy_new"));
  if (failNow("pw_proxy_new", type)) return nullptr;
  return real(factory, type, version, userDataSize);
}

pw_properties* pw_properties_new(const char* key, ...) {
  if (failNow("pw_properties_new", key)) return nullptr;
  const spa_dict empty = SPA_DICT_INIT(nullptr, 0);
  pw_properties* props = pw_properties_new_dict(&empty);
  if (!props) return nullptr;
  va_list pairs;
  va_start(pairs, key);
  for (; key; key = va_arg(pairs, const char*)) {
    pw_properties_set(props, key, va_arg(pairs, const char*));
  }
  va_end(pairs);
  return props;
}

}  // extern "C"

namespace earshot::pipewire {
namespace {

using std::chrono::milliseconds;

constexpr char kOutput[] = "speakers";

std::string found(const char* program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (std::size_t at = 0; at <= dirs.size();) {
    const std::size_t end = std::min(dirs.find(':', at), dirs.size());
    const std::string candidate = dirs.substr(at, end - at) + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    at = end + 1;
  }
  return "";
}

// A child of the test's own, with its output in `log`, that ends when the test does.
pid_t spawn(const std::vector<std::string>& argv, const std::string& log) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid != 0) return pid;
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) _exit(127);
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (out >= 0) {
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
  }
  execvp(args[0], args.data());
  _exit(127);
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

// A second of 48 kHz stereo silence.
void writeWav(const std::string& path) {
  const std::uint32_t rate = 48000, bytes = rate * 4;
  auto le = [](std::ofstream& out, std::uint32_t value, int size) {
    for (int i = 0; i < size; ++i) out.put(static_cast<char>((value >> (8 * i)) & 0xff));
  };
  std::ofstream out(path, std::ios::binary);
  out << "RIFF";
  le(out, 36 + bytes, 4);
  out << "WAVEfmt ";
  le(out, 16, 4), le(out, 1, 2), le(out, 2, 2), le(out, rate, 4), le(out, rate * 4, 4);
  le(out, 4, 2), le(out, 16, 2);
  out << "data";
  le(out, bytes, 4);
  out << std::string(bytes, '\0');
}

// What a session manager would have made: the `default` metadata and an output, held by a
// client of the test's own on a thread of its own.
class SessionObjects {
 public:
  SessionObjects() {
    pw_init(nullptr, nullptr);
    loop_ = pw_thread_loop_new("session", nullptr);
    context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
    pw_thread_loop_start(loop_);
    pw_thread_loop_lock(loop_);
    core_ = pw_context_connect(context_, nullptr, 0);
    if (core_) {
      pw_properties* metadata = pw_properties_new(PW_KEY_METADATA_NAME, "default", nullptr);
      metadata_ = static_cast<pw_proxy*>(pw_core_create_object(
          core_, "metadata", PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, &metadata->dict, 0));
      pw_properties_free(metadata);
      pw_properties* sink =
          pw_properties_new("factory.name", "support.null-audio-sink", PW_KEY_NODE_NAME, kOutput,
                            PW_KEY_MEDIA_CLASS, kSinkClass, "audio.position", "[ FL FR ]", nullptr);
      sink_ = static_cast<pw_proxy*>(pw_core_create_object(core_, "adapter", PW_TYPE_INTERFACE_Node,
                                                           PW_VERSION_NODE, &sink->dict, 0));
      pw_properties_free(sink);
    }
    pw_thread_loop_unlock(loop_);
  }
  ~SessionObjects() {
    pw_thread_loop_lock(loop_);
    if (metadata_) pw_proxy_destroy(metadata_);
    if (sink_) pw_proxy_destroy(sink_);
    pw_thread_loop_unlock(loop_);
    pw_thread_loop_stop(loop_);
    if (core_) pw_core_disconnect(core_);
    pw_context_destroy(context_);
    pw_thread_loop_destroy(loop_);
  }
  bool made() const { return metadata_ && sink_; }

 private:
  pw_thread_loop* loop_;
  pw_context* context_;
  pw_core* core_ = nullptr;
  pw_proxy* metadata_ = nullptr;
  pw_proxy* sink_ = nullptr;
};

class PipeWireBackendTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (found("pipewire").empty() || found("pw-play").empty()) return;
    dir_ = testing_support::makeTempDir("qm-pw-backend");
    // The daemon, its clients and this test meet in the private runtime directory alone.
    setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    setenv("HOME", dir_.c_str(), 1);
    unsetenv("PIPEWIRE_REMOTE");
    unsetenv("PIPEWIRE_RUNTIME_DIR");
    const std::string log = dir_ + "/pipewire.log";
    daemon_ = spawn({"pipewire"}, log);
    for (int i = 0; i < 200 && !std::filesystem::exists(dir_ + "/pipewire-0"); ++i) {
      usleep(10000);
    }
    session_ = std::make_unique<SessionObjects>();
    writeWav(dir_ + "/silence.wav");
    player_ = spawn({"pw-play", dir_ + "/silence.wav"}, log);
  }

  static void TearDownTestSuite() {
    stop(player_);
    session_.reset();
    stop(daemon_);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  void SetUp() override {
    if (daemon_ <= 0) GTEST_SKIP() << "pipewire and pw-play are not installed";
    ASSERT_TRUE(session_->made());
    observer_ = std::make_unique<Connection>(-1, kPolicy.answerBound, kPolicy.cleanUpBound);
    ASSERT_TRUE(observer_->connected());
    // The player's stream and the session's objects come as their clients get to them.
    ASSERT_TRUE(observer_->serveUntil(
        [&] {
          return stream() != 0 && observer_->hasMetadata() &&
                 observer_->graph().nodeNamed(kOutput, kSinkClass) != 0;
        },
        milliseconds(5000)));
  }

  void TearDown() override { armed = {}; }

  // The player's stream node on the observer's graph; 0 before it is there.
  std::uint32_t stream() const {
    const Graph& graph = observer_->graph();
    for (const auto& [id, node] : graph.nodes) {
      if (isAppStream(graph, id) && outputStreamOf(graph, id, [](const ProcessClaim&) {
                                      return std::nullopt;
                                    }).pid == static_cast<std::uint32_t>(player_)) {
        return id;
      }
    }
    return 0;
  }

  // What earshot left on the daemon: its nodes, links touching them, and entries in `default`
  // about the player's stream.
  std::vector<std::string> left() const {
    const Graph& graph = observer_->graph();
    std::vector<std::string> found;
    for (const auto& [id, node] : graph.nodes) {
      if (isOwn(graph, node)) found.push_back("node " + graph.prop(node, "node.name"));
    }
    for (const auto& [id, link] : graph.links) {
      const auto own = [&](std::uint32_t node) {
        const auto it = graph.nodes.find(node);
        return it != graph.nodes.end() && isOwn(graph, it->second);
      };
      if (own(link.outputNode) || own(link.inputNode)) found.push_back("a link");
    }
    const std::uint32_t player = stream();
    if (graph.targets.contains(player) || graph.nodeTargets.contains(player) ||
        graph.records.contains(player)) {
      found.push_back("metadata of the player");
    }
    return found;
  }

  // A run that has ended is removed as the daemon finds its connection closed, which it
  // handles in no set order with the observer's requests.
  bool nothingLeft() const {
    return observer_->serveUntil([&] { return left().empty(); }, kPolicy.answerBound);
  }
  std::unique_ptr<AudioBackend> openBackend() {
    return open({.capture = true, .interruptFd = -1, .policy = kPolicy, .host = &host_});
  }

  AudioObjectID processOf(const AudioBackend& backend) const {
    for (const ProcessInfo& process : backend.snapshot().processes) {
      if (process.pid == static_cast<std::uint32_t>(player_)) return process.id;
    }
    return 0;
  }

  static constexpr BackendPolicy kPolicy = policy::kBackend;
  static inline std::string dir_;
  static inline pid_t daemon_ = -1;
  static inline pid_t player_ = -1;
  static inline std::unique_ptr<SessionObjects> session_;
  linux_backend::SystemHostFacts host_;
  std::unique_ptr<Connection> observer_;
};

// A connection whose set-up call fails is no connection, or reports what it could not bind.
TEST_F(PipeWireBackendTest, AConnectionReportsEveryCallThatFailsWhileConnecting) {
  struct Case {
    const char* what;
    Fault fault;
    bool connected;
    bool metadata;
  } cases[] = {
      {"registry", {"pw_proxy_new", PW_TYPE_INTERFACE_Registry}, false, false},
      {"client properties", {"pw_properties_new", PW_KEY_APP_NAME}, false, false},
      {"`default` metadata bound", {"pw_proxy_new", PW_TYPE_INTERFACE_Metadata}, true, false},
      {"stream node bound", {"pw_proxy_new", PW_TYPE_INTERFACE_Node}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    armed = c.fault;
    Connection connection(-1, kPolicy.answerBound, kPolicy.cleanUpBound);
    EXPECT_EQ(armed.failed, 1);
    armed = {};
    EXPECT_EQ(connection.connected(), c.connected);
    if (c.connected) {
      EXPECT_EQ(connection.lastError(), -ENOMEM);
      EXPECT_EQ(connection.hasMetadata(), c.metadata);
    }
  }
  // A backend over a connection that could not be made is not opened.
  armed = {"pw_proxy_new", PW_TYPE_INTERFACE_Registry};
  EXPECT_EQ(openBackend(), nullptr);
}

// A tap or capture device one of whose objects cannot be made is refused with the error, and
// what was made of it before is gone while the run goes on.
TEST_F(PipeWireBackendTest, ATapOrDeviceThatCannotBeMadeIsRefusedAndLeavesNothing) {
  enum Step { kTap, kDevice };
  struct Case {
    const char* what;
    Step step;
    Fault fault;
  } cases[] = {
      {"tap node", kTap, {"pw_proxy_new", PW_TYPE_INTERFACE_Node, 0}},
      {"mute sink", kTap, {"pw_proxy_new", PW_TYPE_INTERFACE_Node, 1}},
      {"tap node's properties", kTap, {"pw_properties_new", PW_KEY_OBJECT_LINGER, 0}},
      {"mute sink's properties", kTap, {"pw_properties_new", PW_KEY_OBJECT_LINGER, 1}},
      {"device's source", kDevice, {"pw_proxy_new", PW_TYPE_INTERFACE_Node, 0}},
      {"device's output", kDevice, {"pw_proxy_new", PW_TYPE_INTERFACE_Node, 1}},
      {"device output's properties", kDevice, {"pw_properties_new", PW_KEY_OBJECT_LINGER, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto backend = openBackend();
    ASSERT_NE(backend, nullptr);
    const AudioObjectID process = processOf(*backend);
    ASSERT_NE(process, 0u);
    // The failing tap or device is named 0A0A0A0A, the next one 0B0B0B0B.
    const TapSpec failing{process, "Quillmere app input", "0A0A0A0A-0000-4000-8000-000000000000"};
    const TapSpec next{process, "Quillmere app input", "0B0B0B0B-0000-4000-8000-000000000000"};
    AudioObjectID tap = 0;
    AudioObjectID device = 0;
    if (c.step == kTap) {
      armed = c.fault;
      EXPECT_EQ(backend->createTap(failing, tap), -ENOMEM);
      EXPECT_EQ(armed.failed, 1);
      armed = {};
      // The run goes on. The daemon has handled what came before once the next tap is made.
      ASSERT_EQ(backend->createTap(next, tap), 0);
    } else {
      ASSERT_EQ(backend->createTap(
                    {process, "Quillmere app input", "0C0C0C0C-0000-4000-8000-000000000000"}, tap),
                0);
      armed = c.fault;
      EXPECT_EQ(backend->createCaptureDevice({"Quillmere Input 0A0A0A0A", "0A0A0A0A", tap, kOutput},
                                             device),
                -ENOMEM);
      EXPECT_EQ(armed.failed, 1);
      armed = {};
      ASSERT_EQ(backend->createCaptureDevice({"Quillmere Input 0B0B0B0B", "0B0B0B0B", tap, kOutput},
                                             device),
                0);
    }
    ASSERT_TRUE(observer_->roundtrip());
    const std::vector<std::string> made = left();
    EXPECT_TRUE(std::none_of(made.begin(), made.end(), [&](const std::string& item) {
      return item.find("0a0a0a0a") != std::string::npos ||
             item.find("0A0A0A0A") != std::string::npos;
    })) << ::testing::PrintToString(made);
    EXPECT_TRUE(std::any_of(made.begin(), made.end(), [&](const std::string& item) {
      return item.find("0b0b0b0b") != std::string::npos ||
             item.find("0B0B0B0B") != std::string::npos;
    })) << ::testing::PrintToString(made);
    backend.reset();
    EXPECT_TRUE(nothingLeft()) << ::testing::PrintToString(left());
  }
}

// An object the daemon refuses reports the daemon's error on the object and on the
// connection, and is never bound.
TEST_F(PipeWireBackendTest, AnObjectTheDaemonRefusesReportsItsError) {
  Connection connection(-1, kPolicy.answerBound, kPolicy.cleanUpBound);
  ASSERT_TRUE(connection.connected());
  const std::uint32_t none = 0x7ffffff0;
  auto link = connection.link(none, none + 1, none + 2, none + 3);
  auto node = connection.make("quillmere-no-such-factory", PW_TYPE_INTERFACE_Node, PW_VERSION_NODE,
                              {{PW_KEY_NODE_NAME, "quillmere.refused"}});
  ASSERT_NE(link, nullptr);
  ASSERT_NE(node, nullptr);
  ASSERT_TRUE(connection.roundtrip());
  EXPECT_EQ(link->error(), -EINVAL);
  EXPECT_EQ(node->error(), -ENOENT);
  EXPECT_EQ(connection.lastError(), -ENOENT);  // the later of the two
  EXPECT_EQ(link->global(), 0u);
  EXPECT_EQ(node->global(), 0u);
}

}  // namespace
}  // namespace earshot::pipewire
