#include "logging/local_time.h"

namespace haldrix::logging {

LocalFields ToLocal(std::time_t t) {
  LocalFields out;
  localtime_r(&t, &out.fields);
  out.offsetSeconds = out.fields.tm_gmtoff;
  return out;
}

}  // namespace haldrix::logging
