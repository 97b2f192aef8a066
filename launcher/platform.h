// The platform facilities the launcher needs, as small interfaces with no OS types.
// main.cpp builds the real ones; tests build fakes.
//
// Threads: the launcher lives on the main thread. Every call into it (the ApplicationDelegate
// answers, work posted to the MainQueue, timer handlers, ServerHandlers) is made on the main
// thread, and every method below is called there, except MainQueue::post, which any thread may
// call; HttpClient completions run on the client's own thread and only post. The interfaces
// hold no policy: bounds and options come from the launcher with each call.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere {

// Process arguments and the places the launcher works in.
class Environment {
 public:
  virtual ~Environment() = default;
  // The full argument list, program path included.
  virtual std::vector<std::string> arguments() = 0;
  // The application bundle's resource directory.
  virtual std::string resourceDirectory() = 0;
  virtual std::string homeDirectory() = 0;
  virtual std::string temporaryDirectory() = 0;
  // A fresh random UUID in its canonical upper-case text form.
  virtual std::string uuidString() = 0;
  // Interpreters the platform adds to the candidates, tried after all others.
  virtual std::vector<std::string> systemPythonCandidates() = 0;
};

// What became of a file the launcher writes or locks.
enum class FileResult {
  Done,
  NotRegular,  // a symbolic link, a directory, a pipe ... is there; it was left as it is
  Failed,      // any other reason (no space, no permission ...)
};

enum class LockResult {
  Taken,       // held from now on, or not to be had for a reason that is not reported
  InUse,       // another process holds it
  NotRegular,  // as for FileResult
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Entry names directly inside `path` ("." and ".." excluded), in any order; none when
  // the directory is missing, not a directory or unreadable.
  virtual std::optional<std::vector<std::string>> listDirectory(const std::string& path) = 0;
  // True when the path, following symbolic links, may be executed by the current user.
  virtual bool isExecutable(const std::string& path) = 0;
  // Creates the directory and its missing parents, private to the user, and makes the
  // directory itself private when it exists already. Result not reported.
  virtual void createDirectories(const std::string& path) = 0;
  // Creates or replaces the file with `contents`, private to the user whatever the file
  // creation mask, and never through a symbolic link nor into anything but a regular file.
  virtual FileResult writePrivateFile(const std::string& path, const std::string& contents) = 0;
  // Removes the file. Result not reported.
  virtual void removeFile(const std::string& path) = 0;
  // Takes an exclusive lock on the file, creating it under the rules of writePrivateFile, and
  // holds it while this object lives.
  virtual LockResult lockFile(const std::string& path) = 0;
};

// Runs one interpreter version probe.
class ProbeRunner {
 public:
  virtual ~ProbeRunner() = default;
  // Starts `program` with `arguments` directly (no shell), standard output and error on the
  // null device, standard input and environment inherited, and waits for it. Returns the
  // exit status, or none when the child could not be started. A child still running after
  // `bound` is killed; a child ended by a signal, or killed so, never yields 0.
  virtual std::optional<int> run(const std::string& program,
                                 const std::vector<std::string>& arguments,
                                 std::chrono::milliseconds bound) = 0;
};

struct ServerSpec {
  std::string executable;
  std::string workingDirectory;
  std::vector<std::string> arguments;  // argv[1...]
  std::string standardErrorPath;       // opened for writing, never through a symbolic link;
                                       // the launcher's own if it cannot be
  std::size_t pipeSize = 0;            // standard output's pipe is asked for this many bytes
                                       // (the kernel may grant less; 0 leaves its default)
  std::size_t readSize = 0;            // the most bytes one chunk of standard output holds
                                       // (at least one)
};

// Callbacks of the server process.
struct ServerHandlers {
  // One chunk of standard output; empty at end of file (then no more calls).
  std::function<void(std::string_view)> output;
  // Once, when the process has exited.
  std::function<void()> exited;
};

// The application server child process.
class ServerProcess {
 public:
  virtual ~ServerProcess() = default;
  // Starts the process with its standard output on a pipe. Returns the platform's
  // description of the error when it cannot be started.
  virtual std::optional<std::string> launch(const ServerSpec& spec, ServerHandlers handlers) = 0;
  virtual bool isRunning() = 0;
  // Sends the terminate request (SIGTERM).
  virtual void terminate() = 0;
  // Blocks until the process has exited, reading and discarding its standard output
  // meanwhile; a process still running after `bound` is killed. No handler runs afterwards.
  virtual void waitUntilExit(std::chrono::milliseconds bound) = 0;
};

