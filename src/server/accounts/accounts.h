// The students who may log in: user name, password hash, full name and classes, read from
// the users file (its grammar is at the top of accounts.cpp).
//
// The hash field says how the password is checked: against the crypt(3) hash it holds
// (hashcheck.h), or, when it is "@pam", through PAM (pamcheck.h). Either way the users file
// alone says who is enrolled, with the full name and classes.
#pragma once

#include "server/accounts/hashcheck.h"
#include "server/accounts/passwordcheck.h"
#include "server/common/result.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>

#include <memory>
#include <optional>

namespace server {

struct Account
{
    QByteArray user;
    QByteArray hash;
    QByteArray fullName;
    QList<QByteArray> classes; // never empty; the first is the class a session starts in
};

// The hash field of an account whose password PAM checks. Hash fields that begin with '@'
// are kept for ways of checking: no crypt(3) hash does.
inline constexpr char PamHash[] = "@pam";

// Fails with the reason when a field could not stand in the users file.
Result<> checkAccount(const Account &account);
// The account's line in the users file, without the line end.
QByteArray accountLine(const Account &account);

class Accounts
{
public:
    Accounts();

    // Parses the text of a users file. On a fault the accounts are left as they were and
    // the reason names the line.
    Result<> parse(QByteArrayView text);
    // Reads and parses the users file, and remembers it for reloadIfChanged().
    Result<> load(const QString &path);
    // Reads the file again when it changed since it was read, so that accounts added while
    // the server runs can log in. A file that no longer parses keeps the old accounts.
    Result<> reloadIfChanged();

    // The PAM service that checks the "@pam" accounts; DefaultPamService until set.
    void setPamService(const QByteArray &service);
    // How the password of `user` is checked. A user who is not in the file is checked against
    // the decoy hash, never through PAM, so that the time taken does not tell which users
    // exist; no password matches it. Call it on the thread that loads the file; what it
    // returns may be used on any thread, and goes on working after a reload.
    std::shared_ptr<const PasswordCheck> passwordCheck(QByteArrayView user) const;
    // The account when `user` exists and `password` is right, checked here and now.
    std::optional<Account> check(QByteArrayView user, QByteArrayView password) const;
    const Account *find(QByteArrayView user) const;
    // Every account, in the byte order of the user names.
    QList<Account> all() const;
    qsizetype size() const { return m_accounts.size(); }
    // What the password of an unknown user is checked against: the hash of a random phrase
    // with the method and cost of most accounts that have a hash. load() makes it, so that
    // the first unknown user costs no more than the others; after parse() alone it is made
    // at first use.
    const QByteArray &decoyHash() const;

private:
    void refreshDecoy() const;

    QHash<QByteArray, Account> m_accounts;
    QString m_path;
    QDateTime m_loadedModified;
    qint64 m_loadedSize = -1;
    mutable QByteArray m_decoyHash;
    std::shared_ptr<const PasswordCheck> m_pam;
};

enum class AccountChange { Added, Replaced };

// Adds `account` to the users file at `path`, or replaces the line of the same user, and
// keeps every other line as it was. The file is written atomically and, when new, made
// readable by its owner only.
Result<AccountChange> storeAccount(const QString &path, const Account &account);

struct UsersFileChanges
{
    int added = 0;
    int replaced = 0;
    int removed = 0;
};

// storeAccount() for many accounts at once, which also drops the lines of the users in
// `remove`: the file is read and written once, whatever the number of accounts. New users
// are added at the end in the order of `store`.
Result<UsersFileChanges> updateUsersFile(const QString &path, const QList<Account> &store,
                                         const QList<QByteArray> &remove = {});

} // namespace server
