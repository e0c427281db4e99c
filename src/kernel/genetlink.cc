/*
 * Frames generic netlink requests, resolves family names to numbers and takes replies apart,
 * leaving the exchange itself to NetlinkConn. A family has to be resolved before it can be dumped,
 * because its ID serves as the netlink message type and its version goes into the request header.
 * OpenFamily performs that order: it opens the connection, asks the controller, and returns both
 * together. Dump then builds its body with GenlRequestBody and passes replies to the caller's
 * handler.
 */
#include "kernel/genetlink.h"

#include <linux/genetlink.h>
#include <linux/netlink.h>

#include <cstring>
#include <optional>
#include <system_error>

#include "util/error.h"
#include "util/quote.h"

namespace corvane::kernel {

namespace {

constexpr uint8_t kControlVersion = 1;

// GENL_NAMSIZ includes the terminating NUL, so a name has at most one character less. The nested
// lists are given a kind but no policy for their content, since nothing here reads them.
constexpr auto kControlRules = MakeAttrRules<CTRL_ATTR_OP>({
    {CTRL_ATTR_FAMILY_ID, AttrKind::kU16},
    {CTRL_ATTR_FAMILY_NAME, AttrKind::kNulString, 0, GENL_NAMSIZ - 1},
    {CTRL_ATTR_VERSION, AttrKind::kU32},
    {CTRL_ATTR_HDRSIZE, AttrKind::kU32},
    {CTRL_ATTR_MAXATTR, AttrKind::kU32},
    {CTRL_ATTR_OPS, AttrKind::kNested},
    {CTRL_ATTR_MCAST_GROUPS, AttrKind::kNested},
    {CTRL_ATTR_POLICY, AttrKind::kNested},
    {CTRL_ATTR_OP_POLICY, AttrKind::kNested},
    {CTRL_ATTR_OP, AttrKind::kU32},
});

}  // namespace

const AttrPolicy kGenlControlAttributePolicy{"genetlink control", kControlRules};

util::Result<GenlPayload> SplitGenlPayload(std::span<const uint8_t> payload) {
  if (payload.size() < kGenlHeaderLen) {
    return util::Error("genetlink message is invalid or too short");
  }
  // Bytes 2 and 3 of the header are reserved and are skipped unread. The attributes are a view
  // into `payload` and last no longer than it does.
  return GenlPayload{payload[0], payload[1], payload.subspan(kGenlHeaderLen)};
}

util::Result<GenlFamily> DecodeGenlFamily(std::span<const uint8_t> payload) {
  auto split = SplitGenlPayload(payload);
  if (!split) return split.error();
  AttributeSlots<kControlRules.size()> attrs;
  ParseAttributes(split->attributes, kGenlControlAttributePolicy, &attrs);
  if (!attrs.Clean()) return util::Error("genetlink family message has an invalid attribute");
  const std::optional<uint16_t> id = attrs.U16(CTRL_ATTR_FAMILY_ID);
  // The ID is the one attribute a family cannot do without, as nothing can be sent without it. The
  // fields below fall back to empty or 0.
  if (!id) return util::Error("genetlink family message has no family ID");
  GenlFamily family;
  family.id = *id;
  family.name = std::string(attrs.String(CTRL_ATTR_FAMILY_NAME).value_or(""));
  family.version = attrs.U32(CTRL_ATTR_VERSION).value_or(0);
  family.headerSize = attrs.U32(CTRL_ATTR_HDRSIZE).value_or(0);
  family.maxAttribute = attrs.U32(CTRL_ATTR_MAXATTR).value_or(0);
  return family;
}

std::vector<uint8_t> GenlRequestBody(uint8_t command, uint8_t version,
                                     std::span<const uint8_t> attributes) {
  // Zero-filled so that the header's two reserved bytes go out as 0.
  std::vector<uint8_t> body(kGenlHeaderLen + attributes.size(), 0);
  body[0] = command;
  body[1] = version;
  // The data pointer of an empty span may be null, which memcpy does not allow even for a length
  // of 0.
  if (!attributes.empty()) {
    std::memcpy(body.data() + kGenlHeaderLen, attributes.data(), attributes.size());
  }
  return body;
}

bool IsMissingFamily(const util::Error& error) {
  return error.Is(std::errc::no_such_file_or_directory);
}

util::Result<GenlConn> GenlConn::Open() {
  auto conn = NetlinkConn::Open(NETLINK_GENERIC);
  if (!conn) return conn.error();
  return GenlConn(std::move(*conn));
}

util::Result<FamilyConn> OpenFamily(std::string_view name) {
  auto conn = GenlConn::Open();
  if (!conn) return conn.error();
  auto family = conn->ResolveFamily(name);
  if (!family) return family.error();
  return FamilyConn{std::move(*conn), std::move(*family)};
}

util::Result<GenlConn> GenlConn::Adopt(util::UniqueFd fd) {
  auto conn = NetlinkConn::Adopt(std::move(fd), NETLINK_GENERIC);
  if (!conn) return conn.error();
  return GenlConn(std::move(*conn));
}

util::Result<GenlFamily> GenlConn::ResolveFamily(std::string_view name) {
  std::vector<uint8_t> attributes;
  AttributeWriter(attributes).PutNulString(CTRL_ATTR_FAMILY_NAME, name);
  const std::vector<uint8_t> body =
      GenlRequestBody(CTRL_CMD_GETFAMILY, kControlVersion, attributes);
  // Two layers: an empty optional means that the controller sent no family message, while a held
  // failure means that it sent one that could not be decoded.
  std::optional<util::Result<GenlFamily>> family;
  auto replied = Stream(GENL_ID_CTRL, NLM_F_REQUEST, body,
                        [&](const NetlinkMessageView& m) -> util::Result<void> {
                          // The first family message counts. A decoding failure is stored and not
                          // returned, so the handler does not break off the exchange.
                          if (m.type == GENL_ID_CTRL && !family) family = DecodeGenlFamily(m.data);
                          return {};
                        });
  // A failed exchange takes precedence over whatever was decoded before it.
  util::Result<GenlFamily> found =
      !replied ? util::Result<GenlFamily>(replied.error())
      : family ? *std::move(family)
               : util::Result<GenlFamily>(util::Error("genetlink family message has no family ID"));
  if (!found) {
    // Wrapping keeps the original error as the cause, which IsMissingFamily needs to recognise
    // ENOENT beneath the added text.
    return util::Wrap(found.error(), "generic netlink family {}: {}", util::Quote(name),
                      found.error());
  }
  return found;
}

util::Result<ReplySummary> GenlConn::Dump(const GenlFamily& family, uint8_t command,
                                          std::span<const uint8_t> attributes,
                                          const MessageHandler& handler) {
  // The controller reports the version as 32 bits, but the request header has a single byte for
  // it.
  const std::vector<uint8_t> body =
      GenlRequestBody(command, static_cast<uint8_t>(family.version), attributes);
  return Stream(family.id, NLM_F_REQUEST | NLM_F_DUMP, body, handler);
}

}  // namespace corvane::kernel
