// The roster and visits answers of the cloud, through the decoders the sync
// handlers use. A decode depends on the JSON value only: the same document
// written out again by our writer decodes to the same entries or the same
// error. A bare roster array decodes as the same array under "roster",
// while visits have no bare form.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "commands/handlers.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace haldrix;
  const std::string_view body = fuzz::AsText(data, size);
  const auto roster = commands::decodeRoster(body);
  const auto visits = commands::decodeVisits(body);

  const auto doc = base::ParseJSON(body);
  if (!doc) {
    fuzz::Check(!roster && !visits, "text that is not JSON decodes as neither list");
    return 0;
  }
  const std::string rewritten = base::WriteJSON(*doc);
  fuzz::Check(fuzz::SameResult(roster, commands::decodeRoster(rewritten)),
              "the roster decode depends on the value, not its spelling");
  fuzz::Check(fuzz::SameResult(visits, commands::decodeVisits(rewritten)),
              "the visits decode depends on the value, not its spelling");

  if (doc->is_array()) {
    fuzz::Check(!visits.has_value(), "visits have no bare-array form");
    const std::string wrapped = base::WriteJSON(nlohmann::json{{"roster", *doc}});
    // One level deeper may pass the nesting limit; only then may they differ.
    if (roster && base::ParseJSON(wrapped)) {
      fuzz::Check(fuzz::SameResult(roster, commands::decodeRoster(wrapped)),
                  "a bare roster array decodes as the same array under \"roster\"");
    }
  }
  return 0;
}
