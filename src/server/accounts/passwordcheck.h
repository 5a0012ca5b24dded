// A way of checking a password. The users file says which way each account takes: the
// crypt(3) hash it holds (hashcheck.h), or the system's accounts through PAM (pamcheck.h);
// Accounts::passwordCheck() picks it.
//
// matches() runs on the workers of the password-check pool (passwordchecker.h), several
// checks at once, and may block for as long as the check takes: a way of checking holds
// nothing that a check changes.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QHostAddress>
#include <QtGlobal>

namespace server {

class PasswordCheck
{
public:
    PasswordCheck() = default;
    virtual ~PasswordCheck() = default;
    Q_DISABLE_COPY_MOVE(PasswordCheck)

    // True when `password` is `user`'s. `from` is the client's address, null when there is
    // no client. The password is never logged, and the copies a check makes of it are
    // wiped once used.
    virtual bool matches(const QByteArray &user, QByteArrayView password, const QHostAddress &from) const = 0;
};

} // namespace server
