// The commands a course runs beside the server, each of which changes or reads the server's
// files and exits:
//
//   parvel-server adduser [--pam] USERSFILE USER "Full Name" CLASS[,CLASS...]
//   parvel-server import USERSFILE ROSTER.csv --passwords OUT.csv [--reset-passwords]
//   parvel-server import USERSFILE ROSTER.csv --pam
//   parvel-server users USERSFILE
//   parvel-server deluser USERSFILE USER
//   parvel-server collect --root DIR [--users USERSFILE] [--all-versions] CLASS OUT
//
// Like the server, they end with exit code 2 for wrong usage or input that cannot be read
// (nothing is written then), and with 1 for what fails later.
#pragma once

#include <optional>

namespace server {

// The exit code when argv[1] names a course command, which has then run; nothing otherwise.
std::optional<int> runCourseCommand(int argc, char **argv);

} // namespace server
