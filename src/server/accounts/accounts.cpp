// The users file, one account per line:
//
//   file      = *( line LF )           the last LF may be missing; a CR before an LF is dropped
//   line      = blank / comment / account
//   blank     = *( SP / HT )
//   comment   = *( SP / HT ) "#" *byte
//   account   = user ":" hash ":" full-name ":" classes
//   user      = name, not beginning with "#" after blanks (the line would be a comment)
//   hash      = "@pam" / crypt-hash    "@pam": the password is checked through PAM
//   crypt-hash = 1*( byte except ":" and control characters ), not beginning with "@"
//               crypt(3) form, "$y$..."
//   full-name = *( byte except ":" and control characters )
//   classes   = name *( "," name )      no class twice
//   name      = what checkName() in namecheck.h accepts: 1 to 255 bytes of UTF-8 without
//               '/', '\', ':', ',', '"', control characters (C1 too), direction overrides
//               or noncharacters, not beginning with '.' nor with or ending in a blank
//
// Each user appears once. Fields are taken exactly as they stand; nothing is trimmed.
// Example:
//   alice:$y$j9T$...:Alice Example:CS101,CS202
//   bob:@pam:Bob Example:CS101
#include "server/accounts/accounts.h"

#include "server/accounts/pamcheck.h"
#include "server/common/durablefile.h"
#include "server/common/fd.h"
#include "server/common/filemodes.h"
#include "server/common/namecheck.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <algorithm>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace server {

namespace {

bool isComment(QByteArrayView line)
{
    const QByteArrayView trimmed = line.trimmed();
    return trimmed.isEmpty() || trimmed.front() == '#';
}

bool hasControl(QByteArrayView text)
{
    return std::any_of(text.begin(), text.end(), isControl);
}

// A fault of the file at `path`.
Failure fileFailure(const QString &path, const QString &reason)
{
    return Failure{path + QStringLiteral(": ") + reason};
}

QList<QByteArrayView> fileLines(QByteArrayView text)
{
    QList<QByteArrayView> lines;
    while (!text.isEmpty()) {
        qsizetype end = text.indexOf('\n');
        QByteArrayView line = end < 0 ? text : text.first(end);
        text = end < 0 ? QByteArrayView() : text.sliced(end + 1);
        if (line.endsWith('\r'))
            line.chop(1);
        lines.append(line);
    }
    return lines;
}

Result<Account> parseAccount(QByteArrayView line)
{
    const QList<QByteArray> fields = line.toByteArray().split(':');
    if (fields.size() != 4)
        return Failure{QStringLiteral("expected user:hash:full name:classes")};
    Account account{fields[0], fields[1], fields[2], fields[3].split(',')};
    if (const Result<> checked = checkAccount(account); !checked)
        return Failure{checked.error()};
    return account;
}

} // namespace

Result<> checkAccount(const Account &account)
{
    if (const Result<> named = checkName(account.user); !named)
        return Failure{QStringLiteral("user name: ") + named.error()};
    if (account.user.trimmed().startsWith('#'))
        return Failure{QStringLiteral("user name: beginning with '#', it would make the line a comment")};
    if (account.hash.isEmpty() || account.hash.contains(':') || hasControl(account.hash))
        return Failure{QStringLiteral("the password hash is empty or holds ':' or a control character")};
    if (account.hash.startsWith('@') && account.hash != PamHash)
        return Failure{QStringLiteral("the hash field \"") + QString::fromUtf8(account.hash)
                       + QStringLiteral("\" names no way of checking a password; \"@pam\" is the only one")};
    if (account.fullName.contains(':') || hasControl(account.fullName))
        return Failure{QStringLiteral("the full name holds ':' or a control character")};
    if (account.classes.isEmpty())
        return Failure{QStringLiteral("no class")};
    for (qsizetype i = 0; i < account.classes.size(); ++i) {
        const QByteArray &name = account.classes[i];
        if (const Result<> named = checkName(name); !named)
            return Failure{QStringLiteral("class \"") + QString::fromUtf8(name) + QStringLiteral("\": ")
                           + named.error()};
        if (account.classes.indexOf(name) < i)
            return Failure{QStringLiteral("class \"") + QString::fromUtf8(name) + QStringLiteral("\" appears twice")};
    }
    return {};
}

QByteArray accountLine(const Account &account)
{
    return account.user + ':' + account.hash + ':' + account.fullName + ':'
        + account.classes.join(',');
}

Accounts::Accounts() : m_pam(std::make_shared<PamCheck>(DefaultPamService)) { }

