#include "wg/conn.h"

namespace qv::wg {

const Error& ErrBindAlreadyOpen() {
  static const Error e = Error::Sentinel("bind is already open");
  return e;
}

const Error& ErrWrongEndpointType() {
  static const Error e = Error::Sentinel("endpoint type does not correspond with bind type");
  return e;
}

}  // namespace qv::wg
