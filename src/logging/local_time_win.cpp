#include <time.h>

#include "logging/local_time.h"

namespace haldrix::logging {

LocalFields ToLocal(std::time_t t) {
  LocalFields out;
  localtime_s(&out.fields, &t);
  // _mkgmtime reads the local fields as if they were UTC; the difference is
  // the offset in force at that moment, daylight saving included.
  std::tm copy = out.fields;
  out.offsetSeconds = static_cast<long>(_mkgmtime(&copy) - t);
  return out;
}

}  // namespace haldrix::logging
