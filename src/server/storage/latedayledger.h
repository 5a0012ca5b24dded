// The late days each student or team has spent, kept in the storage root beside the classes,
// where every server of a shared root finds them:
//
//   <root>/.late-days/class/<class>/students/<user>/spent     a class's own days
//   <root>/.late-days/pool/<pool>/teams/<team>/spent          a pool's, shared by its classes
//
// "spent" has one line "<class> <days>" for each class of the account that took days, the days
// that class's late hand-ins took (which a later hand-in of the class may raise, never lower):
// so the days of a pool are the sum of its lines, and a course can see what each class took.
// It is written whole (common/durablefile.h) under the lock of its folder (folderlock.h):
// the hand-in's commit takes it while it holds the lock of the owner's folder of the class,
// and no lock is ever taken while this one is held, so two servers, or two classes of a pool,
// never spend from the same count. A name that begins with '.' is no class, so the root's
// ".late-days" meets none.
#pragma once

#include "server/common/result.h"
#include "server/storage/storage.h"

#include <QByteArray>
#include <QMap>

#include <chrono>
#include <functional>
#include <optional>

namespace server {

// Whose days, and which: a class's own (no pool), or a pool's.
struct LateDayAccount
{
    QByteArray className; // whose own days, when there is no pool
    QByteArray pool;
    Owner owner;
};

// The days spent on each class of the account.
using SpentDays = QMap<QByteArray, int>;

inline int totalOf(const SpentDays &spent)
{
    int total = 0;
    for (const int days : spent)
        total += days;
    return total;
}

// What has been spent; nothing when no day has been.
Result<SpentDays> readSpentDays(const Storage &storage, const LateDayAccount &account);

// The students and teams with a record of days spent in the class's own days, or the pool's:
// students first, each in name order.
QList<Owner> ownersWithSpentDays(const Storage &storage, QByteArrayView className, QByteArrayView pool);

// Under the account's lock: `decide` is given what has been spent now and returns the days
// `className` has spent from then on, or nothing to leave them; what has been spent after
// that is returned. `lockWaited`, when not null, is told how long the lock kept it waiting.
using SpendDecision = std::function<std::optional<int>(const SpentDays &spent)>;
Result<SpentDays> changeSpentDays(const Storage &storage, const LateDayAccount &account, QByteArrayView className,
                                  const SpendDecision &decide, std::chrono::milliseconds *lockWaited = nullptr);

} // namespace server
