// The commands a course runs beside the server, each of which changes or reads the server's
// files and exits:
//
//   parvel-server adduser [--pam] USERSFILE USER "Full Name" CLASS[,CLASS...]
//   parvel-server import USERSFILE ROSTER.csv --passwords OUT.csv [--reset-passwords]
//   parvel-server import USERSFILE ROSTER.csv --pam
//   parvel-server users USERSFILE
//   parvel-server deluser USERSFILE USER
//   parvel-server collect --root DIR [--users USERSFILE] [--classes FILE] [--all-versions] [--group NAME]
//                         CLASS OUT
//   parvel-server check --users FILE [--classes FILE] [--root DIR]
//
// Like the server, they end with exit code 2 for wrong usage or input that cannot be read
// (nothing is written then), and with 1 for what fails later, and for collect also when a
// file could not be collected; check ends with 2 when a file has a fault. The commands
// that change the users file hold its lock (accounts.h) from reading it to writing it.
#pragma once

#include <optional>

namespace server {

// The exit code when argv[1] names a course command, which has then run; nothing otherwise.
std::optional<int> runCourseCommand(int argc, char **argv);

} // namespace server
