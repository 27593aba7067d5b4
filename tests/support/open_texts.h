// Console texts of a failed database open, as the program prints them.
#pragma once

#include <string>

namespace testing_support {

// After a sharing violation or a lock violation.
inline const std::string kLockedLines =
    "Vellora performs file sharing using SHARE.EXE.  Some other task\n"
    "currently has this file locked.  Vellora only locks this file\n"
    "for the exact period of time required to complete its current\n"
    "function, and then releases it.  If you wish to try again, it\n"
    "is likely that the other task has finished its work by now, so\n"
    "you should succeed on your next attempt.  If this does not \n"
    "apply (you are not running Windows or DesqView or something),\n"
    "then SHARE.EXE has been scrambled. Reboot to recover.\n";

}  // namespace testing_support
