/*
 * Saves copy the shared configuration under its read lock, then write that copy while holding the
 * save lock.
 */
#include "config/shared_config.h"

namespace haldrix::config {

base::Status SharedConfig::Save(const std::string& path) const {
  std::lock_guard saving(saveMu_);
  return Snapshot().Save(path);
}

base::Status SharedConfig::Save() const {
  std::lock_guard saving(saveMu_);
  // The path and the contents come from one snapshot, so they always match.
  const Config copy = Snapshot();
  return copy.Save(copy.ConfigPath);
}

}  // namespace haldrix::config
