#include "server/accounts/accounts.h"
#include "server/accounts/pamcheck.h"
#include "server/accounts/passwordchecker.h"
#include "sanitizers.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <malloc.h>

#include <crypt.h>
#include <tuple>

#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <cstring>
#include <security/pam_appl.h>

using namespace server;

// A hash made here with libcrypt itself, so that the tests do not trust the code under test
// to make the hashes it checks. Cost 1 keeps yescrypt fast.
static QByteArray libcryptHash(const char *prefix, const QByteArray &password)
{
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    if (!crypt_gensalt_rn(prefix, prefix == QByteArrayView("$y$") ? 1 : 0, nullptr, 0, setting,
                          sizeof setting))
        return {};
    crypt_data data{};
    const char *hash = crypt_rn(password.constData(), setting, &data, sizeof data);
    return hash ? QByteArray(hash) : QByteArray();
}

enum class Outcome { Accepted, Refused };

class TestAccounts final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void parse_data();
    void parse();
    void parsedFields();
    void passwordCheck_data();
    void passwordCheck();
    void hashPasswordMakesYescrypt();
    void storeAddsAndReplaces();
    void storeRefusesWhatTheServerWouldNot();
    void reloadPicksUpChanges();
    void decoyHasTheCostOfTheAccounts();
    void faultsAreAllFound();
    void onlyRealChangesAreCounted();
    void rewriteKeepsModeOwnerAndGroup();
    void pamConversationAnswersOnlyThePassword_data();
    void pamConversationAnswersOnlyThePassword();
    void guessesFromAnAddressLeaveItsLabIn();
    void failuresKeepNoUserLine();

private:
    QByteArray m_aliceHash; // "correct horse", yescrypt
    QByteArray m_bobHash;   // "b0b", sha512crypt: any method libcrypt knows works
};

void TestAccounts::initTestCase()
{
    m_aliceHash = libcryptHash("$y$", "correct horse");
    m_bobHash = libcryptHash("$6$", "b0b");
    QVERIFY(m_aliceHash.startsWith("$y$"));
    QVERIFY(m_bobHash.startsWith("$6$"));
}

void TestAccounts::parse_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<Outcome>("outcome");
    QTest::addColumn<int>("accounts"); // held afterwards: a refused text leaves the one held before
    QTest::addColumn<QString>("errorStart");

    QTest::newRow("one account") << QByteArray("alice:$y$x:Alice Example:CS101\n") << Outcome::Accepted << 1 << QString();
    QTest::newRow("comments, blank lines, CR LF, no last line end")
        << QByteArray("# students\n\n  \t\nalice:$y$x:Alice:CS101,CS202\r\n  # bob below\nbob:$6$y:Bob:CS101")
        << Outcome::Accepted << 2 << QString();
    QTest::newRow("empty file") << QByteArray() << Outcome::Accepted << 0 << QString();
    QTest::newRow("empty full name") << QByteArray("alice:$y$x::CS101\n") << Outcome::Accepted << 1 << QString();
    QTest::newRow("checked through PAM") << QByteArray("alice:@pam:Alice:CS101\nbob:$y$x:Bob:CS101\n")
                                         << Outcome::Accepted << 2 << QString();

    QTest::newRow("three fields") << QByteArray("alice:$y$x:CS101\n") << Outcome::Refused << 1 << "line 1:";
    QTest::newRow("colon in the full name") << QByteArray("alice:$y$x:Dr: Alice:CS101\n") << Outcome::Refused << 1 << "line 1:";
    QTest::newRow("empty user") << QByteArray("# x\n:$y$x:Alice:CS101\n") << Outcome::Refused << 1 << "line 2:";
    QTest::newRow("hidden user name") << QByteArray(".alice:$y$x:Alice:CS101\n") << Outcome::Refused << 1 << "line 1:";
    QTest::newRow("user name with a slash") << QByteArray("al/ice:$y$x:Alice:CS101\n") << Outcome::Refused << 1 << "line 1:";
    QTest::newRow("empty hash") << QByteArray("alice::Alice:CS101\n") << Outcome::Refused << 1 << "line 1:";
    // A typo would otherwise be taken for a hash that no password matches.
    QTest::newRow("unknown way of checking") << QByteArray("alice:@pma:Alice:CS101\n") << Outcome::Refused << 1 << "line 1:";
    QTest::newRow("PAM in capitals") << QByteArray("alice:@PAM:Alice:CS101\n") << Outcome::Refused << 1 << "line 1:";
    QTest::newRow("no class") << QByteArray("alice:$y$x:Alice:\n") << Outcome::Refused << 1 << "line 1:";
    QTest::newRow("empty class between commas") << QByteArray("alice:$y$x:Alice:CS101,,CS202\n") << Outcome::Refused << 1 << "line 1:";
    QTest::newRow("class climbing out") << QByteArray("alice:$y$x:Alice:..\n") << Outcome::Refused << 1 << "line 1:";
    QTest::newRow("class twice") << QByteArray("alice:$y$x:Alice:CS101,CS101\n") << Outcome::Refused << 1 << "line 1:";
    QTest::newRow("control character in the full name") << QByteArray("alice:$y$x:Al\x01ice:CS101\n") << Outcome::Refused << 1 << "line 1:";
    QTest::newRow("user twice")
        << QByteArray("alice:$y$x:Alice:CS101\nbob:$y$x:Bob:CS101\nalice:$y$z:Alice 2:CS202\n") << Outcome::Refused << 1 << "line 3:";
}