class ProcessFactory {
 public:
  virtual ~ProcessFactory() = default;
  virtual std::unique_ptr<ServerProcess> makeServer() = 0;
};

// A one-shot timer; the handle keeps it alive.
class Timer {
 public:
  virtual ~Timer() = default;
};

// The main thread's queue.
class MainQueue {
 public:
  virtual ~MainQueue() = default;
  // Runs `work` later on the main thread, never inside the call: one item at a time, in
  // posting order.
  virtual void post(std::function<void()> work) = 0;
  // Runs `handler` once after `delay`.
  virtual std::unique_ptr<Timer> startTimer(std::chrono::milliseconds delay,
                                            std::function<void()> handler) = 0;
};

struct HttpResult {
  bool failed = false;  // no connection, refused, reset, timed out ...
  long status = 0;
  std::string body;
};

struct HttpOptions {
  std::chrono::seconds timeout;  // for the whole request
  bool followRedirects;
  std::string noProxy;  // hosts always reached directly, comma-separated
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Starts a GET of `url` and returns at once; `completion` runs once on the client's own
  // thread.
  virtual void get(const std::string& url, const HttpOptions& options,
                   std::function<void(HttpResult)> completion) = 0;
  // Told once, before any get, that a request is coming (self-test mode, right after the
  // server's launch): the client may get ready meanwhile, while the server starts.
  virtual void prepare() {}
};

enum class TerminateReply { Cancel = 0, Now = 1 };

// The answers the application object asks of its delegate (the Launcher).
class ApplicationDelegate {
 public:
  virtual ~ApplicationDelegate() = default;
  // Once, when the event loop has started.
  virtual void applicationDidFinishLaunching() = 0;
  // "Open Quillmere".
  virtual void show() = 0;
  // The running application opened again (a second launch, say).
  virtual bool applicationShouldHandleReopen(bool hasVisibleWindows) = 0;
  virtual bool applicationShouldTerminateAfterLastWindowClosed() = 0;
  // Asked by every orderly end; the application ends only when the answer is Now.
  virtual TerminateReply applicationShouldTerminate() = 0;
};

// The application object: menu, alert, browser, termination and the standard streams.
class Application {
 public:
  virtual ~Application() = default;
  // The delegate, held weakly: once it is gone the application asks it nothing.
  virtual void setDelegate(std::weak_ptr<ApplicationDelegate> delegate) = 0;
  // Builds and installs the menu: "Open Quillmere" calls the delegate's show, "Quit
  // Quillmere" requests termination.
  virtual void installMenu() = 0;
  // True when the application runs on a display (a desktop the user sees).
  virtual bool hasDisplay() = 0;
  // Opens the URL in the default web browser, and in no other program; false when there is
  // none or it could not be started. When the browser's process can be watched, `ended` is
  // called once on the main thread when it ends: true for exit status 0, false for any other
  // status or a signal. Without a display nothing is started.
  virtual bool openURL(const std::string& url, std::function<void(bool succeeded)> ended) = 0;
  // Tells the user something that needs no answer, on the headless path only: there, a line
  // on standard error; on a desktop nothing (its standard error goes to a session log).
  virtual void showNotice(const std::string& text) = 0;
  // On a display: shows `messageText`, `informativeText` and `address` (selectable, to be
  // copied) in a window of the application that stays until closed, the one window brought
  // forward and its texts replaced when it shows already, and ends the startup feedback.
  // Returns at once.
  virtual void showAddress(const std::string& messageText, const std::string& informativeText,
                           const std::string& address) = 0;
  // Shows a modal alert and returns when it has been dismissed.
  virtual void runModalAlert(const std::string& messageText,
                             const std::string& informativeText) = 0;
  // Requests termination: asks the delegate (applicationShouldTerminate) and, when it
  // answers Now, ends the application with status 0.
  virtual void terminate() = 0;
  // Ends the process at once with `status`.
  virtual void exitNow(int status) = 0;
  virtual void writeStandardOutput(std::string_view text) = 0;  // flushed
  virtual void writeStandardError(std::string_view text) = 0;
};

}  // namespace quillmere
