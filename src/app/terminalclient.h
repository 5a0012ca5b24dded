// The terminal client: the window's session driven from a command line, for a lab machine
// over SSH, a script or a student's own CI. It needs no display.
//
//   parvel submit CLASS FILE...      hand the files in, one after the other
//   parvel list CLASS [--csv]        the files handed in, as a table or as CSV
//   parvel fetch CLASS FILE [PATH]   fetch a hand-in back into PATH (default: ./FILE)
//   parvel delete CLASS FILE         delete a hand-in
//   parvel classes                   the classes the account may hand in for
//   parvel verify RECEIPT.txt        checks a signed receipt (RECEIPT.txt.sig beside it)
//                                    against the course's keys (--allowed-signers FILE,
//                                    or the AllowedSigners setting), and says what it says
//
// with the window's settings files and --server HOST:PORT, --tls, --tls-ca FILE, and
// --user NAME (asked on the terminal when not given), --password-file FILE, --yes, --force.
//
// The password is read from the file --password-file names (its first line), or asked on
// the terminal without echo, or read as one line from standard input when that is no
// terminal; never from an argument, where every user of the machine could read it. The
// overwrite question before replacing a hand-in, and the question before a delete, are
// asked on the terminal unless --yes answers them; without a terminal and without --yes,
// nothing is replaced or deleted. fetch never writes over a local file without --force,
// and a fetch that fails leaves the file as it was. A transfer that takes longer than a
// moment shows a progress bar on a terminal, and nothing of it elsewhere. Every verdict is
// kept in the same receipts file as the window's, and a server's signed receipt of it
// beside that file (transfer/signedreceipts.h).
//
// Exit status: 0 when everything asked was done; 1 when something was not (the server
// refused a hand-in, a PUT, a delete or the class, or a file could not be read, is over the
// limit, or would replace one without leave); 2 when the server could not be reached or
// the login was refused; 64 for a command line that is not one of the above. verify: 0 for a
// good receipt, 1 for one that is not, 64 without the course's keys.
#pragma once

#include <QStringList>

namespace terminal {

// Whether `arguments` (the program's, its name first) name a subcommand of the terminal
// client.
bool isTerminalCommand(const QStringList &arguments);

inline constexpr int ExitDone = 0;
inline constexpr int ExitRefused = 1;
inline constexpr int ExitNoSession = 2;
inline constexpr int ExitUsage = 64;

// Runs the subcommand to its end; the exit status. Needs a QCoreApplication.
int run(const QStringList &arguments);

} // namespace terminal
