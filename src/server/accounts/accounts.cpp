// The users file, one account per line:
//
//   file      = *( line LF )           the last LF may be missing; a CR before an LF is dropped
//   line      = blank / comment / account
//   blank     = *( SP / HT )
//   comment   = *( SP / HT ) "#" *byte
//   account   = user ":" hash ":" full-name ":" classes
//   user      = name, not beginning with "#" after blanks (the line would be a comment)
//   hash      = 1*( byte except ":" and control characters )   crypt(3) form, "$y$..."
//   full-name = *( byte except ":" and control characters )
//   classes   = name *( "," name )      no class twice
//   name      = what checkName() in namecheck.h accepts: 1 to 255 bytes of UTF-8 without
//               '/', '\', ':', ',', '"', control characters (C1 too), direction overrides
//               or noncharacters, not beginning with '.' nor with or ending in a blank
//
// Each user appears once. Fields are taken exactly as they stand; nothing is trimmed.
// Example:
//   alice:$y$j9T$...:Alice Example:CS101,CS202
#include "server/accounts/accounts.h"

#include "server/common/namecheck.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryFile>

#include <algorithm>
#include <cerrno>
#include <crypt.h>
#include <cstring>
#include <memory>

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

// Compares every byte whatever the earlier ones were, so the time taken does not tell how
// much of a guess was right. The lengths are not secret: the hash method fixes them.
bool equalInConstantTime(QByteArrayView a, QByteArrayView b)
{
    if (a.size() != b.size())
        return false;
    uchar difference = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        difference |= uchar(a[i]) ^ uchar(b[i]);
    return difference == 0;
}

// crypt_rn keeps its work, the password included, in this block: clear it after use.
struct ScrubbedCryptData
{
    ScrubbedCryptData() : data(std::make_unique<crypt_data>()) { }
    ~ScrubbedCryptData() { explicit_bzero(data.get(), sizeof(crypt_data)); }
    std::unique_ptr<crypt_data> data;
};

// The method and cost of a crypt(3) hash: "$y$j9T$" of "$y$j9T$salt$hash", "$2b$10$" of a
// bcrypt hash, "$6$rounds=5000$" of a sha512crypt hash with rounds. Hashes of a method
// without a cost field give their salt as well, which is as good for telling costs apart.
QByteArrayView costOf(QByteArrayView hash)
{
    qsizetype end = 0;
    for (int field = 0; field < 3 && end >= 0; ++field)
        end = hash.indexOf('$', end + (field > 0 ? 1 : 0));
    return end < 0 ? QByteArrayView() : hash.first(end + 1);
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

Result<QByteArray> hashPassword(QByteArrayView password, unsigned long cost)
{
    if (password.contains('\0'))
        return Failure{QStringLiteral("the password holds a NUL byte")};
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    // No random bytes passed: libcrypt takes them from the operating system.
    if (!crypt_gensalt_rn("$y$", cost, nullptr, 0, setting, sizeof setting))
        return Failure{QStringLiteral("libcrypt: ") + QString::fromLocal8Bit(std::strerror(errno))};
    QByteArray phrase = password.toByteArray();
    ScrubbedCryptData work;
    const char *hash = crypt_rn(phrase.constData(), setting, work.data.get(), sizeof(crypt_data));
    const int cryptError = errno;
    explicit_bzero(phrase.data(), size_t(phrase.size()));
    if (!hash)
        return Failure{QStringLiteral("libcrypt: ") + QString::fromLocal8Bit(std::strerror(cryptError))};
    return QByteArray(hash);
}

bool passwordMatches(QByteArrayView password, QByteArrayView hash)
{
    if (password.contains('\0') || hash.contains('\0'))
        return false;
    QByteArray phrase = password.toByteArray();
    const QByteArray setting = hash.toByteArray();
    ScrubbedCryptData work;
    const char *result = crypt_rn(phrase.constData(), setting.constData(), work.data.get(),
                                  sizeof(crypt_data));
    explicit_bzero(phrase.data(), size_t(phrase.size()));
    // A null result is a setting libcrypt cannot use: such an account cannot log in.
    return result && equalInConstantTime(QByteArrayView(result, qsizetype(std::strlen(result))), hash);
}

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
    QFile file(path);
    const QFileInfo info(path);
    if (!file.open(QIODevice::ReadOnly))
        return fileFailure(path, file.errorString());
    if (const Result<> parsed = parse(file.readAll()); !parsed)
        return fileFailure(path, parsed.error());
    m_path = path;
    m_loadedModified = info.lastModified();
    m_loadedSize = info.size();
    ++m_generation;
    refreshDecoy();
    return {};
}

