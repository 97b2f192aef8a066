// The Linux backend driven for real: child processes, pipes and the GLib main loop.
#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/linux/bundle_module.h"
#include "launcher/linux/child_spawn.h"
#include "launcher/linux/child_wait.h"
#include "launcher/linux/linux_file_system.h"
#include "launcher/linux/main_queue.h"
#include "launcher/linux/probe_runner.h"
#include "launcher/linux/server_process.h"
#include "tests/temp_dir.h"

namespace quillmere::linux_backend {
namespace {

using Clock = std::chrono::steady_clock;
using common::loadBundleModule;
using common::ModuleBinding;
using std::chrono::milliseconds;

// A private directory, removed with what it holds.
class Scratch {
 public:
  Scratch() : dir_(testing_support::makeTempDir("qm-backend")) {}
  ~Scratch() {
    // The shell sees the path in single quotes, so the path must not contain one itself.
    const std::string command = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::string write(const std::string& name, const std::string& text, mode_t mode) const {
    const std::string p = path(name);
    // The temporary stream is flushed and closed at the end of this statement. A script still open
    // for writing could not be executed, and the chmod that follows sets the exact mode whatever
    // the umask took away at creation.
    std::ofstream(p) << text;
    chmod(p.c_str(), mode);
    return p;
  }

 private:
  std::string dir_;
};

// A file that cannot be opened reads as an empty string, so a comparison with "" does not prove
// that the file exists.
std::string read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool exists(const std::string& path) {
  // Follows symbolic links: a link whose target is gone counts as absent.
  return access(path.c_str(), F_OK) == 0;
}

// Runs the default main context until `done` holds or 10 s pass.
template <typename Predicate>
bool iterateUntil(Predicate done) {
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!done() && Clock::now() < deadline) {
    // The iteration must not block, or the deadline would go unchecked while no event arrives. The
    // short sleep keeps an idle loop from using a whole processor.
    if (!g_main_context_iteration(nullptr, FALSE)) usleep(1000);
  }
  // Asked once more, so that a condition met by the last iteration still counts when the deadline
  // has passed.
  return done();
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Children get just these variables. HOME is left out on purpose of the checks below, which expect
// it empty, and the space in QM_MARK shows that a value arrives whole.
const std::vector<std::string> kEnvironment = {"PATH=/usr/bin:/bin", "QM_MARK=a b"};

TEST(ProbeRunner, Outcomes) {
  Scratch scratch;
  // A valid script that fails for its mode alone; the next file is the reverse, executable but
  // with contents the system cannot run.
  const std::string plain = scratch.write("plain", "#!/bin/sh\nexit 0\n", 0644);
  const std::string garbage = scratch.write("garbage",
                                            "\x7f"
                                            "ELF not a program\n",
                                            0755);
  using End = ProbeOutcome::End;
  struct Case {
    const char* name;
    std::string program;
    // With sh -c, the argument after the script becomes $0. The case that passes "a b" therefore
    // exits with 0 only if the space did not split it.
    std::vector<std::string> arguments;
    End end;
    // The exit status for Exited, the signal number for Signalled, and 0 when nothing was started.
    int code;
    std::string errorOutput;
  } cases[] = {
      {"exit status", "/bin/sh", {"-c", "exit 3"}, End::Exited, 3, ""},
      {"success, arguments whole",
       "/bin/sh",
       {"-c", "[ \"$0\" = 'a b' ]", "a b"},
       End::Exited,
       0,
       ""},
      {"missing", scratch.path("missing"), {}, End::NotStarted, 0, ""},
      {"not executable", plain, {}, End::NotStarted, 0, ""},
      {"not a program", garbage, {}, End::NotStarted, 0, ""},
      {"killed by a signal", "/bin/sh", {"-c", "kill -KILL $$"}, End::Signalled, SIGKILL, ""},
      {"ended by SIGTERM", "/bin/sh", {"-c", "kill -TERM $$"}, End::Signalled, SIGTERM, ""},
      {"the environment it is given",
       "/bin/sh",
       {"-c", "[ \"$QM_MARK\" = 'a b' ] && [ -z \"$HOME\" ]"},
       End::Exited,
       0,
       ""},
      // What it writes on standard error is kept up to the limit, written just before it
      // ends or while it runs on, and the rest read and dropped (never a blocked writer).
      {"its standard error",
       "/bin/sh",
       {"-c", "echo out; printf 'no home' >&2; exit 1"},
       End::Exited,
       1,
       "no home"},
      {"more than the limit",
       "/bin/sh",
       {"-c", "head -c 200000 /dev/zero | tr '\\0' x >&2 && sleep 0.2 && exit 4; exit 5"},
       End::Exited,
       4,
       std::string(16, 'x')},
  };
  PosixProbeRunner probes(kEnvironment);
  for (const Case& c : cases) {
    // The last argument keeps 16 bytes of standard error. The 200000 bytes of the last case exceed
    // a default Linux pipe of 65536, so the script gets to exit 4 only if the surplus is read as
    // well; were the reading end closed early, tr would fail and the script would exit with 5.
    const ProbeOutcome outcome = probes.run(c.program, c.arguments, std::chrono::seconds(5), 16);
    EXPECT_EQ(outcome.end, c.end) << c.name;
    EXPECT_EQ(outcome.code, c.code) << c.name;
    EXPECT_EQ(outcome.errorOutput, c.errorOutput) << c.name;
    // An error text is present exactly when the program did not start. A nonzero exit or a signal
    // is an outcome, not an error.
    EXPECT_EQ(outcome.error.empty(), c.end != End::NotStarted) << c.name << ": " << outcome.error;
  }
}

TEST(ProbeRunner, AProbeOverrunningItsBoundIsKilledAndFails) {
  PosixProbeRunner probes(kEnvironment);
  const auto start = Clock::now();
  EXPECT_EQ(probes.run("/bin/sleep", {"30"}, milliseconds(200), 16).end,
            ProbeOutcome::End::Overran);
  // Far above the 200 ms bound to allow for a busy machine, far below the 30 s the program would
  // sleep.
  EXPECT_LT(secondsSince(start), 5.0);
}

TEST(ProbeRunner, ItsStreamsAreNotTheLaunchers) {
  // Standard output and error are replaced, whatever the launcher's are: a probe writing
  // into a closed pipe would otherwise die of SIGPIPE.
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  const int savedOut = dup(STDOUT_FILENO), savedErr = dup(STDERR_FILENO);
  dup2(pipeFds[1], STDOUT_FILENO);
  dup2(pipeFds[1], STDERR_FILENO);
  close(pipeFds[1]);
  // The write end now has no reader, so anything this process writes to standard output or error
  // fails too. The streams are therefore restored before the first expectation, which might print.
  close(pipeFds[0]);
  PosixProbeRunner probes(kEnvironment);
  const ProbeOutcome outcome =
      probes.run("/bin/sh", {"-c", "echo out; echo err >&2; exit 5"}, std::chrono::seconds(5), 16);
  dup2(savedOut, STDOUT_FILENO);
  dup2(savedErr, STDERR_FILENO);
  close(savedOut);
  close(savedErr);
  EXPECT_EQ(outcome.end, ProbeOutcome::End::Exited);
  EXPECT_EQ(outcome.code, 5);
  // Just the standard error text comes back; the line written to standard output is not mixed in.
  EXPECT_EQ(outcome.errorOutput, "err\n");
}

TEST(ChildWait, WaitBoundedReapsAnExitAndKillsAnOverrun) {
  SpawnOptions options;
  SpawnResult quick = spawnChild("/bin/sh", {"-c", "exit 7"}, options);
  ASSERT_GT(quick.pid, 0) << quick.error;
  Child exits(quick.pid);
  exits.waitBounded(std::chrono::seconds(5));
  EXPECT_TRUE(exits.reaped());
  EXPECT_TRUE(WIFEXITED(exits.status()));
  // The raw wait status is kept, to be read with the usual wait macros once reaped() holds.
  EXPECT_EQ(WEXITSTATUS(exits.status()), 7);

  SpawnResult slow = spawnChild("/bin/sleep", {"30"}, options);
  ASSERT_GT(slow.pid, 0) << slow.error;
  Child overruns(slow.pid);
  const auto start = Clock::now();
  overruns.waitBounded(milliseconds(200));
  EXPECT_LT(secondsSince(start), 5.0);
  EXPECT_TRUE(overruns.reaped());
  EXPECT_TRUE(WIFSIGNALED(overruns.status()));
  EXPECT_EQ(WTERMSIG(overruns.status()), SIGKILL);
  // Signal 0 only asks whether the process exists. An unreaped zombie would still answer, so the
  // failure shows that the pid was released.
  EXPECT_NE(kill(slow.pid, 0), 0) << "the child was not reaped";
}

TEST(SpawnChild, FailuresNameWhatFailed) {
  SpawnOptions options;
  SpawnResult missing = spawnChild("/nonexistent/python3", {}, options);
  EXPECT_EQ(missing.pid, -1);
  // The whole message is compared, curly quotes included, so the test depends on untranslated GLib
  // and system texts.
  EXPECT_EQ(missing.error,
            "Failed to execute child process \u201C/nonexistent/python3\u201D (No such file or "
            "directory)");
  options.workingDirectory = "/nonexistent/server";
  // The program is no longer the missing one, so the failure comes from the working directory set
  // in the same options.
  SpawnResult noDirectory = spawnChild("/bin/true", {}, options);
  EXPECT_EQ(noDirectory.pid, -1);
  EXPECT_EQ(noDirectory.error,
            "Failed to change to directory \u201C/nonexistent/server\u201D (No such file or "
            "directory)");
}

TEST(BundleModule, LoadsAModuleAndCallsItsEntryOrGivesNone) {
  Scratch scratch;
  // Has a library's name and mode but plain text inside, so it is the loading that fails, not the
  // lookup of the file.
  scratch.write("libtext.so", "not a module\n", 0755);
  const std::string fixtures = QM_FIXTURE_MODULE_DIR;
  struct Case {
    const char* name;
    std::string directory;
    const char* file;
    const char* entry;
    ModuleBinding binding;
    bool loads;
  } cases[] = {
      {"bound lazily", fixtures, QM_FIXTURE_MODULE, "quillmere_fixture_open", ModuleBinding::Lazy,
       true},
      {"bound at once", fixtures, QM_FIXTURE_MODULE, "quillmere_fixture_open", ModuleBinding::Now,
       true},
      {"no such entry", fixtures, QM_FIXTURE_MODULE, "quillmere_open_other", ModuleBinding::Now,
       false},
      {"no such module", fixtures, "libmissing.so", "quillmere_fixture_open", ModuleBinding::Now,
       false},
      {"not a module", scratch.path(""), "libtext.so", "quillmere_fixture_open",
       ModuleBinding::Lazy, false},
  };
  for (const Case& c : cases) {
    int* object = loadBundleModule<int>(c.directory, c.file, c.entry, c.binding);
    // A failed load gives null whether the module or just its entry is missing, and must not reach
    // the dereference below.
    if (!c.loads) {
      EXPECT_EQ(object, nullptr) << c.name;
      continue;
    }
    ASSERT_NE(object, nullptr) << c.name;
    EXPECT_EQ(*object, 42) << c.name;
  }
}

TEST(GlibMainQueue, RunsPostedWorkLaterOneItemAtATimeInPostingOrder) {
  GlibMainQueue queue;
  std::vector<std::string> ran;
  // Posted on the main thread outside the loop, and from a handler the loop runs.
  queue.post([&] {
    ran.push_back("first begins");
    // Posting from inside a running item only queues: "first ends" is recorded before "second",
    // although the second item was posted earlier.
    queue.post([&] { ran.push_back("second"); });
    queue.post([&] { ran.push_back("third"); });
    ran.push_back("first ends");
  });
  EXPECT_TRUE(ran.empty()) << "the post ran its work at once";
  ASSERT_TRUE(iterateUntil([&] { return ran.size() == 4; }));
  EXPECT_EQ(ran, (std::vector<std::string>{"first begins", "first ends", "second", "third"}));

  // From a timer's handler too, and across threads: what a worker posted before the main
  // thread's post runs first.
  ran.clear();
  auto timer = queue.startTimer(milliseconds(1), [&] {
    std::thread worker([&] { queue.post([&] { ran.push_back("worker"); }); });
    // Joining here fixes the order of the two posts, worker before main. It also means that post
    // must return without waiting for the loop, since the main thread is blocked in this handler.
    worker.join();
    queue.post([&] { ran.push_back("main"); });
    ran.push_back("timer ends");
  });
  ASSERT_TRUE(iterateUntil([&] { return ran.size() == 3; }));
  EXPECT_EQ(ran, (std::vector<std::string>{"timer ends", "worker", "main"}));
}

TEST(GlibMainQueue, KeepsEachThreadsPostingOrderWhileTheLoopRuns) {
  GlibMainQueue queue;
  constexpr int kThreads = 4, kItems = 2000;
  // Sized before the workers start and filled only by posted work, which runs on the main thread,
  // so it needs no lock.
  std::vector<std::vector<int>> seen(kThreads);
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      // The thread and item numbers are captured by value, because the loop variables have moved
      // on or are gone when the work runs.
      for (int i = 0; i < kItems; ++i) queue.post([&, t, i] { seen[t].push_back(i); });
    });
  }
  const bool all = iterateUntil([&] {
    for (const auto& s : seen) {
      if (s.size() != kItems) return false;
    }
    return true;
  });
  // Joined before the assertion: returning from the test with joinable threads would terminate the
  // whole program.
  for (std::thread& worker : workers) worker.join();
  ASSERT_TRUE(all);
  std::vector<int> expected(kItems);
  for (int i = 0; i < kItems; ++i) expected[i] = i;
  // Order is checked within each thread only; how the four sequences interleave is left open.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(seen[t], expected) << "thread " << t;
}

