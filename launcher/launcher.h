// The launcher's one application-delegate object: the state of one launch, the start
// sequence, the supervision of the application server, the self-test probe and quitting.
// All of it runs on the main thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "announcement.h"
#include "data_files.h"
#include "page_step.h"
#include "platform.h"

namespace quillmere {

struct LauncherServices {
  Environment& environment;
  FileSystem& files;
  ProbeRunner& probes;
  ProcessFactory& processes;
  MainQueue& queue;
  HttpClient& http;
  Application& application;
};

// True when the argument list selects self-test mode: an argument exactly "--self-test".
bool selfTestRequested(const std::vector<std::string>& arguments);

class Launcher : public ApplicationDelegate, public std::enable_shared_from_this<Launcher> {
 public:
  explicit Launcher(LauncherServices services) : services_(services) {}
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  // The single exit for a fatal launch problem: in self-test mode one line on standard
  // error and exit status 1; otherwise an alert and then an orderly quit. Only the first
  // failure is reported.
  void fail(const std::string& message);
  // Opens the server address in the browser when it is known, through a redirect page in the
  // data directory, and watches the browser for a while; without a display, or when the
  // browser does not show the page, shows the address.
  void show() override;
  void applicationDidFinishLaunching() override;
  // Starts the self-test page probe of the server address.
  void verify();
  bool applicationShouldTerminateAfterLastWindowClosed() override { return false; }
  bool applicationShouldHandleReopen(bool hasVisibleWindows) override;
  TerminateReply applicationShouldTerminate() override;

  // The six properties.
  ServerProcess* server() const { return server_.get(); }
  const std::optional<std::string>& address() const { return address_; }
  const AnnouncementFinder& received() const { return received_; }
  bool quitting() const { return quitting_; }
  bool checking() const { return checking_; }
  const Timer* timeout() const { return timeout_.get(); }

 private:
  void startServer(const std::string& python);
  // Opens and checks the data directory, failing with what is wrong with it; true when it is
  // the launcher's to use.
  bool openDataDirectory();
  // Opens the file `name` of the data directory; the file only when it is to be used.
  struct CheckedFile {
    std::unique_ptr<DataFile> file;
    FileVerdict verdict;
  };
  CheckedFile openDataFile(const std::string& name);
  // Writes the file `name` of the data directory when it is to be used; true when written.
  bool writeDataFile(const std::string& name, const std::string& contents);
  void serverOutput(const std::string& text);
  void serverExited(const std::string& logPath);
  void probeFinished(const HttpResult& result, bool isText);
  // One start of the browser for the page, watched for policy::kBrowserWatch.
  struct BrowserStart {
    bool watching = true;
    std::unique_ptr<Timer> watch;
  };
  void browserLearnt(const std::weak_ptr<BrowserStart>& start, BrowserOutcome outcome);
  void showAddressWindow();
  void removeRedirectPage();

  LauncherServices services_;
  std::unique_ptr<ServerProcess> server_;
  std::optional<std::string> address_;
  AnnouncementFinder received_;
  bool quitting_ = false;
  bool checking_ = false;
  std::unique_ptr<Timer> timeout_;
  bool failed_ = false;
  std::string dataDirectory_;
  std::unique_ptr<DataDirectory> directory_;  // the checked data directory, once opened
  std::unique_ptr<DataFile> lock_;            // held for the launch
  bool logWritten_ = false;                   // the launch log holds this launch's output
  std::string probeNotes_;        // the interpreter probes that failed before one passed, as lines
  bool redirectWritten_ = false;  // the redirect page is there, to be removed on quit
  std::vector<std::shared_ptr<BrowserStart>> browserStarts_;  // still watched
};

// Joins `component` to `base` with exactly one separator.
std::string joinPath(const std::string& base, const std::string& component);

}  // namespace quillmere
