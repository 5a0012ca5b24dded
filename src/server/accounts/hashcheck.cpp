#include "server/accounts/hashcheck.h"

#include <QRandomGenerator>

#include <cerrno>
#include <crypt.h>
#include <cstring>
#include <memory>

namespace server {

namespace {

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

QByteArrayView hashCost(QByteArrayView hash)
{
    qsizetype end = 0;
    for (int field = 0; field < 3 && end >= 0; ++field)
        end = hash.indexOf('$', end + (field > 0 ? 1 : 0));
    return end < 0 ? QByteArrayView() : hash.first(end + 1);
}

QByteArray decoyHashLike(QByteArrayView model)
{
    // The setting of the model, salt and all: the salt is no secret, and the phrase is
    // random, so the decoy matches nothing anybody could type.
    quint32 random[4];
    QRandomGenerator::system()->fillRange(random);
    const QByteArray phrase = QByteArray(reinterpret_cast<const char *>(random), sizeof random).toHex();
    if (!model.isEmpty() && !model.contains('\0')) {
        const QByteArray setting = model.toByteArray();
        ScrubbedCryptData work;
        if (const char *hash = crypt_rn(phrase.constData(), setting.constData(), work.data.get(),
                                        sizeof(crypt_data)))
            return hash;
    }
    const Result<QByteArray> decoy = hashPassword(phrase);
    return decoy ? *decoy : QByteArray();
}

CheckOutcome HashCheck::check(const QByteArray &, QByteArrayView password, const QHostAddress &) const
{
    return CheckOutcome::of(passwordMatches(password, m_hash));
}

} // namespace server