TEST(GlibMainQueue, NothingPostedRunsOnceTheApplicationHasAgreedToEnd) {
  GlibMainQueue queue;
  int ran = 0;
  queue.post([&] { ++ran; });
  // Ending drops what is already waiting as well as what is posted later, hence one post on either
  // side of it.
  queue.end();
  queue.post([&] { ++ran; });
  for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(ran, 0);
}

// One server process with recorded callbacks.
struct ServerRun {
  LinuxFileSystem files;
  // Both are members so that the file behind the raw pointer in spec.standardError stays open
  // after launch returns.
  OpenedDirectory logDirectory;
  OpenedFile logFile;
  GlibServerProcess server{kEnvironment};
  std::string output;
  std::size_t largestChunk = 0;
  int endOfFile = 0, chunksAfterEnd = 0, exits = 0;

  // Runs the script with /bin/sh and returns the server's launch error, or nullopt on success. The
  // log path must contain a slash, since it is split at the last one: /tmp/a/launcher.log gives
  // /tmp/a and launcher.log.
  std::optional<std::string> launch(const std::string& script, const std::string& log,
                                    const std::string& directory = "/", std::size_t pipeSize = 0,
                                    std::size_t readSize = 4096) {
    ServerSpec spec;
    spec.executable = "/bin/sh";
    spec.workingDirectory = directory;
    spec.arguments = {"-c", script};
    // The log as the launcher gives it: opened, and created, in its checked directory.
    const std::size_t slash = log.rfind('/');
    logDirectory = files.openDirectory(log.substr(0, slash));
    // If the directory did not open, logFile keeps its null file and the server is given no log.
    if (logDirectory.directory) logFile = logDirectory.directory->openFile(log.substr(slash + 1));
    spec.standardError = logFile.file.get();
    spec.pipeSize = pipeSize;
    spec.readSize = readSize;
    ServerHandlers handlers;
    // The handlers hold this object's address, so a ServerRun must stay in place once launched.
    handlers.output = [this](std::string_view chunk) {
      // Tested before the end is counted, so the first empty chunk, which marks end of file, is
      // not taken for one after the end. A second empty chunk would be counted in both.
      if (endOfFile) ++chunksAfterEnd;
      if (chunk.empty()) ++endOfFile;
      largestChunk = std::max(largestChunk, chunk.size());
      output.append(chunk);
    };
    handlers.exited = [this] { ++exits; };
    return server.launch(spec, std::move(handlers));
  }
};

