#include "page_step.h"

namespace quillmere {

PageStep nextPageStep(bool display, BrowserOutcome outcome, bool watching) {
  // Without a display a browser started now would only die at once, and say it opened the
  // page (over SSH, say): the address is the only way there.
  if (!display) return PageStep::PrintAddress;
  switch (outcome) {
    case BrowserOutcome::Untried:
      return PageStep::StartBrowser;
    case BrowserOutcome::PageNotWritten:
    case BrowserOutcome::NotStarted:
      return PageStep::ShowAddressWindow;
    case BrowserOutcome::Running:
      return watching ? PageStep::Watch : PageStep::Done;
    case BrowserOutcome::EndedWell:
      return PageStep::Done;
    case BrowserOutcome::EndedWithFailure:
      // A browser that ran that long showed the page; how it ended later is its own affair.
      return watching ? PageStep::ShowAddressWindow : PageStep::Done;
  }
  return PageStep::Done;
}

}  // namespace quillmere
