// A way of checking a password. The users file says which way each account takes: the
// crypt(3) hash it holds (hashcheck.h), or the system's accounts through PAM (pamcheck.h);
// Accounts::passwordCheck() picks it.
//
// check() runs on the workers of the password checker (passwordchecker.h), several checks
// at once, and may block for as long as the check takes: a way of checking holds nothing
// that a check changes. Its outcome has three values, as a directory's has: the password is
// the user's; it is not; or the check could not be made (the directory is down, the service
// is broken), which is the course's trouble and never counts as the student's failure.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QHostAddress>
#include <QString>
#include <QtGlobal>

namespace server {

struct CheckOutcome
{
    enum class Kind { Match, Mismatch, CouldNotCheck };
    Kind kind = Kind::Mismatch;
    QString reason; // why it could not check, for the log

    static CheckOutcome of(bool matches) { return {matches ? Kind::Match : Kind::Mismatch, {}}; }
};

class PasswordCheck
{
public:
    PasswordCheck() = default;
    virtual ~PasswordCheck() = default;
    Q_DISABLE_COPY_MOVE(PasswordCheck)

    // Whether `password` is `user`'s. `from` is the client's address, null when there is no
    // client. The password is never logged, and the copies a check makes of it are wiped
    // once used.
    virtual CheckOutcome check(const QByteArray &user, QByteArrayView password, const QHostAddress &from) const = 0;
    // Whether a check may wait on other machines (a directory, Kerberos) rather than only
    // use this one's processor: such checks get workers of their own and a time limit.
    virtual bool mayWaitOnOthers() const { return false; }
};

} // namespace server
