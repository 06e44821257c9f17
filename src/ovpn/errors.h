// Error values of the OpenVPN client that other layers recognise anywhere in
// an error's chain.
#pragma once

#include "base/error.h"

namespace ovpn {

// The server went silent (or never answered).
const base::Error& ErrStoppedAnswering();
// The server refused the user name or password.
const base::Error& ErrAuthFailed();

}  // namespace ovpn