void TestAccounts::parse()
{
    QFETCH(QByteArray, text);
    QFETCH(Outcome, outcome);
    QFETCH(int, accounts);
    QFETCH(QString, errorStart);

    Accounts parsed;
    QVERIFY(parsed.parse("earlier:$y$x:Earlier:CS101\n"));
    const Result<> result = parsed.parse(text);
    QCOMPARE(bool(result), outcome == Outcome::Accepted);
    QCOMPARE(parsed.size(), accounts);
    QCOMPARE(parsed.find("earlier") != nullptr, outcome == Outcome::Refused);
    if (outcome == Outcome::Refused)
        QVERIFY2(result.error().startsWith(errorStart), qPrintable(result.error()));
}

void TestAccounts::parsedFields()
{
    Accounts accounts;
    QVERIFY(accounts.parse("alice:" + m_aliceHash + ": Alice  Example :CS202,CS101,Math 2\n"));
    const Account *alice = accounts.find("alice");
    QVERIFY(alice);
    QCOMPARE(alice->hash, m_aliceHash);
    QCOMPARE(alice->fullName, QByteArray(" Alice  Example ")); // as written, blanks and all
    QCOMPARE(alice->classes, (QList<QByteArray>{"CS202", "CS101", "Math 2"})); // file order
    QCOMPARE(accountLine(*alice), "alice:" + m_aliceHash + ": Alice  Example :CS202,CS101,Math 2");
    QVERIFY(!accounts.find("Alice"));
}

void TestAccounts::passwordCheck_data()
{
    QTest::addColumn<QByteArray>("user");
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<bool>("accepted");

    QTest::newRow("right, yescrypt") << QByteArray("alice") << QByteArray("correct horse") << true;
    QTest::newRow("right, sha512crypt") << QByteArray("bob") << QByteArray("b0b") << true;
    QTest::newRow("wrong") << QByteArray("alice") << QByteArray("correct horsf") << false;
    QTest::newRow("a prefix of the right one") << QByteArray("alice") << QByteArray("correct") << false;
    QTest::newRow("right one and more") << QByteArray("alice") << QByteArray("correct horse!") << false;
    QTest::newRow("empty") << QByteArray("alice") << QByteArray() << false;
    QTest::newRow("another user's") << QByteArray("alice") << QByteArray("b0b") << false;
    QTest::newRow("user name in other case") << QByteArray("Alice") << QByteArray("correct horse") << false;
    QTest::newRow("unknown user") << QByteArray("mallory") << QByteArray("correct horse") << false;
    QTest::newRow("the hash itself as password") << QByteArray("alice") << m_aliceHash << false;
    QTest::newRow("NUL inside") << QByteArray("alice") << QByteArray("correct horse\0x", 15) << false;
}

