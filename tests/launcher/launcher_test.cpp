/*
 * Drives the whole launcher on the fakes of a Rig: start it, feed it server output, exits, timers
 * and browser reports, then read what the fakes recorded. A normal run finds an interpreter,
 * claims the data directory, launches the server, waits for its address and opens a redirect page
 * in the browser; a self-test requests the address instead and answers with an exit status. Work
 * that the launcher posts runs only when the queue is drained, which most Rig helpers do. Smaller
 * tests cover the pure functions for page steps, file verdicts, redirect pages and paths.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "fakes.h"
#include "launcher/data_files.h"
#include "launcher/page_step.h"
#include "launcher/policy.h"
#include "launcher/redirect_page.h"
#include "launcher/texts.h"

namespace quillmere::testing {
namespace {

const std::string kAddress = "http://127.0.0.1:8123/?key=Ab_9-z";
const std::string kUserData = "/home/ann/Library/Application Support/Quillmere";
const std::string kPage = kUserData + "/open.html";
// The same path as kPage in URL form, with the space in "Application Support" written as %20.
const std::string kPageURL = "file:///home/ann/Library/Application%20Support/Quillmere/open.html";
const std::string kStopped =
    "The local server stopped. See /home/ann/Library/Application Support/Quillmere/launcher.log "
    "for details.";

// The search for an interpreter comes before everything else, so its failure leaves no menu,
// directory, server or timer behind.
TEST(Launcher, NoInterpreterAlertsAndQuitsWithNothingStarted) {
  Rig rig;
  rig.files.executables.clear();
  rig.launcher->applicationDidFinishLaunching();
  EXPECT_EQ(rig.application.alerts,
            std::vector<std::string>{std::string("Quillmere|") + texts::kInstallPython});
  EXPECT_EQ(rig.application.terminations, 1);
  EXPECT_TRUE(rig.launcher->quitting());
  EXPECT_EQ(rig.application.menus, 0);
  EXPECT_EQ(rig.processes.made, 0);
  EXPECT_TRUE(rig.files.createdDirectories.empty());
  EXPECT_TRUE(rig.queue.timers.empty());
}

TEST(Launcher, WhyAFoundInterpreterFailedItsProbeIsLogged) {
  const std::string note =
      "The version probe of /opt/homebrew/bin/python3 ended with exit "
      "status 1. It wrote:\nSystemExit: 0";
  // Plants a Homebrew interpreter that exits with status 1 but says why. That makes it a broken
  // one worth a note, not merely an old one.
  const auto broken = [](Rig& rig) {
    rig.files.executables.insert("/opt/homebrew/bin/python3");
    rig.probes.outcomes["/opt/homebrew/bin/python3"] = {ProbeOutcome::End::Exited, 1, "",
                                                        "SystemExit: 0\n"};
  };
  // Another interpreter passes: the note heads the launch log.
  Rig rig;
  broken(rig);
  rig.launcher->applicationDidFinishLaunching();
  // The comparison is with the whole file, so the note and its newline are all the launcher itself
  // writes there.
  EXPECT_EQ(rig.files.files.at(kUserData + "/launcher.log"), note + "\n");
  EXPECT_EQ(rig.application.err, "");
  // None passes: no log is written, so the launcher's standard error has it, before the
  // alert, which is unchanged.
  Rig none;
  broken(none);
  none.files.executables.erase("/usr/local/bin/python3");
  none.launcher->applicationDidFinishLaunching();
  EXPECT_EQ(none.application.err, "Quillmere: " + note + "\n");
  EXPECT_EQ(none.application.alerts,
            std::vector<std::string>{std::string("Quillmere|") + texts::kInstallPython});
  EXPECT_TRUE(none.files.createdDirectories.empty());
  // A self-test's failure stays its one line.
  Rig selfTest;
  broken(selfTest);
  // With /usr/local's gone too, nothing passes. The note that a normal launch would print is left
  // out here.
  selfTest.files.executables.erase("/usr/local/bin/python3");
  selfTest.environment.args.push_back("--self-test");
  selfTest.launcher->applicationDidFinishLaunching();
  EXPECT_EQ(selfTest.application.err, std::string(texts::kInstallPython) + "\n");
}

TEST(Launcher, SelfTestFlagIsTheWholeArgumentInAnyPosition) {
  struct Case {
    std::vector<std::string> args;
    bool checking;
  } cases[] = {
      {{"/b/Quillmere", "--self-test"}, true},
      {{"/b/Quillmere", "-psn_0_1", "--self-test", "x"}, true},
      {{"/b/Quillmere", "--self-test=1"}, false},
      {{"/b/Quillmere", "--Self-Test"}, false},
      {{"/b/Quillmere", "-self-test"}, false},
      {{"/b/Quillmere"}, false},
  };
  // Having no interpreter ends each run at once, and the way it fails then shows which mode was
  // chosen.
  for (const Case& c : cases) {
    Rig rig;
    rig.files.executables.clear();
    rig.environment.args = c.args;
    rig.launcher->applicationDidFinishLaunching();
    EXPECT_EQ(rig.launcher->checking(), c.checking) << ::testing::PrintToString(c.args);
    if (c.checking) {
      // Every failure, the install-Python message included, is a line on standard error.
      EXPECT_EQ(rig.application.err, std::string(texts::kInstallPython) + "\n");
      EXPECT_EQ(rig.application.exitStatus, 1);
      EXPECT_TRUE(rig.application.alerts.empty());
      EXPECT_TRUE(rig.files.createdDirectories.empty());
    } else {
      EXPECT_EQ(rig.application.alerts.size(), 1u);
      // A normal launch reports failure in its alert and still quits with status 0. Only a
      // self-test turns failure into status 1.
      EXPECT_EQ(rig.application.exitStatus, 0);
    }
  }
}

TEST(Launcher, StartSequencePreparesTheDataDirectoryAndLaunchesTheServer) {
  Rig rig;
  rig.launcher->applicationDidFinishLaunching();
  EXPECT_EQ(rig.application.menus, 1);
  // Opened once, although the log, the lock and the page all live in it.
  EXPECT_EQ(rig.files.createdDirectories, std::vector<std::string>{kUserData});
  EXPECT_EQ(rig.files.createdFiles, std::vector<std::string>{kUserData + "/launcher.log"});
  EXPECT_EQ(rig.files.locked, std::vector<std::string>{kUserData + "/launcher.lock"});
  const ServerSpec& spec = rig.server().spec;
  EXPECT_EQ(spec.executable, "/usr/local/bin/python3");
  EXPECT_EQ(spec.workingDirectory, "/bundle/Contents/Resources/server");
  // -u stops Python from buffering its output, which would hold the address back from the pipe,
  // and -B stops it from writing bytecode files. The port is passed as 0, so the launcher learns
  // the real one from the address the server prints.
  EXPECT_EQ(spec.arguments,
            (std::vector<std::string>{"-B", "-u", "/bundle/Contents/Resources/server/app.py",
                                      "--no-open", "--port", "0", "--data-dir", kUserData}));
  EXPECT_EQ(rig.server().standardErrorPath, kUserData + "/launcher.log");
  // 1048576 bytes of pipe against reads of 65536, so a full pipe takes sixteen reads to empty.
  EXPECT_EQ(spec.pipeSize, std::size_t{1} << 20);
  EXPECT_EQ(spec.readSize, std::size_t{64} * 1024);
  ASSERT_EQ(rig.queue.timers.size(), 1u);
  // The limit on start-up. The message shown when it passes speaks of the same 20 seconds.
  EXPECT_EQ(rig.queue.timers[0].delay, std::chrono::milliseconds(20000));
  EXPECT_NE(rig.launcher->timeout(), nullptr);
  EXPECT_FALSE(rig.launcher->address());
  EXPECT_TRUE(rig.http.prepares.empty()) << "normal mode makes no request";
}

TEST(Launcher, SelfTestUsesAFreshDirectoryUnderTheTemporaryDirectory) {
  Rig rig;
  rig.environment.args.push_back("--self-test");
  rig.launcher->applicationDidFinishLaunching();
  // The temporary directory joined with the first value of the fake's uuids.
  const std::string dir = "/tmp/3F2A9C10-7B4E-4D21-9A6C-0E5B8D7F1234";
  EXPECT_EQ(rig.files.createdDirectories, std::vector<std::string>{dir});
  EXPECT_EQ(rig.server().spec.arguments.back(), dir);
  // The HTTP client gets ready once, after the launch, while the server starts.
  EXPECT_EQ(rig.http.prepares, std::vector<bool>{true});
  rig.exit();
  // The log named in the message lies in the self-test's own directory, not in the user's data.
  EXPECT_EQ(rig.application.err,
            "The local server stopped. See " + dir + "/launcher.log for details.\n");
  EXPECT_EQ(rig.application.exitStatus, 1);
}

TEST(Launcher, LaunchFailureReportsThePlatformErrorAndArmsNoTimer) {
  Rig rig;
  rig.processes.launchError = "Failed to execute child process (No such file or directory)";
  rig.launcher->applicationDidFinishLaunching();
  EXPECT_EQ(rig.application.alerts,
            std::vector<std::string>{"Quillmere|Failed to execute child process (No such file or "
                                     "directory)"});
  // The server object is kept although its launch failed, so a server that is present is not proof
  // of one that ran.
  EXPECT_NE(rig.launcher->server(), nullptr);
  EXPECT_TRUE(rig.queue.timers.empty());
  EXPECT_EQ(rig.application.exitStatus, 0);

  Rig selfTest;
  selfTest.environment.args.push_back("--self-test");
  selfTest.processes.launchError = "Failed to execute child process (Permission denied)";
  selfTest.launcher->applicationDidFinishLaunching();
  EXPECT_EQ(selfTest.application.exitStatus, 1);
  EXPECT_TRUE(selfTest.http.prepares.empty()) << "no server, no request";
}

// The first address counts and stays. Showing the page again opens the same URL and does not take
// up anything the server prints later.
TEST(Launcher, AnnouncementOpensThePageAndLaterOutputChangesNothing) {
  Rig rig;
  rig.launcher->applicationDidFinishLaunching();
  rig.launcher->show();  // before the address: nothing
  // The reopen is accepted even though there is nothing to show yet.
  EXPECT_TRUE(rig.launcher->applicationShouldHandleReopen(false));
  EXPECT_TRUE(rig.application.opened.empty());

  // The chunk ends inside the port number. Taking the address too early would give port 8 in place
  // of 8123, so the launcher has to wait for the rest of the line.
  rig.output("Starting...\nListening on http://127.0.0.1:8");
  EXPECT_TRUE(rig.application.opened.empty());
  rig.output("123/?key=Ab_9-z\n");
  EXPECT_EQ(rig.launcher->address(), kAddress);
  EXPECT_EQ(rig.application.opened, std::vector<std::string>{kPageURL});
  EXPECT_EQ(rig.files.files.at(kPage), redirectPage(kAddress));

  rig.output("http://127.0.0.1:9/?key=other\n");
  EXPECT_EQ(rig.launcher->address(), kAddress);
  rig.launcher->show();
  EXPECT_TRUE(rig.launcher->applicationShouldHandleReopen(true));
  // One open each for the announcement, show and the reopen.
  EXPECT_EQ(rig.application.opened, (std::vector<std::string>{kPageURL, kPageURL, kPageURL}));
  EXPECT_EQ(rig.files.files.at(kPage), redirectPage(kAddress));

  // Fires the start-up limit and the watches of all three opens. None of them may raise an alert
  // now.
  rig.fireTimer();  // after the address: nothing
  EXPECT_TRUE(rig.application.alerts.empty());
  EXPECT_FALSE(rig.launcher->applicationShouldTerminateAfterLastWindowClosed());
}

TEST(Launcher, ADataDirectoryInUseFailsWithoutTouchingTheLog) {
  Rig rig;
  rig.files.lockHeldElsewhere = true;
  rig.launcher->applicationDidFinishLaunching();
  EXPECT_EQ(rig.application.alerts,
            std::vector<std::string>{"Quillmere|Quillmere is already running."});
  EXPECT_EQ(rig.application.exitStatus, 0);
  // The log belongs to the launcher that is already running, so the lock must be settled before
  // the log is written.
  EXPECT_TRUE(rig.files.createdFiles.empty());
  EXPECT_EQ(rig.processes.made, 0);
  EXPECT_TRUE(rig.queue.timers.empty());
}

TEST(Launcher, ASelfTestTakesNoLockOnItsFreshDirectory) {
  Rig rig;
  rig.environment.args.push_back("--self-test");
  // Would make the launch fail if the lock were asked for. The server being made below shows that
  // it was not.
  rig.files.lockHeldElsewhere = true;
  rig.launcher->applicationDidFinishLaunching();
  EXPECT_TRUE(rig.files.locked.empty());
  EXPECT_EQ(rig.processes.made, 1);
}

// The choice is a pure function of three inputs. `watching` matters only after a browser has
// started: a failure within the watch brings up the address window, while the same failure after
// it changes nothing.
TEST(PageStep, TheBrowserOnADisplayTheAddressOtherwise) {
  using O = BrowserOutcome;
  using S = PageStep;
  struct Case {
    bool display;
    O outcome;
    bool watching;
    S step;
  } cases[] = {
      // Without a display nothing is started, whatever else is known.
      {false, O::Untried, true, S::PrintAddress},
      {false, O::NotStarted, true, S::PrintAddress},
      {false, O::EndedWithFailure, true, S::PrintAddress},
      {true, O::Untried, true, S::StartBrowser},
      {true, O::PageNotWritten, true, S::ShowAddressWindow},
      {true, O::NotStarted, true, S::ShowAddressWindow},
      {true, O::Running, true, S::Watch},
      {true, O::Running, false, S::Done},
      // Handed to its running instance.
      {true, O::EndedWell, true, S::Done},
      {true, O::EndedWell, false, S::Done},
      {true, O::EndedWithFailure, true, S::ShowAddressWindow},
      {true, O::EndedWithFailure, false, S::Done},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nextPageStep(c.display, c.outcome, c.watching), c.step)
        << c.display << " " << static_cast<int>(c.outcome) << " " << c.watching;
  }
}

// Joined with bars just as FakeApplication::showAddress records its three parts. It is built from
// kAddress, which has to be defined earlier in this file.
const std::string kAddressWindow =
    std::string(texts::kNoBrowserMessage) + "|" + texts::kNoBrowserInformative + "|" + kAddress;

TEST(Launcher, WithoutADisplayTheAddressIsPrintedOnEveryOpenAndNothingStarted) {
  Rig rig;
  rig.application.display = false;
  rig.launcher->applicationDidFinishLaunching();
  rig.output(kAddress + "\n");
  rig.launcher->show();
  rig.launcher->applicationShouldHandleReopen(false);
  const std::string notice = "open " + kAddress + " in your browser";
  // One notice each for the announcement, show and the reopen.
  EXPECT_EQ(rig.application.notices, (std::vector<std::string>{notice, notice, notice}));
  EXPECT_TRUE(rig.application.opened.empty());
  EXPECT_TRUE(rig.application.addressWindows.empty());
  // No page with the key: nothing would read it.
  EXPECT_EQ(std::count(rig.files.createdFiles.begin(), rig.files.createdFiles.end(), kPage), 0);
  // No browser was started, so no watch was armed.
  EXPECT_EQ(rig.queue.timers.size(), 1u) << "only the start-up limit";
}

// What the browser does once started for the page, and what the user is shown of it.
enum class Browser { Missing, Unwritable, Link, FailsAtOnce, EndsWell, FailsLate, StaysRunning };

TEST(Launcher, TheAddressWindowShowsOnlyWhenTheBrowserDidNotShowThePage) {
  struct Case {
    const char* name;
    Browser browser;
    bool window;
    bool started;      // a browser was given the page
    bool pageRemoved;  // the page with the key was removed again
  } cases[] = {
      {"no browser", Browser::Missing, true, false, true},
      {"page is a link", Browser::Link, true, false, false},
      {"page cannot be written", Browser::Unwritable, true, false, false},
      {"browser fails at once", Browser::FailsAtOnce, true, true, true},
      {"browser hands over and ends well", Browser::EndsWell, false, true, false},
      {"browser fails after the watch", Browser::FailsLate, false, true, false},
      {"browser stays", Browser::StaysRunning, false, true, false},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.application.browser = c.browser != Browser::Missing;
    // Any entry in notRegular will do here. The fake reports it as a directory, and the launcher
    // refuses it for not being a regular file.
    if (c.browser == Browser::Link) rig.files.notRegular.insert(kPage);
    if (c.browser == Browser::Unwritable) rig.files.unwritable.insert(kPage);
    rig.launcher->applicationDidFinishLaunching();
    // The start removes whatever a killed launcher left; removals after it are this launch's.
    const std::size_t removedAtStart = rig.files.removed.size();
    rig.output(kAddress + "\n");
    // A missing browser still counts as opened, since the attempt is recorded before it fails.
    // That is why this differs from c.started.
    const bool opened = c.browser != Browser::Link && c.browser != Browser::Unwritable;
    EXPECT_EQ(rig.application.opened,
              opened ? std::vector<std::string>{kPageURL} : std::vector<std::string>{})
        << c.name << ": the address itself is never opened";
    EXPECT_EQ(rig.application.browsers.size(), c.started ? 1u : 0u) << c.name;
    if (c.started) {
      // Timer 0 is the start-up limit and timer 1 the watch on this browser.
      ASSERT_EQ(rig.queue.timers.size(), 2u) << c.name;
      EXPECT_EQ(rig.queue.timers[1].delay, policy::kBrowserWatch) << c.name;
      // Nothing is shown while the browser starts.
      EXPECT_TRUE(rig.application.addressWindows.empty()) << c.name;
      // Fires the watch alone. Rig::fireTimer would set off the start-up limit as well.
      auto watchOver = [&] {
        rig.queue.timers[1].handler();
        rig.queue.drain();
      };
      // The order of the two events is the whole difference between the cases: a failure reported
      // before the watch ends brings up the window, and one reported after it does not.
      switch (c.browser) {
        case Browser::FailsAtOnce:
          rig.application.browsers[0](false);
          watchOver();
          break;
        case Browser::EndsWell:
          rig.application.browsers[0](true);
          watchOver();
          break;
        case Browser::FailsLate:
          watchOver();
          rig.application.browsers[0](false);
          break;
        default:
          watchOver();
      }
    }
    EXPECT_EQ(rig.application.addressWindows,
              c.window ? std::vector<std::string>{kAddressWindow} : std::vector<std::string>{})
        << c.name;
    EXPECT_TRUE(rig.application.notices.empty()) << c.name << ": a desktop has no such line";
    // The page exists now only if a browser got it and did not fail in time. With no browser it
    // was written and then removed; in the link and unwritable cases it was never written.
    EXPECT_EQ(rig.files.files.count(kPage), c.started && !c.pageRemoved ? 1u : 0u) << c.name;
    const bool removed = rig.files.removed.size() > removedAtStart;
    EXPECT_EQ(removed, c.pageRemoved) << c.name;
    EXPECT_TRUE(rig.application.alerts.empty()) << c.name;
    rig.application.terminate();
    if (c.browser == Browser::Link || c.browser == Browser::Unwritable) {
      // The quit removes only a page that this launcher wrote, so the count must not have moved.
      EXPECT_EQ(rig.files.removed.size(), removedAtStart)
          << c.name << ": what is there is not the launcher's";
    }
  }
}

TEST(Launcher, EachOpenIsWatchedOnItsOwnAndAFailureKeepsThePageAnotherReads) {
  Rig rig;
  rig.launcher->applicationDidFinishLaunching();
  rig.output(kAddress + "\n");
  // A second start beside the first. Timer 1 now watches the first browser and timer 2 the second.
  rig.launcher->show();
  ASSERT_EQ(rig.application.browsers.size(), 2u);
  // The first fails while the second is still watched: the page stays for the second.
  rig.application.browsers[0](false);
  EXPECT_EQ(rig.application.addressWindows, std::vector<std::string>{kAddressWindow});
  EXPECT_EQ(rig.files.files.count(kPage), 1u);
  // A second report of the same start, or a report after its watch, changes nothing.
  rig.application.browsers[0](false);
  // Ends the second start's watch, so the failure reported next comes too late to count.
  rig.queue.timers[2].handler();
  rig.application.browsers[1](false);
  EXPECT_EQ(rig.application.addressWindows.size(), 1u);
  EXPECT_EQ(rig.files.files.count(kPage), 1u);
  // A quit while a start is watched: the page goes, and a report after it shows nothing.
  rig.launcher->show();
  // The quit removes the page even though a browser is being watched, unlike the failure above,
  // which kept it.
  rig.application.terminate();
  rig.application.browsers[2](false);
  EXPECT_EQ(rig.application.addressWindows.size(), 1u);
  EXPECT_EQ(rig.files.files.count(kPage), 0u);
}

TEST(Launcher, TheBrowserGetsTheRedirectPageAndQuitRemovesIt) {
  Rig rig;
  rig.launcher->applicationDidFinishLaunching();
  rig.output(kAddress + "\n");
  EXPECT_EQ(rig.application.opened, std::vector<std::string>{kPageURL});
  // A page a killed launcher left was removed at the start, before the log was written.
  EXPECT_EQ(rig.files.removed, std::vector<std::string>{kPage});
  rig.application.terminate();
  // The second removal is the quit's, and this one takes away the page written for the browser.
  EXPECT_EQ(rig.files.removed, (std::vector<std::string>{kPage, kPage}));
  // Only the page goes at a quit. The log stays behind for the user to read.
  EXPECT_TRUE(rig.files.files.count(kPage) == 0 &&
              rig.files.files.count(kUserData + "/launcher.log"));
}

TEST(Launcher, ALogOrLockThatIsNotTheUsersOwnFileIsRefusedWithAnAlert) {
  const struct {
    // Chooses which of the fake's sets gets the path, so one loop body can plant all three kinds.
    std::set<std::string> FakeFileSystem::*plant;
    const char* after;
  } kinds[] = {
      {&FakeFileSystem::notRegular, texts::kNotRegularAfter},
      {&FakeFileSystem::othersOwn, texts::kNotTheUsersAfter},
      {&FakeFileSystem::linked, texts::kLinkedAfter},
  };
  for (const std::string name : {"launcher.log", "launcher.lock"}) {
    for (const auto& kind : kinds) {
      for (const bool selfTest : {false, true}) {
        // Leaves nine runs: three kinds for each of the normal log, the self-test log and the
        // normal lock.
        if (selfTest && name == "launcher.lock") continue;  // a self-test takes no lock
        Rig rig;
        if (selfTest) rig.environment.args.push_back("--self-test");
        const std::string dir = selfTest ? "/tmp/3F2A9C10-7B4E-4D21-9A6C-0E5B8D7F1234" : kUserData;
        const std::string path = dir + "/" + name;
        (rig.files.*kind.plant).insert(path);
        rig.launcher->applicationDidFinishLaunching();
        // The message names the full path first and then says what is wrong with it.
        const std::string message = path + kind.after;
        if (selfTest) {
          EXPECT_EQ(rig.application.err, message + "\n");
          EXPECT_EQ(rig.application.exitStatus, 1);
        } else {
          EXPECT_EQ(rig.application.alerts, std::vector<std::string>{"Quillmere|" + message});
          EXPECT_EQ(rig.application.exitStatus, 0);
        }
        EXPECT_EQ(rig.processes.made, 0) << message;
        // This holds for a bad lock file too, even though the log beside it is fine: the launch
        // stops before the log is written.
        EXPECT_TRUE(rig.files.createdFiles.empty()) << message << ": nothing written";
        if (name == "launcher.lock") {
          // The file is judged by its facts before any attempt to lock it.
          EXPECT_TRUE(rig.files.locked.empty()) << message;
        }
      }
    }
  }
  // A log that cannot be written for another reason still lets the server start, with the
  // launcher's standard error, and the log it did not write is not named.
  Rig rig;
  rig.files.unwritable.insert(kUserData + "/launcher.log");
  rig.launcher->applicationDidFinishLaunching();
  EXPECT_EQ(rig.processes.made, 1);
  // Empty because no data file was given to the server as its standard error.
  EXPECT_EQ(rig.server().standardErrorPath, "");
  EXPECT_TRUE(rig.application.alerts.empty());
  rig.exit();
  // Compare kStopped, which goes on to point at the log.
  EXPECT_EQ(rig.application.alerts,
            std::vector<std::string>{"Quillmere|The local server stopped."});
}

TEST(Launcher, ADataDirectoryThatCannotBeUsedIsNamedWithTheReasonBeforeAnythingStarts) {
  const std::string cannot = "Quillmere cannot keep its data in " + kUserData;
  const std::string fix = ". Make sure it is a folder you can write to, then open Quillmere again.";
  const struct {
    // `error` means that the directory could not be opened at all, `unwritable` that it opened but
    // cannot be written in. Both lead to the same wording around the platform's reason.
    std::string error, unwritable;
    FileFacts facts;
    std::string message;
  } cases[] = {
      {"Not a directory", "", {}, cannot + ": Not a directory" + fix},
      {"Read-only file system", "", {}, cannot + ": Read-only file system" + fix},
      {"",
       "Read-only file system",
       {FileKind::Directory, true, 2},
       cannot + ": Read-only file system" + fix},
      {"",
       "Permission denied",
       {FileKind::Directory, true, 2},
       cannot + ": Permission denied" + fix},
      {"", "", {FileKind::Directory, false, 2}, kUserData + texts::kNotTheUsersAfter},
      // Another user's that the user could not write in anyway: whose it is comes first.
      {"",
       "Permission denied",
       {FileKind::Directory, false, 2},
       kUserData + texts::kNotTheUsersAfter},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.files.directoryError = c.error;
    rig.files.directoryUnwritable = c.unwritable;
    rig.files.directoryFacts = c.facts;
    rig.launcher->applicationDidFinishLaunching();
    EXPECT_EQ(rig.application.alerts, std::vector<std::string>{"Quillmere|" + c.message});
    EXPECT_EQ(rig.application.exitStatus, 0);
    EXPECT_EQ(rig.processes.made, 0) << c.message;
    EXPECT_TRUE(rig.queue.timers.empty()) << c.message;
    // The ownership and write checks come before the directory is made private, so a directory
    // that is refused keeps its permissions.
    EXPECT_TRUE(rig.files.madePrivate.empty()) << c.message << ": its mode is left as it is";
    // Covers the lock, the log and the removal of a stale page. All of these have to come after
    // the verdict on the directory.
    EXPECT_TRUE(rig.files.createdFiles.empty() && rig.files.locked.empty() &&
                rig.files.removed.empty())
        << c.message << ": nothing in it is touched";
  }
  // A self-test says the same of its own directory, on standard error.
  Rig selfTest;
  selfTest.environment.args.push_back("--self-test");
  selfTest.files.directoryError = "Permission denied";
  selfTest.launcher->applicationDidFinishLaunching();
  // The same sentence as in a normal launch, with the temporary directory in place of the user's
  // data and no alert.
  EXPECT_EQ(selfTest.application.err,
            "Quillmere cannot keep its data in "
            "/tmp/3F2A9C10-7B4E-4D21-9A6C-0E5B8D7F1234: Permission "
            "denied" +
                fix + "\n");
  EXPECT_EQ(selfTest.application.exitStatus, 1);
  EXPECT_EQ(selfTest.processes.made, 0);
}

TEST(Launcher, AStalePageIsRemovedAtTheStartAndOneMadeLaterIsNotWrittenThrough) {
  // Left by a killed launcher, or another name of it, or another user's: the name is removed
  // once the lock is held, and the page is written afresh.
  for (std::set<std::string> FakeFileSystem::*stale :
       {&FakeFileSystem::linked, &FakeFileSystem::othersOwn}) {
    Rig rig;
    // Contents that must not survive. The check against redirectPage below would fail if the old
    // page were reused.
    rig.files.files[kPage] = "stale key";
    (rig.files.*stale).insert(kPage);
    rig.launcher->applicationDidFinishLaunching();
    // Removing the name also clears the planted mark in the fake, so the page opened later counts
    // as a new file of the user's own.
    EXPECT_EQ(rig.files.removed, std::vector<std::string>{kPage});
    EXPECT_EQ(rig.files.files.count(kPage), 0u);
    rig.output(kAddress + "\n");
    EXPECT_EQ(rig.files.files.at(kPage), redirectPage(kAddress));
    EXPECT_EQ(rig.application.opened, std::vector<std::string>{kPageURL});
  }
  // One made after the start is not written to: the address is shown instead.
  for (std::set<std::string> FakeFileSystem::*planted :
       {&FakeFileSystem::linked, &FakeFileSystem::othersOwn}) {
    // Here the mark is planted after the start has done its removal, so the launcher meets it when
    // it wants to write the page.
    Rig rig;
    rig.launcher->applicationDidFinishLaunching();
    (rig.files.*planted).insert(kPage);
    rig.output(kAddress + "\n");
    EXPECT_TRUE(rig.application.opened.empty());
    // The fake would have stored anything written, so this shows that the file was refused before
    // any write.
    EXPECT_EQ(rig.files.files.count(kPage), 0u);
    EXPECT_EQ(rig.application.addressWindows, std::vector<std::string>{kAddressWindow});
  }
  // A second launch that finds the first running leaves the first's page alone.
  Rig second;
  second.files.lockHeldElsewhere = true;
  second.launcher->applicationDidFinishLaunching();
  // Removing a stale page has to wait until the lock is held. Done earlier, it would delete the
  // page that the running launcher's browser may still be reading.
  EXPECT_TRUE(second.files.removed.empty());
}

// The kind is judged first, then the owner, then the number of names, and only then whether the
// file opened. So a regular file of another user with two links is NotTheUsers and not Linked. A
// missing file is Failed, although its facts do not name the user as owner.
TEST(DataFiles, OnlyTheUsersOwnRegularFileWithOneNameIsUsed) {
  const struct {
    bool opened;
    FileFacts facts;
    FileVerdict verdict;
  } cases[] = {
      {true, {FileKind::Regular, true, 1}, FileVerdict::Use},
      {true, {FileKind::Regular, true, 2}, FileVerdict::Linked},
      {true, {FileKind::Regular, false, 1}, FileVerdict::NotTheUsers},
      {true, {FileKind::Regular, false, 2}, FileVerdict::NotTheUsers},
      {true, {FileKind::Other, true, 1}, FileVerdict::NotRegular},  // a pipe opens
      {false, {FileKind::SymbolicLink, true, 1}, FileVerdict::NotRegular},
      {false, {FileKind::Directory, true, 2}, FileVerdict::NotRegular},
      {false, {FileKind::SymbolicLink, false, 1}, FileVerdict::NotRegular},
      // Another user's that cannot be opened (not open to others) is still theirs.
      {false, {FileKind::Regular, false, 1}, FileVerdict::NotTheUsers},
      {false, {FileKind::Regular, true, 3}, FileVerdict::Linked},
      {false, {FileKind::Regular, true, 1}, FileVerdict::Failed},
      {false, {FileKind::Missing, false, 0}, FileVerdict::Failed},  // no space, say
  };
  for (const auto& c : cases) {
    EXPECT_EQ(judgeFile(c.opened, c.facts), c.verdict)
        << c.opened << " " << static_cast<int>(c.facts.kind) << " " << c.facts.usersOwn << " "
        << c.facts.links;
    // Failed is not a refusal: it is what lets the server start without a log when the disk is
    // full, for example.
    EXPECT_EQ(refuses(c.verdict),
              c.verdict != FileVerdict::Use && c.verdict != FileVerdict::Failed);
  }
}

TEST(RedirectPage, SendsTheBrowserOnAndEscapesTheAddress) {
  const std::string page = redirectPage(kAddress);
  // A delay of 0 sends the browser on at once. This address has nothing to escape, so it appears
  // unchanged.
  EXPECT_NE(page.find("<meta http-equiv=\"refresh\" content=\"0;url=" + kAddress + "\">"),
            std::string::npos);
  EXPECT_NE(page.find("<a href=\"" + kAddress + "\">"), std::string::npos);
  EXPECT_NE(page.find("<meta name=\"referrer\" content=\"no-referrer\">"), std::string::npos);
  // Where the browser stops at it (a warning about the refresh, a policy that blocks file
  // pages), the page says what it is before its link.
  const std::size_t body = page.find("<body>"), link = page.find("<a href=");
  // Has to stop the test on failure, because the subtraction below would wrap around if the link
  // came first.
  ASSERT_LT(body, link);
  const std::string before = page.substr(body, link - body);
  EXPECT_NE(before.find("sends your browser on to Quillmere"), std::string::npos) << before;
  EXPECT_NE(before.find("the link below opens Quillmere."), std::string::npos) << before;
  // Has every character that is special in HTML text or attributes. Left raw, the quote would end
  // the attribute early and the rest would be read as markup.
  const std::string odd = redirectPage("http://x/?a=1&b=\"<'>");
  EXPECT_NE(odd.find("url=http://x/?a=1&amp;b=&quot;&lt;&#39;&gt;\""), std::string::npos);
  // A raw quote followed by a raw < would mean that the value had broken out of its attribute.
  EXPECT_EQ(odd.find("\"<"), std::string::npos);
}

// Slashes stay as separators, and letters, digits and - . _ ~ stay as they are. Everything else is
// encoded byte by byte, so ë, which is C3 AB in UTF-8, becomes %C3%AB.
TEST(RedirectPage, FileURLEncodesAllButUnreservedCharacters) {
  const struct {
    std::string path, url;
  } cases[] = {
      {"/home/ann/open.html", "file:///home/ann/open.html"},
      {"/a b/Application Support", "file:///a%20b/Application%20Support"},
      {"/t\xC3\xABmp/%#?;&+", "file:///t%C3%ABmp/%25%23%3F%3B%26%2B"},
      {"/~user/a-b_c.d", "file:///~user/a-b_c.d"},
  };
  for (const auto& c : cases) EXPECT_EQ(fileURL(c.path), c.url) << c.path;
}

TEST(Launcher, ASplitOrUnfinishedCharacterDoesNotLoseTheAnnouncement) {
  // The first case splits é over two chunks. In the second, C3 is followed by X, which cannot
  // complete it. In the third, E9 opens a three-byte character and a newline follows. Each time
  // the address is in the second chunk and must still be found.
  const std::vector<std::string> cases[] = {
      {"caf\xC3", "\xA9 " + kAddress + "\n"},
      {"log caf\xC3", "X " + kAddress + "\n"},
      {"caf\xE9", "\n" + kAddress + "\n"},
  };
  for (const std::vector<std::string>& chunks : cases) {
    Rig rig;
    rig.launcher->applicationDidFinishLaunching();
    for (const std::string& chunk : chunks) rig.output(chunk);
    EXPECT_EQ(rig.launcher->address(), kAddress) << ::testing::PrintToString(chunks);
  }
}

TEST(Launcher, AnInvalidChunkIsDroppedAndTheSilentServerFails) {
  Rig rig;
  rig.launcher->applicationDidFinishLaunching();
  // FF cannot occur anywhere in UTF-8, unlike an unfinished character at the end of a chunk, which
  // later bytes might complete. The whole chunk is dropped, and the address goes with it.
  rig.output("\xFF " + kAddress + "\n");
  EXPECT_FALSE(rig.launcher->address());
  // With its one announcement lost, the server counts as silent and the start-up limit reports it.
  rig.fireTimer();
  EXPECT_EQ(
      rig.application.alerts,
      std::vector<std::string>{"Quillmere|The local server did not start within 20 seconds."});
}

TEST(Launcher, ServerExitIsReportedBeforeAndAfterTheAnnouncement) {
  // The message is the same either way, and a page that is already open does not stop the launcher
  // from quitting.
  for (bool announced : {false, true}) {
    Rig rig;
    rig.launcher->applicationDidFinishLaunching();
    if (announced) rig.output(kAddress + "\n");
    rig.exit();
    EXPECT_EQ(rig.application.alerts, std::vector<std::string>{"Quillmere|" + kStopped});
    EXPECT_EQ(rig.application.terminations, 1);
    // The server has already gone: there is nothing to stop or wait for.
    EXPECT_EQ(rig.server().terminates, 0);
    // Only the first failure is reported: the timer that follows says nothing.
    rig.fireTimer();
    EXPECT_EQ(rig.application.alerts.size(), 1u);
  }
}

TEST(Launcher, QuittingStopsTheServerAndSilencesEverythingAfter) {
  Rig rig;
  rig.launcher->applicationDidFinishLaunching();
  rig.application.terminate();
  EXPECT_TRUE(rig.launcher->quitting());
  EXPECT_EQ(rig.server().terminates, 1);
  // The quit waits for the server, but for no longer than five seconds.
  EXPECT_EQ(rig.server().waitBounds,
            std::vector<std::chrono::milliseconds>{std::chrono::seconds(5)});
  // The handlers still arrive after the quit, as those of a real process might. Neither the
  // address nor the exit may have any effect.
  rig.output(kAddress + "\n");
  rig.exit();
  EXPECT_FALSE(rig.launcher->address());
  EXPECT_TRUE(rig.application.opened.empty());
  EXPECT_TRUE(rig.application.alerts.empty());
  EXPECT_EQ(rig.application.exitStatus, 0);
}

TEST(Launcher, CallbacksDoNothingOnceTheLauncherIsGone) {
  Rig rig;
  rig.launcher->applicationDidFinishLaunching();
  FakeServer& server = rig.server();
  // Copied, because the server belongs to the launcher and goes with it below.
  ServerHandlers handlers = server.handlers;
  // Copied as well, so that it can be called after the launcher is gone.
  auto timer = rig.queue.timers[0].handler;
  rig.application.delegate.reset();
  // Drops the reference the Rig holds. If a handler held one of its own, the launcher would live
  // on and react to the calls below.
  rig.launcher.reset();
  handlers.output(kAddress);
  handlers.exited();
  rig.queue.drain();
  timer();
  EXPECT_TRUE(rig.application.opened.empty());
  EXPECT_TRUE(rig.application.alerts.empty());
}

TEST(Launcher, ExitThenAnnouncementInOneTurnStillFails) {
  Rig rig;
  rig.launcher->applicationDidFinishLaunching();
  // The same steps as Rig::exit but without its drain, so that both events are waiting when the
  // queue runs.
  rig.server().running = false;
  rig.server().handlers.exited();
  rig.server().handlers.output(kAddress);
  // The exit is handled first and the launcher fails. The address behind it in the queue must not
  // open a page for a server that has gone.
  rig.queue.drain();
  EXPECT_EQ(rig.application.alerts, std::vector<std::string>{"Quillmere|" + kStopped});
  EXPECT_TRUE(rig.application.opened.empty());
}

struct ProbeCase {
  const char* name;
  // In the order used by the table: whether the request failed, the HTTP status and the body.
  HttpResult result;
  bool passes;
};

// A pass needs all of it at once: no request error, status exactly 200, a body that is valid
// UTF-8, and the marker artist-credit in that exact case. Each failing row breaks one of these,
// except for the request error, which has no body either.
TEST(Launcher, SelfTestProbeOutcomes) {
  const std::string page = "<p class=\"artist-credit\">ok</p>";
  const ProbeCase cases[] = {
      {"pass", {false, 200, page}, true},
      {"request error", {true, 0, ""}, false},
      {"status 500 with marker", {false, 500, page}, false},
      {"status 204", {false, 204, page}, false},
      {"no marker", {false, 200, "<p>hello</p>"}, false},
      {"marker capitalised", {false, 200, "<p class=\"Artist-Credit\"></p>"}, false},
      {"marker in invalid UTF-8", {false, 200, "\xFF artist-credit"}, false},
  };
  for (const ProbeCase& c : cases) {
    Rig rig;
    rig.environment.args.push_back("--self-test");
    rig.launcher->applicationDidFinishLaunching();
    // The address need not begin its line. It is found after other text as well.
    rig.output("noise " + kAddress + "\n");
    EXPECT_TRUE(rig.application.opened.empty()) << c.name;
    // Must stop the test on failure, since the next checks read options[0].
    ASSERT_EQ(rig.http.urls, std::vector<std::string>{kAddress}) << c.name;
    EXPECT_EQ(rig.http.options[0].timeout, std::chrono::seconds(60));
    EXPECT_TRUE(rig.http.options[0].followRedirects);
    // Keeps requests to the local machine away from a proxy that the user's environment may set.
    EXPECT_EQ(rig.http.options[0].noProxy, "127.0.0.1,localhost,::1");
    // Output that arrives while the request is pending must not start another one, which the count
    // at the end confirms.
    rig.output("more output\n");
    rig.completeProbe(c.result);
    if (c.passes) {
      EXPECT_EQ(rig.application.out, texts::kPassLine) << c.name;
      EXPECT_EQ(rig.application.err, "") << c.name;
      EXPECT_EQ(rig.application.exitStatus, 0) << c.name;
      // A pass quits in the normal way, which waits for the server to go. A failure tells the
      // server to stop and exits at once without waiting, as the counts below show.
      EXPECT_EQ(rig.server().waits, 1) << c.name;
      // The server's exit that follows the quit is not reported.
      rig.exit();
      EXPECT_EQ(rig.application.err, "") << c.name;
    } else {
      EXPECT_EQ(rig.application.out, "") << c.name;
      EXPECT_EQ(rig.application.err, "Application server self-test failed.\n") << c.name;
      EXPECT_EQ(rig.application.exitStatus, 1) << c.name;
      EXPECT_EQ(rig.server().terminates, 1) << c.name;
      EXPECT_EQ(rig.server().waits, 0) << c.name;
    }
    EXPECT_TRUE(rig.application.alerts.empty()) << c.name;
    EXPECT_EQ(rig.http.urls.size(), 1u) << c.name;
  }
}

TEST(Launcher, SelfTestSilentServerTimesOut) {
  Rig rig;
  rig.environment.args.push_back("--self-test");
  rig.launcher->applicationDidFinishLaunching();
  // Only the start-up limit is armed here, as a self-test starts no browser.
  rig.fireTimer();
  EXPECT_EQ(rig.application.err, "The local server did not start within 20 seconds.\n");
  EXPECT_EQ(rig.application.exitStatus, 1);
  // The silent server is still running, so it has to be told to stop before the exit.
  EXPECT_EQ(rig.server().terminates, 1);
}

// A slash at the end of the first part or at the start of the second is enough by itself, and "/"
// is not doubled. Spaces are left alone, since encoding belongs to fileURL.
TEST(JoinPath, ExactlyOneSeparator) {
  EXPECT_EQ(joinPath("/tmp/", "x"), "/tmp/x");
  EXPECT_EQ(joinPath("/tmp", "/x"), "/tmp/x");
  EXPECT_EQ(joinPath("/", "x"), "/x");
  EXPECT_EQ(joinPath("/home/a b", "Library/Application Support/Quillmere"),
            "/home/a b/Library/Application Support/Quillmere");
}

}  // namespace
}  // namespace quillmere::testing
