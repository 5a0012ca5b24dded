// The students who may log in: user name, password hash, full name and classes, read from
// the users file (its grammar is at the top of accounts.cpp).
//
// Passwords are only ever held long enough to be hashed: the file stores crypt(3) hashes
// (yescrypt "$y$..." as `mkpasswd -m yescrypt` writes them, though any method libcrypt
// knows works), and a check hashes the offered password with the stored setting and
// compares the results in constant time.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>

#include <optional>

namespace server {

struct Account
{
    QByteArray user;
    QByteArray hash;
    QByteArray fullName;
    QList<QByteArray> classes; // never empty; the first is the class a session starts in
};

// A users-file line; an empty result when every field is acceptable.
QString accountProblem(const Account &account);
QByteArray accountLine(const Account &account);

// A fresh yescrypt hash of `password` with a random salt; empty on failure. `cost` is
// yescrypt's work factor (0 picks libcrypt's default).
QByteArray hashPassword(QByteArrayView password, unsigned long cost = 0);
// True when `password` hashes to `hash`.
bool passwordMatches(QByteArrayView password, QByteArrayView hash);

class Accounts
{
public:
    // Parses the text of a users file. On a fault the accounts are left as they were and
    // `error` names the line.
    bool parse(QByteArrayView text, QString *error);
    // Reads and parses the users file, and remembers it for reloadIfChanged().
    bool load(const QString &path, QString *error);
    // Reads the file again when it changed since it was read, so that accounts added while
    // the server runs can log in. A file that no longer parses keeps the old accounts.
    bool reloadIfChanged(QString *error);

    // The account when `user` exists and `password` is right. An unknown user costs the
    // same hashing as a known one, so the time taken does not tell which users exist.
    std::optional<Account> check(QByteArrayView user, QByteArrayView password) const;
    const Account *find(QByteArrayView user) const;
    qsizetype size() const { return m_accounts.size(); }

private:
    QHash<QByteArray, Account> m_accounts;
    QString m_path;
    QDateTime m_loadedModified;
    qint64 m_loadedSize = -1;
    mutable QByteArray m_decoyHash;
};

// Adds `account` to the users file at `path`, or replaces the line of the same user, and
// keeps every other line as it was. The file is written atomically and, when new, made
// readable by its owner only. `replaced` tells which of the two happened.
bool storeAccount(const QString &path, const Account &account, bool *replaced, QString *error);

} // namespace server