TEST(ServerProcess, DeliversOutputThenEndOfFileAndExitExactlyOnce) {
  Scratch scratch;
  const std::string log = scratch.write("launcher.log", "", 0644);
  ServerRun run;
  ASSERT_EQ(
      run.launch(
          "echo one; sleep 0.1; echo two; echo problem >&2; pwd >&2; echo \"$QM_MARK\" >&2; exit 3",
          log, "/tmp"),
      std::nullopt);
  EXPECT_TRUE(run.server.isRunning());
  // End of file and exit come from separate events, so the test waits for both and relies on
  // neither coming first.
  ASSERT_TRUE(iterateUntil([&] { return run.exits == 1 && run.endOfFile == 1; }));
  // Nothing more arrives however long the loop runs on.
  for (int i = 0; i < 50; ++i) g_main_context_iteration(nullptr, FALSE), usleep(2000);
  EXPECT_EQ(run.output, "one\ntwo\n");
  EXPECT_EQ(run.endOfFile, 1);
  EXPECT_EQ(run.chunksAfterEnd, 0);
  EXPECT_EQ(run.exits, 1);
  EXPECT_FALSE(run.server.isRunning());
  // The three lines show in turn that standard error goes to the log, that the working directory
  // was applied and that the environment arrived.
  EXPECT_EQ(read(log), "problem\n/tmp\na b\n");
}

