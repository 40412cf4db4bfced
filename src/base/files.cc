#include "base/files.h"

namespace qv {

const Error& ErrNotExist() {
  static const Error e = Error::Sentinel("file does not exist");
  return e;
}

}  // namespace qv
