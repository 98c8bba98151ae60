#ifndef LIFECYCLE_H
#define LIFECYCLE_H

class QApplication;

// Builds the one window, shows it and runs the event loop; once the loop
// has returned, destroys the window (going offline first when online).
// Returns the loop's result, unless a transfer thread still runs: then the
// process ends at once with that result, before the application object or
// any exit handler is torn down underneath the thread.
int runMainWindow(QApplication &app);

// Ends the process at once with `status`, after flushing the standard
// streams, without running exit handlers or static destructors: the
// transfer threads still use the libraries that those would tear down.
[[noreturn]] void endProcessNow(int status);

#endif
