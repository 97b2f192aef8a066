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

// What is at a path, as the platform found it: a symbolic link there is not followed.
enum class FileKind { Missing, Regular, Directory, SymbolicLink, Other };

struct FileFacts {
  FileKind kind = FileKind::Missing;
  bool usersOwn = false;    // owned by the user the launcher runs as
  unsigned long links = 0;  // the names it has (hard links)
};

enum class LockResult {
  Taken,   // held from now on
  InUse,   // another process holds it
  Failed,  // not to be had for another reason
};

// A file of the data directory, open for writing; closed when destroyed.
class DataFile {
 public:
  virtual ~DataFile() = default;
  // Makes the file private to the user whatever the file creation mask and whatever mode it
  // had, then replaces its contents with `contents`. False when either fails.
  virtual bool replace(const std::string& contents) = 0;
  // Makes the file private to the user and takes an exclusive lock on it, held while this
  // object lives.
  virtual LockResult lock() = 0;
  // The platform's handle on the open file, for a child process's standard stream.
  virtual int handle() const = 0;
};

struct OpenedFile {
  std::unique_ptr<DataFile> file;  // none when it could not be opened
  FileFacts facts;                 // of the file opened, or of what kept it from being opened
  std::string error;               // the system's reason, when it could not be opened
};

// The data directory, opened once. Its files are opened through it, so they are the files of
// the directory whose facts were reported, whatever becomes of its path meanwhile.
class DataDirectory {
 public:
  virtual ~DataDirectory() = default;
  // Makes the directory private to the user.
  virtual void makePrivate() = 0;
  // Opens the file `name` in it for writing, creating it private to the user when missing,
  // never through a symbolic link and never waiting on a pipe; what it holds is left as it is.
  virtual OpenedFile openFile(const std::string& name) = 0;
  // Removes the name `name` unless a directory has it. Result not reported.
  virtual void removeFile(const std::string& name) = 0;
};

struct OpenedDirectory {
  std::unique_ptr<DataDirectory> directory;  // none when it could be neither made nor opened
  FileFacts facts;                           // of the directory opened
  std::string error;       // the system's reason, when it could be neither made nor opened
  std::string unwritable;  // the system's reason the user cannot write in it; empty if they can
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Entry names directly inside `path` ("." and ".." excluded), in any order; none when
  // the directory is missing, not a directory or unreadable.
  virtual std::optional<std::vector<std::string>> listDirectory(const std::string& path) = 0;
  // True when the path, following symbolic links, may be executed by the current user.
  virtual bool isExecutable(const std::string& path) = 0;
  // Creates the directory and its missing parents, private to the user, and opens it
  // (following a symbolic link at `path`).
  virtual OpenedDirectory openDirectory(const std::string& path) = 0;
};

// How an interpreter version probe ended.
struct ProbeOutcome {
  enum class End { NotStarted, Exited, Signalled, Overran };
  End end = End::NotStarted;
  int code = 0;             // the exit status (Exited) or the signal that ended it (Signalled)
  std::string error;        // why it could not be started (NotStarted)
  std::string errorOutput;  // the start of what it wrote on standard error
};

// Runs one interpreter version probe.
class ProbeRunner {
 public:
  virtual ~ProbeRunner() = default;
  // Starts `program` with `arguments` directly (no shell), standard output on the null device,
  // standard input and environment inherited, and waits for it, reading its standard error:
  // the first `errorLimit` bytes are kept, the rest discarded. A child still running after
  // `bound` is killed.
  virtual ProbeOutcome run(const std::string& program, const std::vector<std::string>& arguments,
                           std::chrono::milliseconds bound, std::size_t errorLimit) = 0;
};

struct ServerSpec {
  std::string executable;
  std::string workingDirectory;
  std::vector<std::string> arguments;       // argv[1...]
  const DataFile* standardError = nullptr;  // the launcher's own when none
  std::size_t pipeSize = 0;                 // standard output's pipe is asked for this many bytes
                                            // (the kernel may grant less; 0 leaves its default)
  std::size_t readSize = 0;                 // the most bytes one chunk of standard output holds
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
