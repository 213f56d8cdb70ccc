// The signed bytes of a command: the canonical form of the parsed message
// must be a fixed point. The cloud signs what it sent; if our form of our
// own output moved, a message relayed or re-sent through the gateway's
// writer would stop verifying, and two texts of one value could sign apart.

#include <cstddef>
#include <cstdint>

#include "base/json.h"
#include "base/text.h"
#include "commands/dispatcher.h"
#include "fuzz_support.h"

namespace {

// As the connection reads cloud messages: -0 keeps its sign.
constexpr haldrix::base::ParseOptions kAsMessages{.negativeZero = true};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace haldrix;
  const auto first = base::ParseJSON(fuzz::AsText(data, size), kAsMessages);
  if (!first) {
    return 0;
  }
  const std::string canonical = commands::canonicalJSON(*first);
  fuzz::Check(base::IsValidUTF8(canonical), "the canonical form is valid UTF-8");

  const auto again = base::ParseJSON(canonical, kAsMessages);
  fuzz::Check(again.has_value(), "the canonical form parses");
  fuzz::Check(commands::canonicalJSON(*again) == canonical,
              "canonical(parse(canonical(parse(x)))) == canonical(parse(x))");
  return 0;
}