TEST(ServerProcess, GetsThePipeItAsksForAndReadsAtMostTheReadSizeAtATime) {
  Scratch scratch;
  ServerRun run;
  // The server writes its pipe full at once: reads find more than the read size waiting.
  const std::string script =
      "python3 -c 'import fcntl, sys; size = fcntl.fcntl(1, fcntl.F_GETPIPE_SZ); "
      "sys.stdout.write(\"%d\\n\" % size + \"x\" * (size - 20)); sys.stdout.flush()'";
  // Asks for a pipe of 262144 bytes and reads of at most 1000. The script writes the size line of
  // 7 bytes and 262124 x's, 262131 in all, which fits in the pipe, so it can finish before the
  // first read.
  ASSERT_EQ(run.launch(script, scratch.path("log"), "/", 256 * 1024, 1000), std::nullopt);
  ASSERT_TRUE(iterateUntil([&] { return run.endOfFile == 1; }));
  EXPECT_EQ(run.output.substr(0, run.output.find('\n')), "262144");
  EXPECT_EQ(run.output.size(), 7 + 262144 - 20);
  // Equality proves both sides: no chunk is larger than the read size, and at least one fills it.
  EXPECT_EQ(run.largestChunk, 1000u);
}

TEST(ServerProcess, ALaunchThatFailsReportsTheErrorAndNothingElse) {
  Scratch scratch;
  ServerRun run;
  const auto error = run.launch("exit 0", scratch.path("log"), scratch.path("missing"));
  ASSERT_TRUE(error);
  // Searching backwards from position 0 makes this a test of the beginning only; the system's
  // reason at the end is not compared.
  EXPECT_EQ(error->rfind("Failed to change to directory \u201C" + scratch.path("missing"), 0), 0u)
      << *error;
  EXPECT_FALSE(run.server.isRunning());
  for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
  // Neither counter ever goes down, so a sum of 0 means that neither callback ran.
  EXPECT_EQ(run.exits + run.endOfFile, 0);
}

