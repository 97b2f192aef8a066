// The launcher's fixed texts, in one place.
#pragma once

#include "launcher/python_version.h"

namespace quillmere::texts {

inline constexpr char kAppName[] = "Quillmere";
inline constexpr char kOpenItem[] = "Open Quillmere";
inline constexpr char kQuitItem[] = "Quit Quillmere";
inline constexpr char kSelfTestFlag[] = "--self-test";

inline constexpr char kInstallPython[] =
    "Quillmere needs Python " QM_PYTHON_MAJOR "." QM_PYTHON_MINOR
    " or later. Install it from python.org, then open Quillmere again.";
// The notes on an interpreter version probe that failed other than by the version's answer:
// after "The version probe of" and the candidate's path.
inline constexpr char kProbeBefore[] = "The version probe of ";
inline constexpr char kProbeNotStarted[] = " could not be started: ";
// Around the probe's bound in seconds.
inline constexpr char kProbeOverranBefore[] = " was killed after ";
inline constexpr char kProbeOverranAfter[] = " seconds.";
inline constexpr char kProbeSignalled[] = " was ended by signal ";
inline constexpr char kProbeExited[] = " ended with exit status ";
// Before what the probe wrote on standard error.
inline constexpr char kProbeWrote[] = " It wrote:\n";
inline constexpr char kServerStoppedBefore[] = "The local server stopped. See ";
inline constexpr char kServerStoppedAfter[] = " for details.";
// When the launch log could not be written.
inline constexpr char kServerStoppedNoLog[] = "The local server stopped.";
// Around the start-up limit in seconds.
inline constexpr char kServerSilentBefore[] = "The local server did not start within ";
inline constexpr char kServerSilentAfter[] = " seconds.";
// After the path of a file the launcher will not write through.
inline constexpr char kNotRegularAfter[] =
    " is a symbolic link or not a regular file, and Quillmere does not write through it. "
    "Remove it, then open Quillmere again.";
// After the path of a file or directory of another user's.
inline constexpr char kNotTheUsersAfter[] =
    " belongs to another user, and Quillmere does not use it. Remove it, then open Quillmere "
    "again.";
// After the path of a file with more than one name.
inline constexpr char kLinkedAfter[] =
    " has other names (hard links), and Quillmere does not write to it. Remove it, then open "
    "Quillmere again.";
// Around the data directory's path and the system's reason it cannot be used.
inline constexpr char kDataDirectoryBefore[] = "Quillmere cannot keep its data in ";
inline constexpr char kDataDirectoryMiddle[] = ": ";
inline constexpr char kDataDirectoryAfter[] =
    ". Make sure it is a folder you can write to, then open Quillmere again.";
// On standard error when the launcher's own module cannot be loaded: nothing can be shown.
inline constexpr char kIncompleteBundle[] =
    "Quillmere: its bundle is incomplete (Contents/Frameworks). Install Quillmere again.\n";
inline constexpr char kAlreadyRunning[] = "Quillmere is already running.";
inline constexpr char kNotResponding[] = "Quillmere is already running but does not respond.";
inline constexpr char kSelfTestFailed[] = "Application server self-test failed.";
inline constexpr char kPassLine[] =
    "PASS Quillmere.app launched Python and served the updated HTML.\n";
inline constexpr char kPageMarker[] = "artist-credit";
// Around the server address, when no browser could be started for it.
inline constexpr char kOpenYourselfBefore[] = "open ";
inline constexpr char kOpenYourselfAfter[] = " in your browser";
// The window that shows the address on a desktop whose browser did not show the page.
inline constexpr char kNoBrowserMessage[] = "Quillmere could not open your browser.";
inline constexpr char kNoBrowserInformative[] = "Open this address in your browser:";

inline constexpr char kDataDirectory[] = "Library/Application Support/Quillmere";
inline constexpr char kLaunchLog[] = "launcher.log";
inline constexpr char kLockFile[] = "launcher.lock";
inline constexpr char kRedirectPage[] = "open.html";
// The redirect page, around the server address (escaped for HTML) given twice.
inline constexpr char kRedirectPageStart[] =
    "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
    "<meta name=\"referrer\" content=\"no-referrer\">\n"
    "<meta http-equiv=\"refresh\" content=\"0;url=";
inline constexpr char kRedirectPageMiddle[] =
    "\">\n<title>Quillmere</title>\n</head>\n<body>\n"
    "<p>This page sends your browser on to Quillmere, which runs on this computer; if the "
    "browser stays here, the link below opens Quillmere.</p>\n<p><a href=\"";
inline constexpr char kRedirectPageEnd[] = "\">Open Quillmere</a></p>\n</body>\n</html>\n";
inline constexpr char kServerDirectory[] = "server";
inline constexpr char kServerScript[] = "app.py";

}  // namespace quillmere::texts
