#include "logging/local_time.h"

namespace haldrix::logging {

LocalFields ToLocal(std::time_t t) {
  LocalFields out;
  (void)localtime_r(&t, &out.fields);  // fails only past the year 2^31
  out.offsetSeconds = out.fields.tm_gmtoff;
  return out;
}

}  // namespace haldrix::logging
