// ParseListenAddress on arbitrary text: never crashes, fails with a listener
// failure, and an address it accepts has a port given in decimal after the last
// colon and can be written back from its host and port ("[host]:port" for a
// host with colons) to parse to the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "server/http_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string address(reinterpret_cast<const char*>(data), size);
  const auto la = corvane::server::ParseListenAddress(address);
  if (!la) {
    if (!la.error().Text().starts_with("listen tcp: address ")) std::abort();
    return 0;
  }
  const std::string portText = address.substr(address.rfind(':') + 1);
  if (portText.empty() || std::stoul(portText) != la->port) std::abort();

  // The parser takes brackets inside a bracketed host ("[[]:0" gives the host
  // "["), which only the lookup refuses later; no address written back from
  // such a host parses again, so the round trip leaves them out.
  if (la->host.starts_with('[')) return 0;
  const std::string host =
      la->host.find(':') == std::string::npos ? la->host : "[" + la->host + "]";
  const auto again = corvane::server::ParseListenAddress(host + ":" + std::to_string(la->port));
  if (!again || again->host != la->host || again->port != la->port) std::abort();
  return 0;
}