Result<> Accounts::reloadIfChanged()
{
    if (m_path.isEmpty())
        return {};
    const QFileInfo info(m_path);
    const QDateTime modified = info.lastModified();
    const qint64 size = info.size();
    if ((modified == m_loadedModified && size == m_loadedSize) || (modified == m_refusedModified && size == m_refusedSize))
        return {};
    if (Result<> loaded = load(m_path); !loaded) {
        m_refusedModified = modified;
        m_refusedSize = size;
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
        const int count = ++counts[costOf(account.hash)];
        if (count > most) {
            most = count;
            model = &account;
        }
    }
    if (!m_decoyHash.isEmpty() && (!model || costOf(m_decoyHash) == costOf(model->hash)))
        return;
    // The setting of one of those accounts, salt and all: the salt is no secret, and the
    // phrase is random, so the decoy matches nothing anybody could type. Without accounts,
    // or should libcrypt fail, libcrypt's default cost will do.
    quint32 random[4];
    QRandomGenerator::system()->fillRange(random);
    const QByteArray phrase = QByteArray(reinterpret_cast<const char *>(random), sizeof random).toHex();
    if (model) {
        ScrubbedCryptData work;
        if (const char *hash = crypt_rn(phrase.constData(), model->hash.constData(), work.data.get(),
                                        sizeof(crypt_data))) {
            m_decoyHash = hash;
            return;
        }
    }
    if (const Result<QByteArray> decoy = hashPassword(phrase))
        m_decoyHash = *decoy;
}

const Account *Accounts::find(QByteArrayView user) const
{
    const auto it = m_accounts.constFind(user.toByteArray());
    return it == m_accounts.cend() ? nullptr : &*it;
}

QList<Account> Accounts::all() const
{
    QList<Account> accounts(m_accounts.cbegin(), m_accounts.cend());
    std::sort(accounts.begin(), accounts.end(), [](const Account &a, const Account &b) { return a.user < b.user; });
    return accounts;
}

std::optional<Account> Accounts::check(QByteArrayView user, QByteArrayView password) const
{
    const Account *account = find(user);
    // Should libcrypt have failed to make the decoy, it is empty and matches no password.
    const bool matches = passwordMatches(password, account ? QByteArrayView(account->hash)
                                                           : QByteArrayView(decoyHash()));
    if (!account || !matches)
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
    const QString target = info.isSymLink() ? info.symLinkTarget() : path;
    struct stat old{};
    const bool exists = ::stat(QFile::encodeName(target).constData(), &old) == 0;
    QTemporaryFile file(target + QStringLiteral(".XXXXXX"));
    if (!file.open())
        return fileFailure(path, file.errorString());
    const int fd = file.handle();
    if (exists) {
        // As root the owner stays; anybody else can only keep a group they belong to.
        const uid_t owner = old.st_uid == ::geteuid() ? uid_t(-1) : old.st_uid;
        if (::fchown(fd, owner, old.st_gid) != 0)
            return fileFailure(path, QStringLiteral("its owner and group could not be kept (") + errnoText()
                                         + QStringLiteral("); change it as its owner or as root"));
    }
    if (::fchmod(fd, exists ? old.st_mode & 07777 : 0600) != 0)
        return fileFailure(path, errnoText());
    if (file.write(text) != text.size() || !file.flush() || ::fsync(fd) != 0)
        return fileFailure(path, errnoText());
    if (::rename(QFile::encodeName(file.fileName()).constData(), QFile::encodeName(target).constData()) != 0)
        return fileFailure(path, errnoText());
    file.setAutoRemove(false);
    const int folder = ::open(QFile::encodeName(QFileInfo(target).absolutePath()).constData(),
                              O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        ::fsync(folder);
        ::close(folder);
    }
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