namespace {

// The accounts of the text of a users file, and its faults; only the first fault is looked
// for unless `allFaults`.
QHash<QByteArray, Account> parseAccounts(QByteArrayView text, QStringList &faults, bool allFaults)
{
    QHash<QByteArray, Account> accounts;
    const QList<QByteArrayView> lines = fileLines(text);
    for (qsizetype i = 0; i < lines.size() && (allFaults || faults.isEmpty()); ++i) {
        if (isComment(lines[i]))
            continue;
        Result<Account> account = parseAccount(lines[i]);
        if (account && accounts.contains(account->user))
            account = Failure{QStringLiteral("user \"") + QString::fromUtf8(account->user) + QStringLiteral("\" appears twice")};
        if (!account)
            faults.append(QStringLiteral("line ") + QString::number(i + 1) + QStringLiteral(": ") + account.error());
        else
            accounts.insert(account->user, std::move(*account));
    }
    return accounts;
}

} // namespace

Result<> Accounts::parse(QByteArrayView text)
{
    QStringList faults;
    QHash<QByteArray, Account> accounts = parseAccounts(text, faults, false);
    if (!faults.isEmpty())
        return Failure{faults.first()};
    m_accounts = std::move(accounts);
    return {};
}

QStringList Accounts::faultsOf(QByteArrayView text)
{
    QStringList faults;
    parseAccounts(text, faults, true);
    return faults;
}

Result<> Accounts::load(const QString &path)
{
    FileStamp stamp;
    const Result<QByteArray> text = readStamped(path, stamp);
    if (!text)
        return fileFailure(path, text.error());
    if (const Result<> parsed = parse(*text); !parsed)
        return fileFailure(path, parsed.error());
    m_path = path;
    m_loaded = stamp;
    ++m_generation;
    refreshDecoy();
    return {};
}

Result<> Accounts::reloadIfChanged()
{
    if (m_path.isEmpty())
        return {};
    const FileStamp stamp = fileStampOf(m_path);
    if (stamp == m_loaded || stamp == m_refused)
        return {};
    if (Result<> loaded = load(m_path); !loaded) {
        m_refused = stamp;
        return loaded;
    }
    return {};
}

const QByteArray &Accounts::decoyHash() const
{
    if (m_decoyHash.isEmpty())
        refreshDecoy();
    return m_decoyHash;
}

void Accounts::refreshDecoy() const
{
    QHash<QByteArrayView, int> counts;
    const Account *model = nullptr;
    int most = 0;
    for (const Account &account : m_accounts) {
        if (account.hash == PamHash)
            continue; // PAM's cost is not ours to copy
        const int count = ++counts[hashCost(account.hash)];
        if (count > most) {
            most = count;
            model = &account;
        }
    }
    if (!m_decoyHash.isEmpty() && (!model || hashCost(m_decoyHash) == hashCost(model->hash)))
        return;
    // Should libcrypt fail, the decoy made before is better than none.
    if (QByteArray decoy = decoyHashLike(model ? QByteArrayView(model->hash) : QByteArrayView()); !decoy.isEmpty())
        m_decoyHash = std::move(decoy);
}

const Account *Accounts::find(QByteArrayView user) const
{
    // No copy of a user line, which may be a password typed into the wrong field.
    const auto it = m_accounts.constFind(QByteArray::fromRawData(user.data(), user.size()));
    return it == m_accounts.cend() ? nullptr : &*it;
}

QList<Account> Accounts::all() const
{
    QList<Account> accounts(m_accounts.cbegin(), m_accounts.cend());
    std::sort(accounts.begin(), accounts.end(), [](const Account &a, const Account &b) { return a.user < b.user; });
    return accounts;
}

void Accounts::setPamService(const QByteArray &service)
{
    m_pam = std::make_shared<PamCheck>(service);
}

std::shared_ptr<const PasswordCheck> Accounts::passwordCheck(QByteArrayView user) const
{
    const Account *account = find(user);
    if (account && account->hash == PamHash)
        return m_pam;
    // Should libcrypt have failed to make the decoy, it is empty and matches no password.
    return std::make_shared<HashCheck>(account ? account->hash : decoyHash());
}

std::optional<Account> Accounts::check(QByteArrayView user, QByteArrayView password) const
{
    const Account *account = find(user);
    if (passwordCheck(user)->check(user.toByteArray(), password, QHostAddress()).kind != CheckOutcome::Kind::Match
        || !account)
        return std::nullopt;
    return *account;
}