void TestAccounts::passwordCheck()
{
    QFETCH(QByteArray, user);
    QFETCH(QByteArray, password);
    QFETCH(bool, accepted);

    Accounts accounts;
    QVERIFY(accounts.parse("alice:" + m_aliceHash + ":Alice Example:CS101\nbob:" + m_bobHash + ":Bob:CS202,CS101\n"));
    const std::optional<Account> account = accounts.check(user, password);
    QCOMPARE(account.has_value(), accepted);
    if (account)
        QCOMPARE(account->user, user);
}

void TestAccounts::hashPasswordMakesYescrypt()
{
    const Result<QByteArray> firstHash = hashPassword("tr0ub4dor", 1);
    const Result<QByteArray> secondHash = hashPassword("tr0ub4dor", 1);
    QVERIFY2(firstHash && secondHash, qPrintable(firstHash.error() + secondHash.error()));
    const QByteArray first = *firstHash;
    const QByteArray second = *secondHash;
    QVERIFY(first.startsWith("$y$"));
    QVERIFY(first != second); // a fresh salt each time
    QVERIFY(!first.contains("tr0ub4dor"));
    QVERIFY(passwordMatches("tr0ub4dor", first));
    QVERIFY(passwordMatches("tr0ub4dor", second));
    QVERIFY(!passwordMatches("Tr0ub4dor", first));
    // libcrypt reads what it made: the hash is a real crypt(3) string, not a private form.
    crypt_data data{};
    QCOMPARE(QByteArray(crypt_rn("tr0ub4dor", first.constData(), &data, sizeof data)), first);
    // A setting libcrypt cannot use locks the account rather than letting anything in.
    QVERIFY(!passwordMatches("", "!"));
    QVERIFY(!passwordMatches("*", "*"));
    QVERIFY(!hashPassword(QByteArray("pass\0word", 9), 1)); // libcrypt would only hash "pass"
}

void TestAccounts::storeAddsAndReplaces()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("users");
    Result<AccountChange> stored = storeAccount(path, {"alice", m_aliceHash, "Alice", {"CS101"}});
    QVERIFY2(stored, qPrintable(stored.error()));
    QCOMPARE(*stored, AccountChange::Added);
    const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup
        | QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
    QCOMPARE(QFile::permissions(path) & others, QFileDevice::Permissions());

    // Hand-written lines around the accounts survive a replacement, in their places.
    QFile file(path);
    QVERIFY(file.open(QIODevice::Append));
    file.write("# teaching assistants below\nbob:" + m_bobHash + ":Bob:CS202\n");
    file.close();

    stored = storeAccount(path, {"alice", m_aliceHash, "Alice Example", {"CS101", "CS202"}});
    QVERIFY2(stored, qPrintable(stored.error()));
    QCOMPARE(*stored, AccountChange::Replaced);
    stored = storeAccount(path, {"carol", m_aliceHash, "Carol", {"CS202"}});
    QVERIFY2(stored, qPrintable(stored.error()));
    QCOMPARE(*stored, AccountChange::Added);

    QVERIFY(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = file.readAll().split('\n');
    QCOMPARE(lines, (QList<QByteArray>{"alice:" + m_aliceHash + ":Alice Example:CS101,CS202",
                                       "# teaching assistants below",
                                       "bob:" + m_bobHash + ":Bob:CS202",
                                       "carol:" + m_aliceHash + ":Carol:CS202", ""}));
    Accounts accounts;
    QVERIFY(accounts.load(path));
    QVERIFY(accounts.check("alice", "correct horse"));
}

