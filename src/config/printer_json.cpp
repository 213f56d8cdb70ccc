/*
 * Converts PrinterConfig to and from JSON through one table, kKeys, that pairs each JSON key with
 * a pointer to the matching field. The field's type, text, whole number or boolean, is held in a
 * variant, and std::visit picks the code for it. PrinterToJSON writes every row. DecodePrinterJSON
 * checks types and stops at the first mismatch. ApplyPrinterJSON silently skips mismatches. Adding
 * a printer field takes one row here.
 */
#include "config/printer_json.h"

#include <array>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"

namespace haldrix::config {

namespace {

struct Key {
  std::string_view name;
  std::variant<std::string PrinterConfig::*, std::int64_t PrinterConfig::*, bool PrinterConfig::*>
      member;
};

// The 9 must equal the number of rows, because a spare slot would hold an empty name and a null
// member pointer.
const std::array<Key, 9> kKeys{{
    {"uuid", &PrinterConfig::UUID},
    {"name", &PrinterConfig::Name},
    {"ip_address", &PrinterConfig::IP},
    {"port", &PrinterConfig::Port},
    {"model", &PrinterConfig::Model},
    {"label_size", &PrinterConfig::LabelSize},
    {"purpose", &PrinterConfig::Purpose},
    {"is_default", &PrinterConfig::IsDefault},
    {"is_enabled", &PrinterConfig::Enabled},
}};

// Combines the lambdas into one visitor with an overloaded call operator; C++20 deduces its
// template arguments from the initializer.
template <typename... Fns>
struct Overloaded : Fns... {
  using Fns::operator()...;
};

}  // namespace

nlohmann::json PrinterToJSON(const PrinterConfig& printer) {
  nlohmann::json out = nlohmann::json::object();
  for (const Key& k : kKeys) {
    // The JSON type follows the field type. nlohmann's default object keeps its keys sorted, so
    // the output is not in table order.
    std::visit([&](auto member) { out[std::string(k.name)] = printer.*member; }, k.member);
  }
  return out;
}

base::Status DecodePrinterJSON(const nlohmann::json& value, PrinterConfig& printer) {
  if (value.is_null()) {
    return {};
  }
  if (!value.is_object()) {
    return base::Fail(fmt::format("cannot read a JSON {} as a printer", value.type_name()));
  }
  for (const Key& k : kKeys) {
    const auto it = value.find(k.name);
    // A null value counts as absent, so the field keeps what it held.
    if (it == value.end() || it->is_null()) {
      continue;
    }
    const nlohmann::json& v = *it;
    // Fields decoded before a failing key have already been written, so on failure the caller's
    // printer is left partly changed.
    auto st = std::visit(Overloaded{
                             [&](std::string PrinterConfig::*m) -> base::Status {
                               if (!v.is_string()) {
                                 return base::Fail(base::JSONTypeError(k.name, v, "text"));
                               }
                               printer.*m = v.get<std::string>();
                               return {};
                             },
                             [&](std::int64_t PrinterConfig::*m) -> base::Status {
                               auto n = base::JSONInt64(v);
                               if (!n) {
                                 return base::Fail(k.name, n.error());
                               }
                               printer.*m = *n;
                               return {};
                             },
                             [&](bool PrinterConfig::*m) -> base::Status {
                               if (!v.is_boolean()) {
                                 return base::Fail(base::JSONTypeError(k.name, v, "a boolean"));
                               }
                               printer.*m = v.get<bool>();
                               return {};
                             },
                         },
                         k.member);
    if (!st) {
      return st;
    }
  }
  return {};
}

void ApplyPrinterJSON(const nlohmann::json& object, PrinterConfig& printer) {
  if (!object.is_object()) {
    // Anything other than an object leaves the printer untouched, and no error is reported.
    return;
  }
  for (const Key& k : kKeys) {
    const auto it = object.find(k.name);
    // A null value matches none of the type tests below, so it is ignored too.
    if (it == object.end()) {
      continue;
    }
    const nlohmann::json& v = *it;
    std::visit(Overloaded{
                   [&](std::string PrinterConfig::*m) {
                     if (v.is_string()) {
                       printer.*m = v.get<std::string>();
                     }
                   },
                   [&](std::int64_t PrinterConfig::*m) {
                     if (v.is_number()) {
                       // The number goes through double, so integers beyond 2^53 lose precision
                       // before truncation.
                       printer.*m = base::TruncateToInt64(v.get<double>());
                     }
                   },
                   [&](bool PrinterConfig::*m) {
                     if (v.is_boolean()) {
                       printer.*m = v.get<bool>();
                     }
                   },
               },
               k.member);
  }
}

}  // namespace haldrix::config
