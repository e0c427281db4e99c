// Run: the start-up routine of the service, from default logging to the end of
// the stop sequence. main calls it after registering the collectors.
#ifndef CORVANE_EXPORTER_EXPORTER_H_
#define CORVANE_EXPORTER_EXPORTER_H_

#include <string>
#include <vector>

#include "util/result.h"

namespace corvane::exporter {

// Sets the service up and serves until SIGINT, SIGTERM or a listener failure.
// Returns the error of a failed set-up or of the listener, nothing after a
// signal. `args` is the command line without the program name.
util::Result<void> Run(std::string name, std::string version, std::string programName,
                       std::vector<std::string> args);

// Raises the soft limit of open files to the hard limit, so that many clients
// can be connected at once.
void RaiseOpenFileLimit();

// Keeps the heap of a long-running service near what one scrape needs: few
// malloc arenas (the scrape and helper threads would otherwise each keep one
// filled with the last large scrape) and large buffers, such as the answer
// body, always taken from and given back to the system. Call before any
// thread starts.
void LimitHeapGrowth();

}  // namespace corvane::exporter

#endif  // CORVANE_EXPORTER_EXPORTER_H_
