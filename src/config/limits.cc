/*
 * Checks a single limit value and joins the file's limits with the command line's, where an option
 * that was given replaces the file's value even when it is 0 or false.
 */
#include "config/limits.h"

#include "config/command_line.h"
#include "config/config_file.h"

namespace corvane::config {

util::Result<void> CheckLimit(int64_t value) {
  if (value < 0) return util::Error("must be 0 or more");
  return {};
}

util::Result<Limits> ResolveLimits(const ConfigFile& file, const CommandLine& options) {
  // The file's problem ends the call even when options would replace each limit.
  if (file.selectionProblem) return *file.selectionProblem;
  Limits l = file.limits;
  if (options.maxWaitingScrapes) l.maxWaitingScrapes = *options.maxWaitingScrapes;
  if (options.maxConnectionsPerClient) l.maxConnectionsPerClient = *options.maxConnectionsPerClient;
  if (options.rateLimitPerClient) l.rateLimitPerClient = *options.rateLimitPerClient;
  return l;
}

}  // namespace corvane::config
