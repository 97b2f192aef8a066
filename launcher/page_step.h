// What the launcher does to bring the user to the page, one step at a time: the browser on a
// desktop, the address printed without one, and the address in a window of the launcher when
// the browser did not show the page.
#pragma once

namespace quillmere {

// What is known of the browser started for the page.
enum class BrowserOutcome {
  Untried,           // nothing started for it yet
  PageNotWritten,    // the redirect page could not be written: nothing to start it with
  NotStarted,        // no browser, or it could not be started
  Running,           // started, and still running (or not to be watched)
  EndedWell,         // ended with status 0: it handed the page to its running instance
  EndedWithFailure,  // ended with another status, or by a signal
};

enum class PageStep {
  StartBrowser,       // write the redirect page and start the browser with it
  PrintAddress,       // one line on standard error; nothing is started and no page written
  ShowAddressWindow,  // the address in a window of the launcher
  Watch,              // wait for the browser's end or the end of the watch
  Done,               // nothing more to do: the browser has shown the page
};

// The next step, given whether there is a display, what became of the browser, and whether
// the watch (policy::kBrowserWatch from the browser's start) is still on.
PageStep nextPageStep(bool display, BrowserOutcome outcome, bool watching);

}  // namespace quillmere
