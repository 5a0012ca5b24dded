// The course commands about deadlines (coursecommands.h has the others):
//
//   late-days   every student and team of a class with the late days spent, on the class
//               and in all (a pool's classes together), and what is left; CSV on standard
//               output: user,full name,team,members,on this class,in all,days,left
//   remind      one line for each student enrolled in a class who has handed in nothing
//               for it (nor has their team), when the student's own closing time comes
//               within --before from now:
//                 alice <alice@example.edu>: CS101 closes Tue 20 Jan 23:59 CET, in 23 h; nothing handed in yet
//               With --mail PROGRAM (a sendmail), each of them is also mailed, the message
//               given to `PROGRAM -t -i` on its standard input, its recipient in the To
//               header and never in an argument. The address is the roster's email column
//               (roster.h), or with --mail-domain the user name at that domain, or else the
//               user name as a local mailbox; a student with none is told of on standard
//               error and left out of the mail.
#pragma once

#include <QStringList>

namespace server {

int listLateDays(const QStringList &args);
int remind(const QStringList &args);

} // namespace server
