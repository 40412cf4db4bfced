/*
 * Each sentinel error is built once, on first call, and returned by reference from then on.
 */
#include "wg/conn.h"

namespace qv::wg {

const Error& ErrBindAlreadyOpen() {
  static const Error kErr = Error::Sentinel("bind is already open");
  return kErr;
}

const Error& ErrWrongEndpointType() {
  static const Error kErr = Error::Sentinel("endpoint type does not correspond with bind type");
  return kErr;
}

}  // namespace qv::wg