TEST(ServerProcess, TerminateAndWaitEndsAServerAndOneThatIgnoresItIsKilled) {
  for (bool ignores : {false, true}) {
    Scratch scratch;
    ServerRun run;
    const std::string script =
        std::string(ignores ? "trap '' TERM; " : "") + "echo ready; while :; do sleep 0.05; done";
    ASSERT_EQ(run.launch(script, scratch.path("log")), std::nullopt);
    // The script prints ready after its trap is set. Without this wait the signal could arrive
    // first and end the server that is meant to ignore it.
    ASSERT_TRUE(iterateUntil([&] { return run.output == "ready\n"; }));
    const auto start = Clock::now();
    run.server.terminate();
    // The obedient server gets 5 s but must be gone within 4, so a kill at the bound would fail
    // the test. The other ends only when its 300 ms run out.
    run.server.waitUntilExit(milliseconds(ignores ? 300 : 5000));
    EXPECT_LT(secondsSince(start), 4.0) << ignores;
    EXPECT_FALSE(run.server.isRunning());
    // The exit was seen by the wait: the watcher reports nothing afterwards.
    for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE), usleep(2000);
    EXPECT_EQ(run.exits, 0) << ignores;
  }
}

TEST(ServerProcess, TheQuitWaitDrainsAServerThatWritesWhileItStops) {
  // 1 MiB on SIGTERM is more than the pipe holds: unread, the server would block and be
  // killed at the bound instead of finishing its orderly stop.
  Scratch scratch;
  ServerRun run;
  const std::string stopped = scratch.path("stopped");
  // The marker file is created after head has written everything, so it exists only if all the
  // output was accepted and the server was not killed on the way.
  const std::string script = "trap 'head -c 1048576 /dev/zero; touch \"" + stopped +
                             "\"; exit 0' TERM; echo ready; while :; do sleep 0.05; done";
  ASSERT_EQ(run.launch(script, scratch.path("log")), std::nullopt);
  ASSERT_TRUE(iterateUntil([&] { return run.output == "ready\n"; }));
  const auto start = Clock::now();
  run.server.terminate();
  run.server.waitUntilExit(std::chrono::seconds(5));
  EXPECT_LT(secondsSince(start), 4.0);
  EXPECT_TRUE(exists(stopped)) << "the server was killed before it had stopped";
  EXPECT_EQ(run.output, "ready\n") << "drained output is discarded";
}

