#include "ovpn/errors.h"

namespace ovpn {

const base::Error& ErrStoppedAnswering() {
  static const base::Error e = base::Error::New("the server stopped answering");
  return e;
}

const base::Error& ErrAuthFailed() {
  static const base::Error e = base::Error::New("AUTH_FAILED: the server refused the username or password");
  return e;
}

}  // namespace ovpn
