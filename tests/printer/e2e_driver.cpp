// Prints one badge through the real print service and the real TCP dialer
// to a printer address given on the command line (a virtual printer in a
// network namespace), with the badge image served by the local test cloud.
// Writes the stream it expects the printer to receive to the given file.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "printer/fixtures.h"
#include "printer/image.h"
#include "printer/raster.h"
#include "printer/service.h"
#include "support/test_cloud.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: printer_e2e_driver PRINTER_IP PORT EXPECTED_FILE\n", stderr);
    return 2;
  }
  using namespace haldrix;
  testing::TestCloud cloud;
  const std::string png = testing::BadgePNG(700, 120, 20, 10, 300, 40);
  testing::Reply reply;
  reply.body = png;
  cloud.Respond("/api/v1/gateway/jobs/e2e-1/raster", reply);

  const std::string expected = printer::BrotherQLRaster(*printer::DecodeImage(png));
  std::ofstream(argv[3], std::ios::binary)
      .write(expected.data(), static_cast<std::streamsize>(expected.size()));

  const logging::Logger logger(logging::Level::Info, logging::StderrWriter());
  httpclient::Client::Options options;
  options.maxRetries = 0;
  const httpclient::Client client(options, logger);
  const printer::Registry registry({{.Name = "Lobby",
                                     .IP = argv[1],
                                     .Port = std::stoll(argv[2]),
                                     .Model = "QL-820NWB",
                                     .LabelSize = "62x29",
                                     .Purpose = "badge",
                                     .IsDefault = true,
                                     .Enabled = true}});
  const printer::Service service(registry, client, logger, std::chrono::seconds(10));
  const auto result =
      service.Print(base::Context::Background(), "e2e-1", "", "", cloud.BaseURL(), {});
  std::printf("%s\n", result.dump().c_str());
  return result.value("printed", false) ? 0 : 1;
}