TEST(ChildWait, TheDrainEndsAtEndOfFileAndTheWaitGoesOn) {
  // The child closes its output long before it exits: the wait neither spins nor ends early.
  int out[2];
  // Close-on-exec keeps the child from inheriting these descriptors as extra copies; it gets the
  // write end as its standard output alone.
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  SpawnOptions options;
  options.standardOutput = out[1];
  SpawnResult spawned =
      spawnChild("/bin/sh", {"-c", "echo x; exec >&-; sleep 0.3; exit 4"}, options);
  // The parent's copy of the write end has to go, or the reader would never see end of file when
  // the child closes its own.
  close(out[1]);
  ASSERT_GT(spawned.pid, 0) << spawned.error;
  Child child(spawned.pid);
  const auto start = Clock::now();
  child.waitBounded(std::chrono::seconds(5), out[0]);
  close(out[0]);
  // Slightly less than the child's 0.3 s sleep: a wait that stopped at end of file would return
  // well before this.
  EXPECT_GE(secondsSince(start), 0.25);
  EXPECT_TRUE(WIFEXITED(child.status()));
  EXPECT_EQ(WEXITSTATUS(child.status()), 4);
}

}  // namespace
}  // namespace quillmere::linux_backend

namespace quillmere::linux_backend {
namespace {

mode_t modeOf(const std::string& path) {
  struct stat st;
  // Looks at a link itself, not at its target, and drops the file type bits. A missing path gives
  // 0, the same as a file without permissions.
  return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(LinuxFileSystem, ReportsWhatIsThereWithoutFollowingOrChangingIt) {
  Scratch scratch;
  LinuxFileSystem files;
  const std::string data = scratch.path("home/Library/Quillmere");
  // Neither home nor Library exists yet, so this also creates the parents, and the mode of home is
  // checked below for that reason.
  OpenedDirectory opened = files.openDirectory(data);
  ASSERT_TRUE(opened.directory) << opened.error;
  EXPECT_EQ(opened.facts.kind, FileKind::Directory);
  EXPECT_TRUE(opened.facts.usersOwn);
  EXPECT_EQ(opened.unwritable, "");
  EXPECT_EQ(modeOf(scratch.path("home")), 0700u);
  DataDirectory& dir = *opened.directory;

  const std::string precious = scratch.write("precious", "precious\n", 0644);
  // The second name shares its contents and mode with precious, so any change made while opening
  // it would show in the checks on precious below.
  ASSERT_EQ(link(precious.c_str(), (data + "/linked").c_str()), 0);
  ASSERT_EQ(symlink(precious.c_str(), (data + "/symlink").c_str()), 0);
  // A one-way open of a FIFO normally waits for the other end. None ever comes here, so an
  // openFile that waited would hang the test.
  ASSERT_EQ(mkfifo((data + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkdir((data + "/directory").c_str(), 0700), 0);
  const struct {
    std::string name;
    bool opened;
    // Kind, ownership and link count, reported even for the names that are refused. A hard link
    // counts 2, one for each name; the empty directory's 2 relies on a file system that counts its
    // own dot entry.
    FileFacts facts;
  } cases[] = {
      {"new", true, {FileKind::Regular, true, 1}},
      {"linked", true, {FileKind::Regular, true, 2}},
      {"symlink", false, {FileKind::SymbolicLink, true, 1}},
      {"fifo", true, {FileKind::Other, true, 1}},
      {"directory", false, {FileKind::Directory, true, 2}},
  };
  for (const auto& c : cases) {
    const OpenedFile file = dir.openFile(c.name);
    EXPECT_EQ(file.file != nullptr, c.opened) << c.name;
    EXPECT_EQ(file.error.empty(), c.opened) << c.name << ": " << file.error;
    EXPECT_EQ(file.facts.kind, c.facts.kind) << c.name;
    EXPECT_EQ(file.facts.usersOwn, c.facts.usersOwn) << c.name;
    EXPECT_EQ(file.facts.links, c.facts.links) << c.name;
  }
  // Opening changed nothing the names lead to.
  EXPECT_EQ(read(precious), "precious\n");
  EXPECT_EQ(modeOf(precious), 0644u);
  // The mask covers every permission but the owner's read and write: 0600 gives 0, while 0644
  // would leave 044.
  EXPECT_EQ(modeOf(data + "/new") & 0177, 0u);

  // What is used is made private and replaced; a lock is one holder's.
  OpenedFile log = dir.openFile("new");
  ASSERT_TRUE(log.file);
  // Loosened after opening, so the 0600 found below must come from replace.
  chmod((data + "/new").c_str(), 0666);
  ASSERT_TRUE(log.file->replace("one launch\n"));
  EXPECT_EQ(read(data + "/new"), "one launch\n");
  EXPECT_EQ(modeOf(data + "/new"), 0600u);
  OpenedFile first = dir.openFile("lock"), second = dir.openFile("lock");
  ASSERT_TRUE(first.file && second.file);
  EXPECT_EQ(first.file->lock(), LockResult::Taken);
  // Refused although both openings belong to one process, so the lock goes with the opening. A
  // per-process POSIX record lock would have been granted twice.
  EXPECT_EQ(second.file->lock(), LockResult::InUse);

  // A removal takes names, links included, and never a directory.
  dir.removeFile("symlink");
  dir.removeFile("directory");
  // This check follows links and precious still exists, so absence can only mean that the link
  // itself was removed.
  EXPECT_FALSE(exists(data + "/symlink"));
  EXPECT_TRUE(exists(precious));
  EXPECT_TRUE(exists(data + "/directory"));

  // The directory's mode is the core's to change.
  chmod(data.c_str(), 0755);
  // Confirms the loosened mode first, so that the 0700 below is known to be makePrivate's work.
  EXPECT_EQ(modeOf(data), 0755u);
  dir.makePrivate();
  EXPECT_EQ(modeOf(data), 0700u);

  // A file in the way of the directory or of a parent: the system's reason.
  scratch.write("file", "", 0600);
  // In the first path the file stands where the directory should be, in the second where its
  // parent should be.
  for (const std::string& path : {scratch.path("file"), scratch.path("file/Quillmere")}) {
    const OpenedDirectory blocked = files.openDirectory(path);
    EXPECT_FALSE(blocked.directory) << path;
    EXPECT_EQ(blocked.error, "Not a directory") << path;
  }
}

TEST(LinuxFileSystem, ReportsAnotherUsersDirectoryAndFilesAsTheirs) {
  if (geteuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
  Scratch scratch;
  LinuxFileSystem files;
  const std::string data = scratch.path("theirs");
  ASSERT_EQ(mkdir(data.c_str(), 0777), 0);
  // The umask may have taken bits from the mode given to mkdir; this sets them all, so the check
  // for 0777 at the end has a known start.
  chmod(data.c_str(), 0777);
  const std::string log = scratch.write("theirs/launcher.log", "their log\n", 0666);
  constexpr uid_t kNobody = 65534;
  ASSERT_EQ(chown(data.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(chown(log.c_str(), kNobody, kNobody), 0);
  OpenedDirectory opened = files.openDirectory(data);
  // Another user's directory is still opened. The facts report whose it is, and the caller decides
  // what to do about it.
  ASSERT_TRUE(opened.directory);
  EXPECT_FALSE(opened.facts.usersOwn);
  const OpenedFile file = opened.directory->openFile("launcher.log");
  EXPECT_FALSE(file.facts.usersOwn);
  EXPECT_EQ(modeOf(data), 0777u);
  EXPECT_EQ(modeOf(log), 0666u);
  EXPECT_EQ(read(log), "their log\n");
}

}  // namespace
}  // namespace quillmere::linux_backend
