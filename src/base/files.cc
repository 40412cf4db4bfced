/*
 * Holds the sentinel errors that path errors wrap as function-local statics, built on first call,
 * so static initialisers elsewhere can use them too.
 */
#include "base/files.h"

namespace qv {

const Error& ErrNotExist() {
  static const Error kErr = Error::Sentinel("file does not exist");
  return kErr;
}

const Error& ErrAccessDenied() {
  static const Error kErr = Error::Sentinel("access denied");
  return kErr;
}

const Error& ErrNotOwnerOnly() {
  static const Error kErr = Error::Sentinel("not owner-only");
  return kErr;
}

}  // namespace qv