void TestAccounts::storeRefusesWhatTheServerWouldNot()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("users");
    QVERIFY(!storeAccount(path, {"al:ice", m_aliceHash, "Alice", {"CS101"}}));
    QVERIFY(!storeAccount(path, {"alice", m_aliceHash, "Alice", {"CS,101"}}));
    QVERIFY(!storeAccount(path, {"alice", m_aliceHash, "Alice\nbob:x:y:z", {"CS101"}}));
    // The line would read as a comment: the account would be stored and never found.
    QVERIFY(!storeAccount(path, {"#bob", m_bobHash, "Bob", {"CS101"}}));
    QVERIFY(!storeAccount(path, {"  #bob", m_bobHash, "Bob", {"CS101"}}));
    QVERIFY(!QFile::exists(path));

    // A file that is already broken is not written into: the server would refuse it anyway.
    const QByteArray broken = "alice:" + m_aliceHash + ":Alice\n";
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(broken);
    file.close();
    const Result<AccountChange> stored = storeAccount(path, {"bob", m_bobHash, "Bob", {"CS101"}});
    QVERIFY(!stored);
    QVERIFY(stored.error().contains("line 1"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), broken);
}

void TestAccounts::reloadPicksUpChanges()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("users");
    QVERIFY(storeAccount(path, {"alice", m_aliceHash, "Alice", {"CS101"}}));

    Accounts accounts;
    QVERIFY(accounts.load(path));
    QVERIFY(accounts.reloadIfChanged()); // unchanged
    QVERIFY(storeAccount(path, {"bob", m_bobHash, "Bob", {"CS101"}}));
    QVERIFY(!accounts.find("bob"));
    Result<> reloaded = accounts.reloadIfChanged();
    QVERIFY2(reloaded, qPrintable(reloaded.error()));
    QVERIFY(accounts.check("bob", "b0b"));

    QFile file(path);
    QVERIFY(file.open(QIODevice::Append));
    file.write("this is no account\n");
    file.close();
    reloaded = accounts.reloadIfChanged();
    QVERIFY(!reloaded);
    QVERIFY(reloaded.error().contains("line 3"));
    QVERIFY(accounts.check("bob", "b0b")); // the accounts read before go on working
    // The same bad version is not read, nor reported, again; the generation says no load.
    const quint64 generation = accounts.generation();
    QVERIFY(accounts.reloadIfChanged());
    QCOMPARE(accounts.generation(), generation);
}

void TestAccounts::decoyHasTheCostOfTheAccounts()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("users");
    QVERIFY(storeAccount(path, {"alice", m_aliceHash, "Alice", {"CS101"}}));
    QVERIFY(storeAccount(path, {"carol", libcryptHash("$y$", "c"), "Carol", {"CS101"}}));
    QVERIFY(storeAccount(path, {"bob", m_bobHash, "Bob", {"CS101"}}));
    // More accounts through PAM than of any hash: they have no cost of ours to copy.
    for (const QByteArray user : {"dave", "erin", "frank"})
        QVERIFY(storeAccount(path, {user, PamHash, "PAM", {"CS101"}}));

    Accounts accounts;
    QVERIFY(accounts.load(path));
    // Method and cost, the fields before the salt, are those of most accounts with a hash:
    // yescrypt at cost 1 here, not libcrypt's default.
    const QByteArray decoy = accounts.decoyHash();
    QCOMPARE(decoy.split('$').mid(0, 3), m_aliceHash.split('$').mid(0, 3));
    QVERIFY(decoy != m_aliceHash);
    QVERIFY(!accounts.check("mallory", "c"));
}

// Every fault of a users file, not only the first, for the check command.
void TestAccounts::faultsAreAllFound()
{
    const QByteArray text = "# students\n"
                            "alice:" + m_aliceHash + ":Alice:CS101\n"
                            "bob:" + m_bobHash + ":Bob\n"
                            "carol::Carol:CS101\n"
                            "alice:" + m_aliceHash + ":Alice again:CS202\n"
                            "dave:" + m_bobHash + ":Dave:CS101,CS101\n";
    const QStringList faults = Accounts::faultsOf(text);
    QCOMPARE(faults.size(), 4);
    QVERIFY2(faults[0].startsWith("line 3: expected user:hash:full name:classes"), qPrintable(faults[0]));
    QVERIFY2(faults[1].startsWith("line 4: the password hash is empty"), qPrintable(faults[1]));
    QCOMPARE(faults[2], QStringLiteral("line 5: user \"alice\" appears twice"));
    QCOMPARE(faults[3], QStringLiteral("line 6: class \"CS101\" appears twice"));
    Accounts accounts;
    const Result<> parsed = accounts.parse(text);
    QVERIFY(!parsed);
    QCOMPARE(parsed.error(), faults.first()); // the server names the first
    QVERIFY(Accounts::faultsOf("alice:" + m_aliceHash + ":Alice:CS101\n").isEmpty());
}

