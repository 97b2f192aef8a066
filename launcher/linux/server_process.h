// The application server process on the GLib main loop.
#pragma once

#include <glib.h>

#include <memory>
#include <string>
#include <vector>

#include "child_wait.h"
#include "launcher/platform.h"

namespace quillmere::linux_backend {

// Started by spawnChild with a parent-death SIGTERM; standard output on a pipe watched on the
// main loop, the exit watched through a pidfd (a child watch where there are none).
class GlibServerProcess : public ServerProcess {
 public:
  // The server gets `environment` ("NAME=value" each), which must outlive the process object.
  explicit GlibServerProcess(const std::vector<std::string>& environment)
      : environment_(environment) {}
  GlibServerProcess(const GlibServerProcess&) = delete;
  GlibServerProcess& operator=(const GlibServerProcess&) = delete;
  ~GlibServerProcess() override;

  std::optional<std::string> launch(const ServerSpec& spec, ServerHandlers handlers) override;
  bool isRunning() override { return running_; }
  void terminate() override;
  void waitUntilExit(std::chrono::milliseconds bound) override;

 private:
  static gboolean onReadable(gint fd, GIOCondition, gpointer data);
  static gboolean onPidfd(gint, GIOCondition, gpointer data);
  static void onChildWatch(GPid, gint, gpointer data);
  void exited();
  void stopReading();

  const std::vector<std::string>& environment_;
  ServerHandlers handlers_;
  std::unique_ptr<Child> child_;
  bool running_ = false;
  int stdout_ = -1;
  std::unique_ptr<char[]> buffer_;  // one read of standard output
  std::size_t readSize_ = 0;
  guint readSource_ = 0;
  guint exitSource_ = 0;
};

class GlibProcessFactory : public ProcessFactory {
 public:
  explicit GlibProcessFactory(const std::vector<std::string>& environment)
      : environment_(environment) {}
  std::unique_ptr<ServerProcess> makeServer() override;

 private:
  const std::vector<std::string>& environment_;
};

}  // namespace quillmere::linux_backend
