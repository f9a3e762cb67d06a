#ifndef EXITSTATUS_H
#define EXITSTATUS_H

// What the program's exit status tells a script. A signal that ends a run gives 128 plus its
// number, as a shell expects.
namespace exitstatus {

// The crawl ran to its end and its start page was fetched.
constexpr int done = 0;
// The crawl ran to its end, but the start page failed: the report and its END are written.
// Also: the answer to --help or --version could not be written.
constexpr int startPageFailed = 1;
constexpr int answerNotWritten = 1;
// An option the program does not know, an argument it does not take, or one of Qt's own
// options without its value.
constexpr int usage = 2;
// Without a window to wait in, each error that stops a run before or during the crawl.
constexpr int configurationMissing = 3;
constexpr int configurationInvalid = 4;
constexpr int reportNotCreated = 5;
constexpr int reportNotWritten = 6;
// The platform chosen with -platform or QT_QPA_PLATFORM could not start (no display, a display
// that does not answer, no such platform): nothing was done.
constexpr int platformFailed = 7;

} // namespace exitstatus

#endif // EXITSTATUS_H
