/*
 * Exercises the search for a Python interpreter from the bottom up: the comparison that orders
 * version names, the candidate list built with it, and the walk that probes candidates until one
 * passes. The walk runs on in-memory fakes whose recorded calls show which programs were started
 * on the way, not just which path won. Turning a probe's outcome into a note is tested by itself
 * first, then as part of the walk.
 */
#include <gtest/gtest.h>

#include "fakes.h"
#include "launcher/python_discovery.h"

namespace quillmere::testing {
namespace {

const std::string kHomebrew = "/opt/homebrew/bin/python3";
const std::string kLocal = "/usr/local/bin/python3";
const std::string kSystem = "/usr/bin/python3";
std::string framework(const std::string& v) {
  return std::string(kFrameworkVersions) + "/" + v + "/bin/python3";
}

// Runs of digits compare as numbers, so 3.9 sorts before 3.10 and 3.010 equals 3.10. Other
// characters compare with case kept ("a" comes after "B"), and a name that is a prefix of another
// sorts first.
TEST(NumericCompare, DigitRunsCompareByValue) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  } cases[] = {
      {"3.9", "3.10", -1}, {"3.12", "3.10", 1},    {"3.10", "3.10", 0},   {"3.010", "3.10", 0},
      {"3.1", "3.1a", -1}, {"Current", "3.12", 1}, {"a", "B", 1},         {"3.9b", "3.9a", 1},
      {"", "3", -1},       {"10", "9", 1},         {"3.10.1", "3.10", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(numericCompare(c.a, c.b), c.expected) << c.a << " vs " << c.b;
    // Swapping the arguments must flip the sign, or a sort using the comparison would have no
    // consistent order.
    EXPECT_EQ(numericCompare(c.b, c.a), -c.expected) << c.b << " vs " << c.a;
  }
}

TEST(PythonCandidates, FixedPlacesFrameworkVersionsDescendingThenThePlatformsOwn) {
  const std::vector<std::string> platform = {kSystem};
  EXPECT_EQ(pythonCandidates(std::nullopt, {}), (std::vector<std::string>{kHomebrew, kLocal}));
  EXPECT_EQ(pythonCandidates(std::nullopt, platform),
            (std::vector<std::string>{kHomebrew, kLocal, kSystem}));
  // A listing without a value and an empty one give the same list.
  EXPECT_EQ(pythonCandidates(std::vector<std::string>{}, platform),
            (std::vector<std::string>{kHomebrew, kLocal, kSystem}));

  // Only the names starting with "3." survive, newest first. 3.9 stays in although it is too old,
  // because the probe judges the version and the list does not.
  const std::vector<std::string> listing = {"3.9",     "Current", "3.12", "2.7",
                                            ".hidden", "3.10",    "3"};
  EXPECT_EQ(pythonCandidates(listing, platform),
            (std::vector<std::string>{kHomebrew, kLocal, framework("3.12"), framework("3.10"),
                                      framework("3.9"), kSystem}));

  // Names the comparison finds equal keep their listing order.
  EXPECT_EQ(pythonCandidates(std::vector<std::string>{"3.010", "3.10"}, platform),
            (std::vector<std::string>{kHomebrew, kLocal, framework("3.010"), framework("3.10"),
                                      kSystem}));
}

TEST(PythonPath, FirstPassingCandidateWinsAndLaterOnesAreNeverStarted) {
  FakeFileSystem files;
  FakeProbeRunner probes;
  files.executables = {kHomebrew, kLocal};
  probes.statuses = {{kHomebrew, 0}, {kLocal, 0}};
  EXPECT_EQ(pythonPath(files, probes, {kSystem}), kHomebrew);
  // Both candidates would pass, so a single entry here proves that the walk stops at the first
  // success.
  EXPECT_EQ(probes.started, std::vector<std::string>{kHomebrew});
  // The versions directory is listed even though a fixed place wins.
  EXPECT_EQ(files.listed, std::vector<std::string>{kFrameworkVersions});
  ASSERT_EQ(probes.arguments.size(), 1u);
  // The probe answers through its exit status alone: 0 for 3.10 or later, 1 for anything older.
  EXPECT_EQ(probes.arguments[0],
            (std::vector<std::string>{
                "-c", "import sys; sys.exit(0 if sys.version_info >= (3,10) else 1)"}));
  EXPECT_EQ(probes.bounds, std::vector<std::chrono::milliseconds>{std::chrono::seconds(5)});
}

TEST(PythonPath, FixedPlaceBeatsNewerFrameworkVersion) {
  FakeFileSystem files;
  FakeProbeRunner probes;
  files.listing = std::vector<std::string>{"3.13"};
  files.executables = {kLocal, framework("3.13")};
  probes.statuses = {{kLocal, 0}, {framework("3.13"), 0}};
  EXPECT_EQ(pythonPath(files, probes, {kSystem}), kLocal);
  EXPECT_EQ(probes.started, std::vector<std::string>{kLocal});
}

TEST(PythonPath, SkipsOldFailingMissingAndUnstartableCandidates) {
  FakeFileSystem files;
  FakeProbeRunner probes;
  files.listing = std::vector<std::string>{"3.9", "Current", "3.12", "3.10"};
  // Homebrew's is a 3.9 (exit 1); /usr/local's is not executable; 3.12 passes the executable
  // test but cannot be started; 3.10 has no bin/python3; 3.9 passes.
  files.executables = {kHomebrew, framework("3.12"), framework("3.9")};
  // /usr/local's status of 0 is bait: without the executable test it would be started and win.
  // 3.12 has no entry, which makes the fake report that it cannot be started.
  probes.statuses = {{kHomebrew, 1}, {kLocal, 0}, {framework("3.9"), 0}};
  EXPECT_EQ(pythonPath(files, probes, {kSystem}), framework("3.9"));
  EXPECT_EQ(probes.started,
            (std::vector<std::string>{kHomebrew, framework("3.12"), framework("3.9")}));
}

TEST(PythonPath, NothingUsableGivesNoValueAndStartsNothing) {
  FakeFileSystem files;
  FakeProbeRunner probes;
  EXPECT_EQ(pythonPath(files, probes, {kSystem}), std::nullopt);
  EXPECT_TRUE(probes.started.empty());

  files.executables = {kSystem};
  // The program starts but a signal ends it, which must not count as a pass.
  probes.outcomes[kSystem].end = ProbeOutcome::End::Signalled;
  probes.outcomes[kSystem].code = 9;
  EXPECT_EQ(pythonPath(files, probes, {kSystem}), std::nullopt);
  EXPECT_EQ(probes.started, std::vector<std::string>{kSystem});
}

TEST(ProbeFailure, AnInterpreterThatCannotAnswerIsNotedAndAnOldOneIsNot) {
  using End = ProbeOutcome::End;
  const std::string probe = "The version probe of " + kLocal;
  // Status 0 gives no note whatever was written. Status 1 gives none only when nothing was
  // written, as that is the plain answer "too old". Trailing newlines are cut from the quoted
  // output, so "SystemExit: 0\n\n" is quoted as "SystemExit: 0".
  const struct {
    ProbeOutcome outcome;
    std::optional<std::string> note;
  } cases[] = {
      {{End::Exited, 0, "", ""}, std::nullopt},
      {{End::Exited, 0, "", "a warning\n"}, std::nullopt},  // it passed
      {{End::Exited, 1, "", ""}, std::nullopt},             // older than 3.10
      // Its home missing, or left in the interactive interpreter: status 1 too, but it says
      // why.
      {{End::Exited, 1, "", "Fatal Python error: init_fs_encoding\nNo module named 'encodings'\n"},
       probe + " ended with exit status 1. It wrote:\nFatal Python error: init_fs_encoding\nNo "
               "module named 'encodings'"},
      {{End::Exited, 1, "", "SystemExit: 0\n\n"},
       probe + " ended with exit status 1. It wrote:\nSystemExit: 0"},
      {{End::Exited, 127, "", ""}, probe + " ended with exit status 127."},
      {{End::Signalled, 11, "", ""}, probe + " was ended by signal 11."},
      {{End::Overran, 0, "", ""}, probe + " was killed after 5 seconds."},
      {{End::NotStarted, 0, "Failed to execute child process (Exec format error)", ""},
       probe + " could not be started: Failed to execute child process (Exec format error)."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(probeFailure(kLocal, c.outcome), c.note) << c.outcome.errorOutput;
  }

  // pythonPath gathers the notes of the candidates before the one that passes, and asks for
  // what each wrote up to a bound.
  FakeFileSystem files;
  FakeProbeRunner probes;
  files.executables = {kHomebrew, kLocal, kSystem};
  probes.outcomes[kHomebrew] = {End::Exited, 1, "", "SystemExit: 0\n"};
  // /usr/local's exits with 1 in silence, so it adds no note and Homebrew's stays the only one.
  probes.statuses = {{kLocal, 1}, {kSystem, 0}};
  std::vector<std::string> notes;
  EXPECT_EQ(pythonPath(files, probes, {kSystem}, &notes), kSystem);
  EXPECT_EQ(notes, std::vector<std::string>{"The version probe of " + kHomebrew +
                                            " ended with exit status 1. It wrote:\nSystemExit: 0"});
  // One limit for each of the three probes started. The parentheses matter: braces would make a
  // vector of the two elements 3 and 4096.
  EXPECT_EQ(probes.errorLimits, std::vector<std::size_t>(3, 4096));
}

}  // namespace
}  // namespace quillmere::testing
