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
//   name      = what nameProblem() in storage.h accepts: 1 to 255 bytes of UTF-8 without
//               '/', '\', ':', ',', '"' or control characters, not beginning with '.'
//
// Each user appears once. Fields are taken exactly as they stand; nothing is trimmed.
// Example:
//   alice:$y$j9T$...:Alice Example:CS101,CS202
#include "server/accounts.h"

#include "server/storage.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <crypt.h>
#include <cstring>
#include <memory>

namespace server {

namespace {

bool isComment(QByteArrayView line)
{
    const QByteArrayView trimmed = line.trimmed();
    return trimmed.isEmpty() || trimmed.front() == '#';
}

bool hasControl(QByteArrayView text)
{
    for (char c : text) {
        if (uchar(c) < 0x20 || uchar(c) == 0x7f)
            return true;
    }
    return false;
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

std::optional<Account> parseAccount(QByteArrayView line, QString *error)
{
    const QList<QByteArray> fields = line.toByteArray().split(':');
    if (fields.size() != 4) {
        *error = QStringLiteral("expected user:hash:full name:classes");
        return std::nullopt;
    }
    Account account{fields[0], fields[1], fields[2], fields[3].split(',')};
    *error = accountProblem(account);
    if (!error->isEmpty())
        return std::nullopt;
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

} // namespace

QString accountProblem(const Account &account)
{
    if (const auto problem = nameProblem(account.user))
        return QStringLiteral("user name: ") + QString::fromUtf8(*problem);
    if (account.user.trimmed().startsWith('#'))
        return QStringLiteral("user name: beginning with '#', it would make the line a comment");
    if (account.hash.isEmpty() || account.hash.contains(':') || hasControl(account.hash))
        return QStringLiteral("the password hash is empty or holds ':' or a control character");
    if (account.fullName.contains(':') || hasControl(account.fullName))
        return QStringLiteral("the full name holds ':' or a control character");
    if (account.classes.isEmpty())
        return QStringLiteral("no class");
    for (qsizetype i = 0; i < account.classes.size(); ++i) {
        const QByteArray &name = account.classes[i];
        if (const auto problem = nameProblem(name))
            return QStringLiteral("class \"") + QString::fromUtf8(name) + QStringLiteral("\": ")
                + QString::fromUtf8(*problem);
        if (account.classes.indexOf(name) < i)
            return QStringLiteral("class \"") + QString::fromUtf8(name) + QStringLiteral("\" appears twice");
    }
    return {};
}

QByteArray accountLine(const Account &account)
{
    return account.user + ':' + account.hash + ':' + account.fullName + ':'
        + account.classes.join(',');
}

QByteArray hashPassword(QByteArrayView password, unsigned long cost)
{
    if (password.contains('\0'))
        return {};
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    // No random bytes passed: libcrypt takes them from the operating system.
    if (!crypt_gensalt_rn("$y$", cost, nullptr, 0, setting, sizeof setting))
        return {};
    QByteArray phrase = password.toByteArray();
    ScrubbedCryptData work;
    const char *hash = crypt_rn(phrase.constData(), setting, work.data.get(), sizeof(crypt_data));
    QByteArray result = hash ? QByteArray(hash) : QByteArray();
    explicit_bzero(phrase.data(), size_t(phrase.size()));
    return result;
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

bool Accounts::parse(QByteArrayView text, QString *error)
{
    QHash<QByteArray, Account> accounts;
    const QList<QByteArrayView> lines = fileLines(text);
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (isComment(lines[i]))
            continue;
        QString problem;
        std::optional<Account> account = parseAccount(lines[i], &problem);
        if (account && accounts.contains(account->user))
            problem = QStringLiteral("user \"") + QString::fromUtf8(account->user) + QStringLiteral("\" appears twice");
        if (!problem.isEmpty()) {
            *error = QStringLiteral("line ") + QString::number(i + 1) + QStringLiteral(": ") + problem;
            return false;
        }
        accounts.insert(account->user, std::move(*account));
    }
    m_accounts = std::move(accounts);
    return true;
}

bool Accounts::load(const QString &path, QString *error)
{
    QFile file(path);
    const QFileInfo info(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = path + QStringLiteral(": ") + file.errorString();
        return false;
    }
    if (!parse(file.readAll(), error)) {
        *error = path + QStringLiteral(": ") + *error;
        return false;
    }
    m_path = path;
    m_loadedModified = info.lastModified();
    m_loadedSize = info.size();
    return true;
}

bool Accounts::reloadIfChanged(QString *error)
{
    if (m_path.isEmpty())
        return true;
    const QFileInfo info(m_path);
    if (info.lastModified() == m_loadedModified && info.size() == m_loadedSize)
        return true;
    return load(m_path, error);
}

const Account *Accounts::find(QByteArrayView user) const
{
    const auto it = m_accounts.constFind(user.toByteArray());
    return it == m_accounts.cend() ? nullptr : &*it;
}

std::optional<Account> Accounts::check(QByteArrayView user, QByteArrayView password) const
{
    const Account *account = find(user);
    if (!account && m_decoyHash.isEmpty())
        m_decoyHash = hashPassword("decoy");
    const bool matches = passwordMatches(password, account ? QByteArrayView(account->hash)
                                                           : QByteArrayView(m_decoyHash));
    if (!account || !matches)
        return std::nullopt;
    return *account;
}

bool storeAccount(const QString &path, const Account &account, bool *replaced, QString *error)
{
    *replaced = false;
    const QString problem = accountProblem(account);
    if (!problem.isEmpty()) {
        *error = problem;
        return false;
    }
    QByteArray text;
    const bool exists = QFileInfo::exists(path);
    if (exists) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            *error = path + QStringLiteral(": ") + file.errorString();
            return false;
        }
        text = file.readAll();
        // Writing into a file the server would refuse would only hide the fault.
        Accounts current;
        if (!current.parse(text, error)) {
            *error = path + QStringLiteral(": ") + *error;
            return false;
        }
    }

    const QByteArray newLine = accountLine(account);
    QByteArray out;
    for (QByteArrayView line : fileLines(text)) {
        if (!*replaced && !isComment(line) && line.first(line.indexOf(':')) == account.user) {
            out += newLine + '\n';
            *replaced = true;
        } else {
            out += line.toByteArray() + '\n';
        }
    }
    if (!*replaced)
        out += newLine + '\n';

    QSaveFile save(path);
    if (!save.open(QIODevice::WriteOnly)) {
        *error = path + QStringLiteral(": ") + save.errorString();
        return false;
    }
    // Hashes can be attacked offline: a new file is for its owner's eyes only. An existing
    // one keeps the permissions its owner gave it.
    if (!exists)
        save.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    save.write(out);
    if (!save.commit()) {
        *error = path + QStringLiteral(": ") + save.errorString();
        return false;
    }
    return true;
}

} // namespace server