// An account stored as it stands is no change: it is counted as unchanged, and a file with
// nothing changed is not written at all, so that a running server has nothing to read again.
void TestAccounts::onlyRealChangesAreCounted()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("users");
    const Account alice{"alice", m_aliceHash, "Alice", {"CS101"}};
    const Account bob{"bob", m_bobHash, "Bob", {"CS101"}};
    const Result<UsersFileLock> lock = UsersFileLock::take(path);
    QVERIFY(lock);
    Result<UsersFileChanges> changes = updateUsersFile(*lock, path, {alice, bob});
    QVERIFY(changes);
    QCOMPARE(changes->added, 2);

    struct stat before{};
    QCOMPARE(::stat(QFile::encodeName(path).constData(), &before), 0);
    changes = updateUsersFile(*lock, path, {bob, alice});
    QVERIFY(changes);
    QCOMPARE(std::tuple(changes->added, changes->replaced, changes->unchanged, changes->removed), std::tuple(0, 0, 2, 0));
    struct stat after{};
    QCOMPARE(::stat(QFile::encodeName(path).constData(), &after), 0);
    QCOMPARE(after.st_ino, before.st_ino); // the same file, not written again

    changes = updateUsersFile(*lock, path, {alice, {"bob", m_bobHash, "Bob Example", {"CS101"}}});
    QVERIFY(changes);
    QCOMPARE(std::tuple(changes->added, changes->replaced, changes->unchanged, changes->removed), std::tuple(0, 1, 1, 0));
}

// The users file is replaced at each change, and the new file gets the old one's owner, group
// and mode: a server that reads it through its group goes on reading it.
void TestAccounts::rewriteKeepsModeOwnerAndGroup()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("users");
    QVERIFY(storeAccount(path, {"alice", m_aliceHash, "Alice", {"CS101"}}));
    const QByteArray name = QFile::encodeName(path);
    // A group other than this process's own: any, as root; else one it is a member of.
    gid_t group = ::getegid();
    if (::geteuid() == 0) {
        group = 4242;
    } else {
        gid_t groups[64];
        const int count = ::getgroups(64, groups);
        for (int i = 0; i < count; ++i) {
            if (groups[i] != group) {
                group = groups[i];
                break;
            }
        }
        if (group == ::getegid())
            QSKIP("this user belongs to no second group to give the file to");
    }
    QCOMPARE(::chown(name.constData(), uid_t(-1), group), 0);
    QCOMPARE(::chmod(name.constData(), 0640), 0);
    const uid_t owner = ::geteuid() == 0 ? 4343 : ::geteuid();
    QCOMPARE(::chown(name.constData(), owner, uid_t(-1)), 0);

    const mode_t saved = ::umask(077);
    const Result<AccountChange> stored = storeAccount(path, {"bob", m_bobHash, "Bob", {"CS101"}});
    ::umask(saved);
    QVERIFY2(stored, qPrintable(stored.error()));
    struct stat info{};
    QCOMPARE(::stat(name.constData(), &info), 0);
    QCOMPARE(info.st_mode & 07777, mode_t(0640));
    QCOMPARE(info.st_gid, group);
    QCOMPARE(info.st_uid, owner);
    Accounts accounts;
    QVERIFY(accounts.load(path));
    QCOMPARE(accounts.size(), 2);
}

