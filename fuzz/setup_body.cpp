// The setup wizard's POST /api/setup body, through Wizard::Handle: strict
// decode, required fields, the cloud URL check. A body that passes all of
// them next stores the credentials and then asks the cloud; the store here
// sits under a file, so it refuses every write and the wizard answers 500
// before any request is sent. Only the answers of those steps may come back.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "credentials/store.h"
#include "fuzz_support.h"
#include "health/http.h"
#include "setup/wizard.h"

namespace {

using namespace haldrix;

setup::WizardOptions options() {
  setup::WizardOptions o;
  o.openBrowser = [](const std::string&) {};
  o.logger = fuzz::QuietLogger();
  // Never used: the store fails first. Should that change, fail fast.
  o.verify.attemptTimeout = std::chrono::milliseconds(1);
  return o;
}

struct Process {
  // A folder path below a plain file: no folder can be made there.
  std::filesystem::path blocker = fuzz::Sandbox::Path() / "not-a-folder";
  credentials::Store store{(blocker / "credentials").string(), fuzz::QuietLogger()};
  setup::Wizard wizard{store, options(), [] {}};

  Process() {
    fuzz::WriteFile(blocker, "");
    fuzz::Check(!store.StoreSiteID(1).has_value(), "the wizard's store refuses writes");
  }
};

Process& process() {
  static Process p;
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  health::HttpRequest request;
  request.method = "POST";
  request.target = "/api/setup";
  request.host = "127.0.0.1:9876";
  request.origin = "http://127.0.0.1:9876";
  request.body = fuzz::AsText(data, size);
  const health::HttpResponse response = process().wizard.Handle(request);
  fuzz::Check(response.status == 400 || response.status == 422 || response.status == 500,
              "a setup body is refused, or stops at the store, before the cloud is asked");
  return 0;
}
