#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace haldrix::credentials {

// Protects bytes so that only the current user on this computer can read
// them again: the Windows data-protection API, or on Linux AES-256-GCM under
// a key bound to the user and the machine. The blob is opaque.
[[nodiscard]] base::Result<std::string> dpapiEncrypt(std::string_view plain);
// Fails for an empty blob and for one protected by another user or machine.
[[nodiscard]] base::Result<std::string> dpapiDecrypt(std::string_view blob);

// Whether the per-user key could have been prepared by another user (its
// folder theirs or open to them, the key file not private): then nothing is
// stored or read.
[[nodiscard]] base::Status CheckProtection();

// Why the protection is weaker than usual on this machine, or empty.
[[nodiscard]] std::string ProtectionNotice();

}  // namespace haldrix::credentials
