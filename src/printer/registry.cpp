/*
 * Keeps the printer list behind a shared mutex: Update swaps it under an exclusive lock, while
 * List and Select read under shared locks and return copies. ValidateIP parses dotted IPv4 first,
 * then IPv6 through Boost, turns v4-mapped IPv6 into IPv4, and accepts only private ranges.
 * PrinterAddress brackets colon-bearing addresses before the port.
 */
#include "printer/registry.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>

#include <boost/asio/ip/address_v6.hpp>
#include <fmt/format.h>

#include "base/text.h"

namespace haldrix::printer {

Registry::Registry(std::vector<config::PrinterConfig> printers) : printers_(std::move(printers)) {}

void Registry::Update(std::vector<config::PrinterConfig> printers) {
  std::unique_lock lock(mu_);
  printers_ = std::move(printers);
}

std::vector<config::PrinterConfig> Registry::List() const {
  std::shared_lock lock(mu_);
  return printers_;
}

base::Result<config::PrinterConfig> Registry::Select(std::string_view name,
                                                     std::string_view purpose) const {
  std::shared_lock lock(mu_);
  if (printers_.empty()) {
    return base::Fail("no printers configured");
  }
  // A name that is given but unmatched fails here; purpose and default are not tried.
  if (!name.empty()) {
    for (const auto& p : printers_) {
      if (p.Name == name && p.Enabled) {
        return p;
      }
    }
    return base::Fail(fmt::format("printer {} not found or disabled", base::Quote(name)));
  }
  // An empty purpose skips straight to the default printer.
  if (!purpose.empty()) {
    for (const auto& p : printers_) {
      if (p.Enabled && p.Purpose == purpose) {
        return p;
      }
    }
  }
  for (const auto& p : printers_) {
    if (p.IsDefault && p.Enabled) {
      return p;
    }
  }
  for (const auto& p : printers_) {
    if (p.Enabled) {
      return p;
    }
  }
  return base::Fail("no enabled printers available");
}

namespace {

// Exactly four decimal fields 0-255 without leading zeros.
std::optional<std::array<std::uint8_t, 4>> parseIPv4(std::string_view s) {
  std::array<std::uint8_t, 4> out{};
  std::size_t field = 0;
  std::size_t i = 0;
  while (field < 4) {
    const std::size_t start = i;
    unsigned value = 0;
    // At most three digits are read per field, so "1234.0.0.0" stops at value 123 and fails the
    // dot check.
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3) {
      value = value * 10 + static_cast<unsigned>(s[i] - '0');
      ++i;
    }
    const std::size_t digits = i - start;
    // Refuses "01" and "256", while a single "0" passes.
    if (digits == 0 || value > 255 || (digits > 1 && s[start] == '0')) {
      return std::nullopt;
    }
    out[field++] = static_cast<std::uint8_t>(value);
    if (field < 4) {
      if (i >= s.size() || s[i] != '.') {
        return std::nullopt;
      }
      ++i;
    }
  }
  if (i != s.size()) {
    return std::nullopt;
  }
  return out;
}

}  // namespace

base::Status ValidateIP(std::string_view address) {
  std::optional<std::array<std::uint8_t, 4>> v4 = parseIPv4(address);
  std::optional<std::array<unsigned char, 16>> v6;
  // IPv6 parsing is tried only when the text has a colon and no zone, space or bracket.
  if (!v4 && address.find(':') != std::string_view::npos &&
      // A zero byte would end the text early for the C parser: "fd12::1\0junk".
      address.find_first_of(std::string_view("% \t\r\n[]\0", 8)) == std::string_view::npos) {
    boost::system::error_code ec;
    const auto a = boost::asio::ip::make_address_v6(std::string(address), ec);
    if (!ec) {
      v6 = a.to_bytes();
      if (a.is_v4_mapped()) {
        v4 = std::array<std::uint8_t, 4>{(*v6)[12], (*v6)[13], (*v6)[14], (*v6)[15]};
        v6.reset();
      }
    }
  }
  const auto refuse = [&](std::string_view kind) {
    return base::Fail(fmt::format("{} address {} is not a valid printer target", kind, address));
  };
  if (v4) {
    const auto& b = *v4;
    if (b[0] == 127) {
      return refuse("loopback");
    }
    if (b == std::array<std::uint8_t, 4>{0, 0, 0, 0}) {
      return refuse("unspecified");
    }
    if (b[0] == 169 && b[1] == 254) {
      return refuse("link-local");
    }
    // The top four bits 1110 cover 224 through 239.
    if ((b[0] & 0xF0) == 224) {
      return refuse("multicast");
    }
    // The second octet masked with 0xF0 equals 16 exactly for 16 through 31, which gives
    // 172.16/12.
    if (b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168)) {
      return {};
    }
  } else if (v6) {
    const auto& b = *v6;
    // Only the first 15 bytes are checked; the last byte tells loopback (1) from unspecified (0).
    const bool zeroPrefix =
        std::all_of(b.begin(), b.begin() + 15, [](unsigned char c) { return c == 0; });
    if (zeroPrefix && b[15] == 1) {
      return refuse("loopback");
    }
    if (zeroPrefix && b[15] == 0) {
      return refuse("unspecified");
    }
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) {
      return refuse("link-local");
    }
    if (b[0] == 0xFF) {
      return refuse("multicast");
    }
    // A first byte of FC or FD gives fc00::/7.
    if ((b[0] & 0xFE) == 0xFC) {
      return {};
    }
  } else {
    return base::Fail(fmt::format("invalid IP address: {}", address));
  }
  return base::Fail(fmt::format(
      "public IP {} is not a valid printer target — printers must be on the local network",
      address));
}

std::string PrinterAddress(std::string_view ip, std::int64_t port) {
  // Any colon is treated as IPv6, so it is bracketed to keep the port separator unambiguous.
  if (ip.find(':') != std::string_view::npos) {
    return fmt::format("[{}]:{}", ip, port);
  }
  return fmt::format("{}:{}", ip, port);
}

}  // namespace haldrix::printer
