#include "server/favicon.h"

#include <cstdint>
#include <string>

namespace corvane::server {
namespace {

constexpr int kSize = 32;
constexpr uint32_t kPixelBytes = kSize * kSize * 4;  // BGRA
constexpr uint32_t kMaskBytes = kSize * kSize / 8;   // one bit per pixel, rows of 4 bytes
constexpr uint32_t kBitmapHeader = 40;
constexpr uint32_t kImageOffset = 6 + 16;

void PutLe(std::string* out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A ring: the pixels whose centre lies between two circles around the middle.
bool InMark(int x, int y) {
  const double dx = x + 0.5 - kSize / 2.0;
  const double dy = y + 0.5 - kSize / 2.0;
  const double r2 = dx * dx + dy * dy;
  return r2 <= 14.0 * 14.0 && r2 >= 8.0 * 8.0;
}

std::string DrawIcon() {
  std::string ico;
  ico.reserve(kImageOffset + kBitmapHeader + kPixelBytes + kMaskBytes);
  // ICONDIR: reserved, type 1 (icon), one image.
  PutLe(&ico, 0, 2);
  PutLe(&ico, 1, 2);
  PutLe(&ico, 1, 2);
  // ICONDIRENTRY: width, height, no palette, reserved, planes, bits, size, offset.
  ico.push_back(kSize);
  ico.push_back(kSize);
  ico.push_back(0);
  ico.push_back(0);
  PutLe(&ico, 1, 2);
  PutLe(&ico, 32, 2);
  PutLe(&ico, kBitmapHeader + kPixelBytes + kMaskBytes, 4);
  PutLe(&ico, kImageOffset, 4);
  // BITMAPINFOHEADER: the height counts the colour and the mask rows.
  PutLe(&ico, kBitmapHeader, 4);
  PutLe(&ico, kSize, 4);
  PutLe(&ico, 2 * kSize, 4);
  PutLe(&ico, 1, 2);
  PutLe(&ico, 32, 2);
  PutLe(&ico, 0, 4);  // no compression
  PutLe(&ico, kPixelBytes + kMaskBytes, 4);
  for (int i = 0; i < 4; ++i) PutLe(&ico, 0, 4);  // resolution and palette: unused
  // Pixels, bottom row first, as blue, green, red, alpha.
  for (int y = kSize - 1; y >= 0; --y) {
    for (int x = 0; x < kSize; ++x) {
      const bool on = InMark(x, y);
      ico.push_back(static_cast<char>(on ? 0xD9 : 0));
      ico.push_back(static_cast<char>(on ? 0x44 : 0));
      ico.push_back(0);
      ico.push_back(static_cast<char>(on ? 0xFF : 0));
    }
  }
  // AND mask, bottom row first: a set bit is transparent.
  for (int y = kSize - 1; y >= 0; --y) {
    for (int byte = 0; byte < kSize / 8; ++byte) {
      uint8_t bits = 0;
      for (int bit = 0; bit < 8; ++bit) {
        if (!InMark(byte * 8 + bit, y)) bits |= static_cast<uint8_t>(0x80 >> bit);
      }
      ico.push_back(static_cast<char>(bits));
    }
  }
  return ico;
}

}  // namespace

std::string_view FaviconBytes() {
  static const std::string* const kIcon = new std::string(DrawIcon());
  return *kIcon;
}

util::HttpAnswer FaviconHandler(const HttpRequest& /*request*/) {
  util::HttpAnswer a;
  a.headers = {{"Content-Type", "image/x-icon"}};
  a.body = std::string(FaviconBytes());
  return a;
}

}  // namespace corvane::server
