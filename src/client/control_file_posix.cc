#include <unistd.h>

#include "client/control_file.h"

namespace qv::client {

int64_t CurrentProcessID() { return static_cast<int64_t>(getpid()); }

}  // namespace qv::client
