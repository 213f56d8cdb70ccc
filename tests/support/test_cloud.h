#pragma once

// Tests speak to the development cloud's server under their own names.
#include "dev-cloud/server.h"
#include "support/test_pki.h"

namespace haldrix::testing {

using devcloud::RecordedRequest;
using devcloud::Reply;
using devcloud::WebSocketBehavior;
using TestCloud = devcloud::Server;

}  // namespace haldrix::testing
