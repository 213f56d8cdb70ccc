#pragma once

#include <string>

#include "dev-cloud/server.h"

namespace haldrix::testing {

using devcloud::Identity;

// Certificates made when the test runs: a test CA, server identities it
// signs, and one signed by a CA that nobody trusts.
struct TestPKI {
  std::string caPEM;       // the test CA's certificate
  Identity localhost;      // "localhost" and 127.0.0.1, signed by the test CA
  Identity otherHost;      // "other.example" only, signed by the test CA
  Identity unknownIssuer;  // "localhost" and 127.0.0.1, signed by an unrelated CA
};

// Made once per process (EC P-256 keys, valid from a day ago for a year).
[[nodiscard]] const TestPKI& SharedTestPKI();

}  // namespace haldrix::testing