UsersFileLock::~UsersFileLock()
{
    if (m_fd >= 0)
        ::close(m_fd); // which ends the lock
}

Result<UsersFileLock> UsersFileLock::take(const QString &usersPath, const std::function<void()> &waiting)
{
    const QString folder = QFileInfo(usersPath).absolutePath();
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return fileFailure(folder, errnoText());
    UsersFileLock lock(fd);
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
        return lock;
    if (errno == EWOULDBLOCK && waiting)
        waiting();
    int locked;
    while ((locked = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) { }
    if (locked != 0)
        return fileFailure(folder, QStringLiteral("cannot lock it: ") + errnoText());
    return lock;
}

Result<AccountChange> storeAccount(const QString &path, const Account &account)
{
    const Result<UsersFileLock> lock = UsersFileLock::take(path);
    if (!lock)
        return Failure{lock.error()};
    const Result<UsersFileChanges> changes = updateUsersFile(*lock, path, {account});
    if (!changes)
        return Failure{changes.error()};
    return changes->added ? AccountChange::Added : AccountChange::Replaced;
}

namespace {

// Writes `text` as the users file at `path` in one step: into a new file beside it, which
// takes the place of the old one. The new file gets the old one's owner, group and mode,
// or, when there was none, is its owner's only (a folder's set-group-ID bit still gives it
// the folder's group). A link named `path` is written through, as editors do.
Result<> replaceUsersFile(const QString &path, const QByteArray &text)
{
    QFileInfo info(path);
    const QFileInfo target(info.isSymLink() ? info.symLinkTarget() : path);
    struct stat old{};
    const bool exists = ::stat(QFile::encodeName(target.filePath()).constData(), &old) == 0;
    const Fd folder(::open(QFile::encodeName(target.absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder)
        return fileFailure(path, errnoText());
    const QByteArray name = QFile::encodeName(target.fileName());
    QByteArray temp = name + '.';
    for (int i = 0; i < 8; ++i)
        temp += char('a' + QRandomGenerator::global()->bounded(26));
    const Result<> replaced = replaceFile(folder.get(), name, temp, text, [&](int fd) -> Result<> {
        if (exists) {
            // As root the owner stays; anybody else can only keep a group they belong to.
            const uid_t owner = old.st_uid == ::geteuid() ? uid_t(-1) : old.st_uid;
            if (::fchown(fd, owner, old.st_gid) != 0)
                return Failure{QStringLiteral("its owner and group could not be kept (") + errnoText()
                               + QStringLiteral("); change it as its owner or as root")};
        }
        if (::fchmod(fd, exists ? old.st_mode & 07777 : PrivateFileMode) != 0)
            return Failure{errnoText()};
        return {};
    });
    if (!replaced)
        return fileFailure(path, replaced.error());
    return {};
}

} // namespace

Result<UsersFileChanges> updateUsersFile(const UsersFileLock &, const QString &path, const QList<Account> &store,
                                         const QList<QByteArray> &remove)
{
    QHash<QByteArray, const Account *> pending;
    for (const Account &account : store) {
        if (const Result<> checked = checkAccount(account); !checked)
            return Failure{checked.error()};
        pending.insert(account.user, &account);
    }
    QByteArray text;
    if (QFileInfo::exists(path)) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return fileFailure(path, file.errorString());
        text = file.readAll();
        // Writing into a file the server would refuse would only hide the fault.
        if (const Result<> parsed = Accounts().parse(text); !parsed)
            return fileFailure(path, parsed.error());
    }

    UsersFileChanges changes;
    QByteArray out;
    for (QByteArrayView line : fileLines(text)) {
        // The file parsed, so every account line holds a ':'.
        const QByteArray user = isComment(line) ? QByteArray() : line.first(line.indexOf(':')).toByteArray();
        if (!user.isEmpty() && remove.contains(user)) {
            ++changes.removed;
        } else if (const Account *account = pending.take(user)) {
            const QByteArray replaced = accountLine(*account);
            ++(replaced == line ? changes.unchanged : changes.replaced);
            out += replaced + '\n';
        } else {
            out += line.toByteArray() + '\n';
        }
    }
    for (const Account &account : store) {
        if (pending.remove(account.user)) {
            out += accountLine(account) + '\n';
            ++changes.added;
        }
    }
    if (changes.added == 0 && changes.replaced == 0 && changes.removed == 0)
        return changes; // the file stays as it is, and the server has nothing to read again
    if (const Result<> written = replaceUsersFile(path, out); !written)
        return Failure{written.error()};
    return changes;
}

} // namespace server
