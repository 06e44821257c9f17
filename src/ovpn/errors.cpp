#include "ovpn/errors.h"

namespace ovpn {

const base::Error& ErrStoppedAnswering() {
  static const base::Error e = base::Error::Of(base::ErrorKind::Timeout, "the server stopped answering");
  return e;
}

const base::Error& ErrAuthFailed() {
  static const base::Error e = base::Error::Of(base::ErrorKind::AuthFailed,
                                                         "AUTH_FAILED: the server refused the username or password");
  return e;
}

}  // namespace ovpn