void TestAccounts::pamConversationAnswersOnlyThePassword_data()
{
    QTest::addColumn<QList<int>>("styles");
    QTest::addColumn<int>("status");
    QTest::addColumn<QList<QByteArray>>("answers"); // on success; null: no answer

    const QByteArray none;
    QTest::newRow("password prompt") << QList<int>{PAM_PROMPT_ECHO_OFF} << PAM_SUCCESS
                                     << QList<QByteArray>{"s3cret pw"};
    QTest::newRow("notices around the prompt")
        << QList<int>{PAM_TEXT_INFO, PAM_PROMPT_ECHO_OFF, PAM_ERROR_MSG} << PAM_SUCCESS
        << QList<QByteArray>{none, "s3cret pw", none};
    QTest::newRow("notice alone") << QList<int>{PAM_TEXT_INFO} << PAM_SUCCESS << QList<QByteArray>{none};
    QTest::newRow("prompt with echo") << QList<int>{PAM_PROMPT_ECHO_ON} << PAM_CONV_ERR << QList<QByteArray>{};
    // The password already answered to the first is wiped and freed, not handed over.
    QTest::newRow("password, then a prompt with echo")
        << QList<int>{PAM_PROMPT_ECHO_OFF, PAM_PROMPT_ECHO_ON} << PAM_CONV_ERR << QList<QByteArray>{};
    QTest::newRow("unknown style") << QList<int>{PAM_PROMPT_ECHO_OFF, 1000} << PAM_CONV_ERR << QList<QByteArray>{};
    QTest::newRow("no message") << QList<int>{} << PAM_CONV_ERR << QList<QByteArray>{};
}

// What a module gets back from the server's conversation: the password for each prompt
// without echo, as a C string of its own; nothing for a notice; a refusal for anything else,
// with nothing handed over.
void TestAccounts::pamConversationAnswersOnlyThePassword()
{
    QFETCH(QList<int>, styles);
    QFETCH(int, status);
    QFETCH(QList<QByteArray>, answers);

    QList<pam_message> messages;
    for (int style : styles)
        messages.append(pam_message{style, "Password: "});
    QList<const pam_message *> pointers;
    for (const pam_message &message : messages)
        pointers.append(&message);
    // The password without its NUL: the conversation must end the copy it hands over.
    const QByteArray buffer("s3cret pw and more");
    QByteArrayView password(buffer.constData(), 9);
    pam_response *responses = nullptr;
    QCOMPARE(pamConversation(int(pointers.size()), pointers.data(), &responses, &password), status);
    if (status != PAM_SUCCESS) {
        QVERIFY(!responses);
        return;
    }
    QVERIFY(responses);
    for (qsizetype i = 0; i < answers.size(); ++i) {
        char *answer = responses[i].resp;
        QCOMPARE(answer ? QByteArray(answer) : QByteArray(), answers[i]);
        std::free(answer);
    }
    std::free(responses);
}

namespace {

// Checks asked of a checker as sessions ask them, each with a requester of its own; what
// each came to, once it has.
class Logins
{
public:
    explicit Logins(PasswordChecker &checker) : m_checker(checker) { }

    void ask(const QByteArray &user, const QByteArray &password, const QHostAddress &from = QHostAddress::LocalHost)
    {
        auto requester = std::make_unique<QObject>();
        const qsizetype index = m_answers.size();
        m_answers.append(std::nullopt);
        QVERIFY(m_checker.check({from, user, password, requester.get(), {},
                                 [this, index](const CheckAnswer &answer) { m_answers[index] = answer; }, {}}));
        m_requesters.push_back(std::move(requester));
    }
    qsizetype answered() const
    {
        return std::count_if(m_answers.cbegin(), m_answers.cend(), [](const auto &a) { return a.has_value(); });
    }
    const std::optional<CheckAnswer> &answer(qsizetype i) const { return m_answers[i]; }

private:
    PasswordChecker &m_checker;
    QList<std::optional<CheckAnswer>> m_answers;
    std::vector<std::unique_ptr<QObject>> m_requesters;
};

} // namespace

