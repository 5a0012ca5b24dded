// Session: the course's check of a whole upload, and the limit of hand-ins.
//
// An upload that is whole, right and admitted (the deadline, the enrolment, the limit, the
// quota) waits, not yet stored, while the class's check judges it on a worker; the session
// reads nothing more meanwhile, and the other sessions go on. Accepted, it is stored, and the
// first line the check wrote, if any, goes to the student after ".OK ", behind the note that
// it was late if it was ("late: CS101 closed at ...; 3 pages"); refused, it is dropped and
// the earlier hand-in stays, and the student is told why after ".ERROR ", with no word of
// lateness, since nothing was taken. A client that closes
// while its check runs still has the hand-in judged, and stored if accepted, as every line a
// client sent is answered (session.h); a session that ends, as when the server stops, stops
// its check.
//
// The limit is judged at PUT, so that a student who has used up the hand-ins sends nothing
// in vain, again when the upload is whole, before its check, and last at the commit, under
// the lock of the student's folder, with the quota (folderlock.h): so no two sessions of
// the student, on this server or on another of the same root, can both take the last
// hand-in, or the last room. A hand-in that the check refuses, or that fails, does not
// count: nothing was handed in, and the earlier hand-in is still the student's.
#include "server/course/checkrunner.h"
#include "server/net/session.h"
#include "server/storage/quota.h"

