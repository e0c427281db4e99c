// Run: the start-up routine of the service, from default logging to the end of
// the stop sequence, and the process settings main makes before it. main
// calls Run and ends the process as Run says; no library code ends the
// process.
#ifndef CORVANE_EXPORTER_EXPORTER_H_
#define CORVANE_EXPORTER_EXPORTER_H_

#include <string>
#include <vector>

namespace corvane::exporter {

// How the process ends: its exit status and what main writes first.
struct ProcessEnd {
  int status = 0;
  std::string stdoutText;
  std::string stderrText;
};

// Sets the service up and serves until SIGINT, SIGTERM or a listener failure.
// Ends with status 0 after a signal; with 1 and the error text on standard
// error after a failed set-up or a listener failure; as the command-line
// parser says (help or a manual page with 0, an error line with 1) when the
// command line does not lead to serving. `args` is the command line without
// the program name.
ProcessEnd Run(std::string name, std::string version, std::string programName,
               std::vector<std::string> args);

// Raises the soft limit of open files to the hard limit, so that many clients
// can be connected at once.
void RaiseOpenFileLimit();

// Keeps the heap of a long-running service near what one scrape needs: one
// malloc arena (the scrape and helper threads would otherwise each keep one
// filled with the last large scrape) and large buffers, such as the samples
// of a scrape, always taken from and given back to the system. Call before
// any thread starts.
void LimitHeapGrowth();

}  // namespace corvane::exporter

#endif  // CORVANE_EXPORTER_EXPORTER_H_