// A guesser behind a lab's address (a NAT) tries many names: the address as a whole is
// slowed, but only by a bounded wait well under the login deadline, so that the lab's
// correct passwords still get in quickly; the steep slowing down belongs to each name.
void TestAccounts::guessesFromAnAddressLeaveItsLabIn()
{
    Accounts accounts;
    QVERIFY(accounts.parse("alice:" + m_aliceHash + ":Alice:CS101\nbob:" + m_bobHash + ":Bob:CS101\n"));
    PasswordCheckConfig config;
    config.failurePenalty = std::chrono::milliseconds(20);
    config.addressFailureThreshold = 5;
    config.maxAddressPenalty = std::chrono::milliseconds(200);
    PasswordChecker checker(accounts, config);

    Logins guesses(checker);
    constexpr int Guesses = 30; // all but the first four beyond the address's threshold
    for (int i = 0; i < Guesses; ++i)
        guesses.ask("name" + QByteArray::number(i), "guess");
    QTRY_COMPARE_WITH_TIMEOUT(guesses.answered(), Guesses, 5000);

    Logins lab(checker);
    lab.ask("alice", "correct horse");
    lab.ask("bob", "b0b");
    lab.ask("alice", "correct horse");
    lab.ask("bob", "b0b");
    QTRY_COMPARE_WITH_TIMEOUT(lab.answered(), 4, 2000);
    for (int i = 0; i < 4; ++i)
        QVERIFY(lab.answer(i)->account);

    // One name guessed again and again waits longer each time: the second guess of a name
    // after four failures waits 20 * 2^3 = 160 ms from the last, on top of the address's wait.
    Logins pair(checker);
    for (int i = 0; i < 4; ++i) {
        pair.ask("alice", "wrong");
        QTRY_COMPARE_WITH_TIMEOUT(pair.answered(), i + 1, 3000);
    }
    QElapsedTimer clock;
    clock.start();
    pair.ask("alice", "correct horse");
    QTRY_COMPARE_WITH_TIMEOUT(pair.answered(), 5, 3000);
    QVERIFY2(clock.elapsed() >= 150, qPrintable(QString::number(clock.elapsed())));
}

// The records of failed logins keep a fixed-size key of the user line, not the line, which
// may be a password typed into the wrong field, and up to the 4 KB a line may have.
void TestAccounts::failuresKeepNoUserLine()
{
    if (UnderAddressSanitizer)
        QSKIP("AddressSanitizer's allocator is not the one mallinfo2() counts");
    Accounts accounts;
    QVERIFY(accounts.parse("alice:" + m_aliceHash + ":Alice:CS101\n"));
    PasswordCheckConfig config;
    config.failurePenalty = std::chrono::milliseconds(1);
    config.maxAddressPenalty = std::chrono::milliseconds(1);
    constexpr int Failures = 200;
    // What the checker and its requests hold once `Failures` names of `length` bytes have
    // failed, from eight addresses, so that none has too many waiting.
    auto heldAfterFailures = [&](qsizetype length) -> qint64 {
        const size_t before = mallinfo2().uordblks;
        PasswordChecker checker(accounts, config);
        Logins logins(checker);
        for (int i = 0; i < Failures; ++i) {
            const QByteArray name = QByteArray::number(i).leftJustified(length, 'x');
            logins.ask(name, "guess", QHostAddress(quint32(0x7f000001 + i % 8)));
        }
        if (!QTest::qWaitFor([&] { return logins.answered() == Failures; }, 10000))
            return -1;
        return qint64(mallinfo2().uordblks) - qint64(before);
    };
    heldAfterFailures(8); // the pools' threads and whatever else comes once
    const qint64 shortNames = heldAfterFailures(8);
    const qint64 longNames = heldAfterFailures(4000);
    QVERIFY(shortNames >= 0 && longNames >= 0);
    // 800 KB of names were tried; their records take next to nothing more than short ones'.
    QVERIFY2(longNames - shortNames < 64 * 1024, qPrintable(QStringLiteral("%1 against %2").arg(longNames).arg(shortNames)));
}

QTEST_GUILESS_MAIN(TestAccounts)
#include "tst_accounts.moc"
