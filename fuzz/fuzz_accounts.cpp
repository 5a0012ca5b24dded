// The users-file parser. Whatever it accepts, written back line by line with accountLine(),
// must parse to the same accounts; and any account that checkAccount() passes must come
// back unchanged from the line accountLine() writes for it, as `adduser` relies on.
//
// Input: the text of a users file.
#include "fuzzsupport.h"
#include "server/accounts/accounts.h"

#include <QByteArray>
#include <QList>

#include <algorithm>

namespace {

// The only place that calls the parser.
std::optional<server::Accounts> parseUsers(QByteArrayView text)
{
    server::Accounts accounts;
    if (!accounts.parse(text))
        return std::nullopt;
    return accounts;
}

bool sameAccount(const server::Account &a, const server::Account &b)
{
    return a.user == b.user && a.hash == b.hash && a.fullName == b.fullName && a.classes == b.classes;
}

// The accounts of a parsed file, found by the text before the first ':' of each line.
QList<server::Account> accountsOf(const server::Accounts &accounts, QByteArrayView text)
{
    QList<server::Account> found;
    for (const QByteArray &line : text.toByteArray().split('\n')) {
        const qsizetype colon = line.indexOf(':');
        const server::Account *account = colon < 0 ? nullptr : accounts.find(line.first(colon));
        if (account && std::none_of(found.cbegin(), found.cend(),
                                    [&](const server::Account &a) { return a.user == account->user; }))
            found.append(*account);
    }
    FUZZ_CHECK(found.size() == accounts.size());
    return found;
}

void checkWrittenBack(const server::Accounts &accounts, QByteArrayView text)
{
    const QList<server::Account> found = accountsOf(accounts, text);
    QByteArray written;
    for (const server::Account &account : found) {
        FUZZ_CHECK(server::checkAccount(account));
        written += server::accountLine(account) + '\n';
    }
    const std::optional<server::Accounts> reread = parseUsers(written);
    FUZZ_CHECK(reread);
    FUZZ_CHECK(reread->size() == accounts.size());
    for (const server::Account &account : found) {
        const server::Account *again = reread->find(account.user);
        FUZZ_CHECK(again && sameAccount(*again, account));
    }
}

// The fields of the input's first line taken as an account, however the parser would judge
// that line.
void checkAccountLine(QByteArrayView text)
{
    const qsizetype end = text.indexOf('\n');
    const QList<QByteArray> fields = (end < 0 ? text : text.first(end)).toByteArray().split(':');
    if (fields.size() != 4)
        return;
    const server::Account account{fields[0], fields[1], fields[2], fields[3].split(',')};
    if (!server::checkAccount(account))
        return;
    const std::optional<server::Accounts> parsed = parseUsers(server::accountLine(account));
    FUZZ_CHECK(parsed && parsed->size() == 1);
    const server::Account *again = parsed->find(account.user);
    FUZZ_CHECK(again && sameAccount(*again, account));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArrayView text(data, qsizetype(size));
    if (const std::optional<server::Accounts> accounts = parseUsers(text))
        checkWrittenBack(*accounts, text);
    checkAccountLine(text);
    return 0;
}
