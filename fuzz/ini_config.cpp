// The INI dialect and the config file: what the reader takes, the writer
// gives back whole.
//  - Document: the written text of a parsed file is a fixed point of
//    parse-then-write.
//  - Config: load, save, load again gives the same record, apart from what
//    Save leaves out by design (the path it was read from, [health]).
//    Printers whose names map to one section merge on save, as documented;
//    then only the next round is held to it.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "config/config.h"
#include "config/ini.h"
#include "fuzz_support.h"

namespace {

using namespace haldrix;

struct Files {
  std::filesystem::path input = fuzz::Sandbox::Path() / "input.ini";
  std::filesystem::path first = fuzz::Sandbox::Path() / "first.ini";
  std::filesystem::path second = fuzz::Sandbox::Path() / "second.ini";
  logging::Logger logger = fuzz::QuietLogger();
};

const Files& files() {
  static const Files f;
  return f;
}

// The record as a reload can know it.
config::Config reload(const std::filesystem::path& path, const config::Config& saved) {
  config::Config c = config::LoadFromINI(path.string(), files().logger);
  c.ConfigPath = saved.ConfigPath;
  c.HealthPort = saved.HealthPort;
  c.HealthEnabled = saved.HealthEnabled;
  return c;
}

void checkDocument(std::string_view text) {
  const auto file = config::ini::File::Parse(text);
  if (!file) {
    return;
  }
  const auto written = file->Write();
  if (!written) {
    return;  // a name or value the dialect has no form for
  }
  const auto reread = config::ini::File::Parse(*written);
  fuzz::Check(reread.has_value(), "written INI text parses");
  const auto rewritten = reread->Write();
  fuzz::Check(rewritten.has_value() && *rewritten == *written,
              "Write(Parse(Write(Parse(x)))) == Write(Parse(x))");
}

void checkConfig(std::string_view text) {
  const Files& f = files();
  fuzz::WriteFile(f.input, text);
  const config::Config loaded = config::LoadFromINI(f.input.string(), f.logger);
  if (!loaded.Save(f.first.string())) {
    return;
  }
  const config::Config once = reload(f.first, loaded);
  if (once.Printers.size() == loaded.Printers.size()) {
    fuzz::Check(once == loaded, "load, save, load gives the same Config");
  }
  fuzz::Check(once.Save(f.second.string()).has_value(), "a reloaded Config saves");
  fuzz::Check(reload(f.second, once) == once, "a saved Config reloads unchanged");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = haldrix::fuzz::AsText(data, size);
  checkDocument(text);
  checkConfig(text);
  return 0;
}
