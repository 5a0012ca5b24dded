// How late days are spent. A hand-in that comes after the student's closing time (their
// extension's, if they have one) needs the whole days from that time to it, the last one
// begun counted whole (ClassesFile::daysLate()). A class's late hand-ins take, together, as
// many days as the latest of them needed: a second hand-in within days already taken costs
// nothing more, and one a day later costs that day. What a class has taken comes out of the
// student's days for it, or out of the pool's that it shares with other classes; a team
// spends its own, which its members share.
//
// Days are taken without asking, when the hand-in is stored: one that the class's check
// refuses, or that is not stored for any other reason, takes none. A hand-in whose days are
// not covered by those left is refused, unless the class's late window (late-until) is still
// open: then it is taken, marked late, and takes no day.
#pragma once

#include "server/storage/latedayledger.h"

#include <QByteArray>
#include <QByteArrayView>

namespace server {

// What a hand-in costs an account.
struct LateDayCost
{
    bool covered = false; // the days left cover it
    int spentOnClass = 0; // what the class has taken once it is stored
    int used = 0;         // what the account has used then, all classes of a pool together
    int left = 0;         // and what it has left
};

// The cost of a hand-in `needed` days late (1 or more) in `className`, to an account that
// has `allowed` days and has spent `spent`.
LateDayCost lateDayCost(int needed, const SpentDays &spent, QByteArrayView className, int allowed);

// "1 of your 3 late days used, 2 left"; "your team's" for a team.
QByteArray lateDaysUsedText(const LateDayCost &cost, int allowed, bool team);
// "this hand-in needs 2 late days and you have 1 left"; "needs 1 more late day" when the
// class has taken `onClass` of them already; "none left", "your team has".
QByteArray lateDaysShortText(int needed, int onClass, int left, bool team);

} // namespace server
