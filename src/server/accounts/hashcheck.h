// Passwords checked against the crypt(3) hashes of the users file.
//
// Passwords are only ever held long enough to be hashed: the file stores crypt(3) hashes
// (yescrypt "$y$..." as `mkpasswd -m yescrypt` writes them, though any method libcrypt
// knows works), and a check hashes the offered password with the stored setting and
// compares the results in constant time.
#pragma once

#include "server/accounts/passwordcheck.h"
#include "server/common/result.h"

#include <QByteArray>
#include <QByteArrayView>

namespace server {

// A fresh yescrypt hash of `password` with a random salt. `cost` is yescrypt's work factor
// (0 picks libcrypt's default).
Result<QByteArray> hashPassword(QByteArrayView password, unsigned long cost = 0);
// True when `password` hashes to `hash`.
bool passwordMatches(QByteArrayView password, QByteArrayView hash);

// The method and cost of a crypt(3) hash: "$y$j9T$" of "$y$j9T$salt$hash", "$2b$10$" of a
// bcrypt hash, "$6$rounds=5000$" of a sha512crypt hash with rounds. Hashes of a method
// without a cost field give their salt as well, which is as good for telling costs apart.
// Empty for what is no hash of that form.
QByteArrayView hashCost(QByteArrayView hash);
// A hash that no password anybody could type matches, made with the method and cost of
// `model` (libcrypt's default yescrypt when `model` is empty or no hash libcrypt can use),
// so that checking a password against it costs as much as against `model`. Empty should
// libcrypt fail, which matches no password.
QByteArray decoyHashLike(QByteArrayView model);

class HashCheck final : public PasswordCheck
{
public:
    explicit HashCheck(const QByteArray &hash) : m_hash(hash) { }
    CheckOutcome check(const QByteArray &user, QByteArrayView password, const QHostAddress &from) const override;

private:
    const QByteArray m_hash;
};

} // namespace server