namespace server {

std::optional<QByteArray> Session::submissionsUsedUp() const
{
    return limitReached(m_storage.submissions(m_class, owner()));
}

namespace {

// Why no more hand-ins of `className` are taken from a student who made `made`, when it
// allows `most` (0 no limit).
std::optional<QByteArray> limitText(const QByteArray &className, qint64 most, qint64 made)
{
    if (most <= 0 || made < most)
        return std::nullopt;
    return "you have handed in " + QByteArray::number(most) + (most == 1 ? " time" : " times") + " for " + className
        + ", the most allowed";
}

} // namespace

std::optional<QByteArray> Session::limitReached(qint64 made) const
{
    return limitText(m_class, m_config.classes ? m_config.classes->maxSubmissions(m_class) : 0, made);
}

bool Session::refusedAtLimit(QByteArrayView command, const QByteArray &name)
{
    const std::optional<QByteArray> usedUp = submissionsUsedUp();
    if (!usedUp)
        return false;
    logFile(command, name, "refused: " + *usedUp);
    send(".ERROR " + *usedUp);
    return true;
}

void Session::judgeUpload()
{
    m_uploadTimer.stop(); // the upload is whole in time; the check has limits of its own
    if (!m_check) {
        storeUpload();
        return;
    }
    const QByteArray name = m_incoming->name();
    const QByteArray checkOf = "the check of " + m_class;
    if (!m_config.checks) {
        // Never stored unjudged: the course counts on its check.
        logFile("PUT", name, "check: not run: this server runs no checks");
        m_incoming->refuse(QStringLiteral("the server could not run %1; tell the course").arg(QString::fromUtf8(checkOf)));
        finishUpload();
        return;
    }
    Result<Fd> file = m_incoming->heldFile()->duplicate();
    if (!file) {
        logFile("PUT", name, "check: not run: " + file.error().toUtf8());
        m_incoming->refuse(QStringLiteral("the server could not run %1; tell the course").arg(QString::fromUtf8(checkOf)));
        finishUpload();
        return;
    }
    m_state = State::Judging;
    m_config.checks->submit({
        .input = {.command = *m_check, .fileName = name, .className = m_class, .user = m_account->user},
        .file = std::move(*file),
        .requester = this,
        .done = [this](const CheckVerdict &verdict) { takeCheckVerdict(verdict); },
    });
}

void Session::takeCheckVerdict(const CheckVerdict &verdict)
{
    if (m_state != State::Judging || !m_incoming)
        return; // the connection is closing
    logFile("PUT", m_incoming->name(), "check: " + verdict.logText);
    m_judgedByCheck = !verdict.accepted;
    if (!verdict.accepted) {
        m_incoming->refuse(QString::fromUtf8(verdict.text));
        finishUpload();
    } else {
        m_checkNote = verdict.text;
        m_incoming->setNote(combinedNote(m_incoming->note(), verdict.text));
        storeUpload();
    }
    processInput(); // the lines that waited behind the check
}

// The commit runs on a storage worker and judges the limit and the quota last, under the lock
// of the student's folder, with the folder as it is then: other sessions, here or on another
// server of the same root, may have stored files since the upload was admitted. What that
// last word needs is taken here, so that the worker reads nothing the event loop may change.
//
// A late hand-in that needs late days takes them there too, last, under the lock of the
// account's days (latedayledger.h): what another hand-in of the account took meanwhile, in
// this class or another of its pool, is counted. Should the commit fail after that, the days
// are given back.
void Session::storeUpload()
{
    const qint64 most = m_config.classes ? m_config.classes->maxSubmissions(m_class) : 0;
    std::shared_ptr<LateDaySpending> spending;
    if (m_uploadLateness.daysNeeded > 0) {
        spending = std::make_shared<LateDaySpending>();
        spending->account = *lateDayAccount();
        spending->needed = m_uploadLateness.daysNeeded;
        spending->allowed = m_config.classes->lateDays(m_class)->days;
        spending->windowOpen = m_uploadLateness.windowOpen;
        spending->closed = m_config.classes->closedText(m_class, m_account->user);
    }
    m_incoming->setCommitCheck([className = m_class, name = m_incoming->name(), quota = m_config.quota, most,
                                spending, storage = &m_storage](int folder, qint64 size, qint64 handedIn) -> Result<> {
        if (const std::optional<QByteArray> usedUp = limitText(className, most, handedIn))
            return Failure{QString::fromUtf8(*usedUp)};
        if (const Result<> room = checkQuota(listFolder(folder), className, name, size, quota); !room)
            return room;
        return spending ? spending->spend(*storage, className) : Result<>();
    });
    changeStorage([this, in = m_incoming, spending, storage = &m_storage, className = m_class]() -> AfterChange {
        in->commit();
        if (spending && !in->verdict())
            spending->giveBack(*storage, className);
        return [this, spending] {
            if (spending) {
                m_imposedWait += spending->lockWaited;
                if (!spending->fault.isEmpty())
                    logFile("PUT", m_incoming->name(), "late days: " + spending->fault.toUtf8());
                if (spending->cost && spending->cost->covered && m_incoming->verdict())
                    m_incoming->setNote(combinedNote(m_lateNote + "; " + lateDaysUsedText(*spending->cost, spending->allowed,
                                                                                          spending->account.owner.isTeam),
                                                     m_checkNote));
            }
            finishUpload();
        };
    });
}

Result<> Session::LateDaySpending::spend(const Storage &storage, const QByteArray &className)
{
    const Result<SpentDays> after = changeSpentDays(
        storage, account, className,
        [this, &className](const SpentDays &spent) -> std::optional<int> {
            spentBefore = spent.value(className);
            cost = lateDayCost(needed, spent, className, allowed);
            return cost->covered ? std::optional<int>(cost->spentOnClass) : std::nullopt;
        },
        &lockWaited);
    if (!after) {
        fault = after.error();
        cost.reset();
        return Failure{QStringLiteral("the server could not count your late days; try again")};
    }
    if (cost->covered || windowOpen)
        return {}; // the late window takes it, without days, when they do not cover it
    return Failure{QString::fromUtf8(closed + "; "
                                     + lateDaysShortText(needed, cost->spentOnClass, cost->left, account.owner.isTeam))};
}

void Session::LateDaySpending::giveBack(const Storage &storage, const QByteArray &className)
{
    if (!cost || !cost->covered || cost->spentOnClass == spentBefore)
        return;
    const Result<SpentDays> back = changeSpentDays(storage, account, className, [this, &className](const SpentDays &spent) {
        return spent.value(className) == cost->spentOnClass ? std::optional<int>(spentBefore) : std::nullopt;
    });
    if (!back)
        fault = back.error();
    cost.reset();
}

} // namespace server
