#include <ctime>

#include "base/log.h"

namespace qv {

std::tm LocalTime(std::time_t t) {
  std::tm tm{};
  localtime_s(&tm, &t);
  return tm;
}

}  // namespace qv
