/*
 * Reckons what a late hand-in would cost and puts the outcome into words. Nothing is stored here:
 * lateDayCost() works on the figures it is given, and the caller acts on `covered`.
 */
#include "server/course/latedays.h"

#include <algorithm>

namespace server {

namespace {

QByteArray daysText(int days)
{
    return QByteArray::number(days) + (days == 1 ? " late day" : " late days");
}

} // namespace

// With 3 days allowed, 1 spent on this class and 1 elsewhere, a hand-in 2 days late makes the
// class's share max(1, 2) = 2 and the total 3: covered, 0 left. One 3 days late would make 4, so
// the figures go back to what is spent already, 2 used and 1 left.
LateDayCost lateDayCost(int needed, const SpentDays &spent, QByteArrayView className, int allowed)
{
    const int onClass = spent.value(className.toByteArray());
    const int elsewhere = totalOf(spent) - onClass;
    LateDayCost cost;
    cost.spentOnClass = std::max(onClass, needed);
    cost.used = elsewhere + cost.spentOnClass;
    cost.covered = cost.used <= allowed;
    if (!cost.covered) {
        cost.spentOnClass = onClass;
        cost.used = elsewhere + onClass;
    }
    cost.left = std::max(0, allowed - cost.used);
    return cost;
}

QByteArray lateDaysUsedText(const LateDayCost &cost, int allowed, bool team)
{
    return QByteArray::number(cost.used) + " of " + (team ? "your team's " : "your ") + daysText(allowed) + " used, "
        + QByteArray::number(cost.left) + " left";
}

QByteArray lateDaysShortText(int needed, int onClass, int left, bool team)
{
    // Expects `needed` to be above `onClass`: 3 needed with 1 taken gives "2 more late days".
    const int more = needed - onClass;
    const QByteArray days = onClass > 0 ? QByteArray::number(more) + (more == 1 ? " more late day" : " more late days")
                                        : daysText(needed);
    return "this hand-in needs " + days + (team ? " and your team has " : " and you have ")
        + (left == 0 ? QByteArray("none") : QByteArray::number(left)) + " left";
}

} // namespace server
