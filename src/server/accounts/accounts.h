// The students who may log in: user name, password hash, full name and classes, read from
// the users file (its grammar is at the top of accounts.cpp).
//
// The hash field says how the password is checked: against the crypt(3) hash it holds
// (hashcheck.h), or, when it is "@pam", through PAM (pamcheck.h). Either way the users file
// alone says who is enrolled, with the full name and classes.
#pragma once

#include "server/accounts/hashcheck.h"
#include "server/accounts/passwordcheck.h"
#include "server/common/filestamp.h"
#include "server/common/result.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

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
    // Every fault of the text of a users file, each naming its line; none when it parses.
    static QStringList faultsOf(QByteArrayView text);
    // Reads and parses the users file, and remembers it for reloadIfChanged().
    Result<> load(const QString &path);
    // Reads the file again when it changed since it was read (filestamp.h), so that accounts
    // added while the server runs can log in. A file that no longer parses keeps the old accounts, and
    // its fault is returned once, not at every call.
    Result<> reloadIfChanged();
    // Counts the loads, so that whoever holds a copy of an account knows when to look again.
    quint64 generation() const { return m_generation; }
    // The file load() read; empty after parse() alone.
    QString path() const { return m_path; }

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
    FileStamp m_loaded;
    std::optional<FileStamp> m_refused; // a version that did not parse, not to be read again
    quint64 m_generation = 0;
    mutable QByteArray m_decoyHash;
    std::shared_ptr<const PasswordCheck> m_pam;
};

// Held while a command reads and rewrites the users file, so that commands run at the same
// time wait for one another instead of writing over one another's changes. It is a flock(2)
// of the folder that holds the file: the file itself is replaced at each change, and a lock
// on it would be a lock on the old one. The server only reads the file and takes none.
class UsersFileLock
{
public:
    // Waits until no other command holds the lock of `usersPath`; `waiting` is called first
    // when it has to wait.
    static Result<UsersFileLock> take(const QString &usersPath, const std::function<void()> &waiting = {});

    UsersFileLock(UsersFileLock &&other) noexcept : m_fd(std::exchange(other.m_fd, -1)) { }
    UsersFileLock &operator=(UsersFileLock &&) = delete;
    UsersFileLock(const UsersFileLock &) = delete;
    ~UsersFileLock();

private:
    explicit UsersFileLock(int fd) : m_fd(fd) { }
    int m_fd = -1;
};

enum class AccountChange { Added, Replaced };

// Adds `account` to the users file at `path`, or replaces the line of the same user, and
// keeps every other line as it was, under the file's lock. The file is written atomically
// and keeps its owner, group and mode; a new one is made readable by its owner only.
Result<AccountChange> storeAccount(const QString &path, const Account &account);

struct UsersFileChanges
{
    int added = 0;
    int replaced = 0;  // lines that changed
    int unchanged = 0; // accounts of `store` whose line was so already
    int removed = 0;
};

// storeAccount() for many accounts at once, which also drops the lines of the users in
// `remove`: the file is read and written once, whatever the number of accounts, and not at
// all when nothing changes. New users are added at the end in the order of `store`. The
// caller holds the file's lock.
Result<UsersFileChanges> updateUsersFile(const UsersFileLock &held, const QString &path, const QList<Account> &store,
                                         const QList<QByteArray> &remove = {});

} // namespace server
