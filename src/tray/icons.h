#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace haldrix::tray {

// Straight-alpha RGBA, 8 bits a channel, rows from the top.
struct RGBAImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4

  [[nodiscard]] const std::uint8_t* At(int x, int y) const {
    return pixels.data() + (static_cast<std::size_t>(y) * width + x) * 4;
  }
  [[nodiscard]] std::uint8_t* At(int x, int y) {
    return pixels.data() + (static_cast<std::size_t>(y) * width + x) * 4;
  }
  bool operator==(const RGBAImage&) const = default;
};

struct Colour {
  std::uint8_t r, g, b, a;
};

inline constexpr Colour kConnectedColour{115, 170, 80, 255};
inline constexpr Colour kConnectingColour{219, 176, 36, 255};
inline constexpr Colour kDisconnectedColour{172, 20, 90, 255};

// The three tray icons as ICO file bytes, one 32 x 32 PNG image each.
struct Icons {
  std::string connected;
  std::string connecting;
  std::string disconnected;
};

// The logo with a status dot per icon; plain coloured discs when the logo
// does not decode.
[[nodiscard]] Icons MakeIcons(std::string_view logoPNG);
// The icons from the logo built into the program.
[[nodiscard]] const Icons& BuiltInIcons();
[[nodiscard]] std::string_view BuiltInLogo();

// The steps, exposed for their pixel checks.
[[nodiscard]] RGBAImage padSquare(const RGBAImage& image);
[[nodiscard]] RGBAImage resizeBilinear(const RGBAImage& source, int width, int height);
[[nodiscard]] std::string addStatusDot(const RGBAImage& base, Colour colour);
[[nodiscard]] std::string fallbackICO(Colour colour);
[[nodiscard]] std::string toICO(const RGBAImage& image, int size);
[[nodiscard]] std::string encodePNG(const RGBAImage& image);
// Empty image when the bytes are not a PNG.
[[nodiscard]] RGBAImage decodePNG(std::string_view data);

}  // namespace haldrix::tray
