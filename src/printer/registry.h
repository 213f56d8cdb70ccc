#pragma once

#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace haldrix::printer {

// The configured label printers, and the choice of printer for a job: by
// name, else by purpose, else the default, else the first enabled one.
// Callers always get copies.
class Registry {
 public:
  explicit Registry(std::vector<config::PrinterConfig> printers);

  void Update(std::vector<config::PrinterConfig> printers);
  [[nodiscard]] base::Result<config::PrinterConfig> Select(std::string_view name,
                                                           std::string_view purpose) const;
  [[nodiscard]] std::vector<config::PrinterConfig> List() const;

 private:
  std::vector<config::PrinterConfig> printers_;
  mutable std::shared_mutex mu_;
};

// Accepts only private-network printer addresses (10/8, 172.16/12,
// 192.168/16, fc00::/7); the error names the address and the reason.
[[nodiscard]] base::Status ValidateIP(std::string_view address);

// "192.168.1.20:9100", "[fd00::20]:9100".
[[nodiscard]] std::string PrinterAddress(std::string_view ip, std::int64_t port);

}  // namespace haldrix::printer
