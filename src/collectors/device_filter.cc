/*
 * Turns an include and an exclude pattern into a filter, then tests device names against it. New
 * compiles both before it builds the filter, so a bad pattern gives an error and never a half-set
 * filter.
 */
#include "collectors/device_filter.h"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "util/quote.h"

namespace corvane::collectors {
namespace {

// The compiled pattern, null for an empty one.
util::Result<std::shared_ptr<const RE2>> Compile(std::string_view pattern, std::string_view role) {
  // An empty regex would match only the empty name, and as an include would drop every named
  // device; null stands for no restriction.
  if (pattern.empty()) return std::shared_ptr<const RE2>();
  RE2::Options options;
  options.set_log_errors(false);
  options.set_encoding(RE2::Options::EncodingLatin1);
  auto re = std::make_shared<const RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!re->ok()) {
    return util::Error(
        fmt::format("invalid device {} pattern {}: {}", role, util::Quote(pattern), re->error()));
  }
  return std::shared_ptr<const RE2>(std::move(re));
}

}  // namespace

util::Result<DeviceFilter> DeviceFilter::New(std::string_view include, std::string_view exclude) {
  auto includeRe = Compile(include, "include");
  if (!includeRe) return includeRe.error();
  auto excludeRe = Compile(exclude, "exclude");
  if (!excludeRe) return excludeRe.error();
  DeviceFilter filter;
  filter.include_ = std::move(*includeRe);
  filter.exclude_ = std::move(*excludeRe);
  return filter;
}

bool DeviceFilter::Keeps(std::string_view device) const {
  // Both tests cover the whole name: include "eth" drops "eth0", while "eth.*" keeps it. A name
  // matching both patterns is dropped.
  const re2::StringPiece name(device.data(), device.size());
  if (include_ != nullptr && !RE2::FullMatch(name, *include_)) return false;
  return exclude_ == nullptr || !RE2::FullMatch(name, *exclude_);
}

}  // namespace corvane::collectors
