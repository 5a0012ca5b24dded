#include "server/common/namecheck.h"

#include <QList>
#include <QString>
#include <QStringDecoder>

namespace server {

namespace {

constexpr qsizetype MaxNameBytes = 255; // what a Linux file system takes for one name

} // namespace

Result<> checkName(QByteArrayView name)
{
    if (name.isEmpty())
        return Failure{QStringLiteral("the name is empty")};
    if (name.size() > MaxNameBytes)
        return Failure{QStringLiteral("the name is longer than 255 bytes")};
    if (name.front() == '.')
        return Failure{QStringLiteral("the name begins with '.'")};
    for (char c : name) {
        if (isControl(c))
            return Failure{QStringLiteral("the name holds a control character")};
        if (c == '/' || c == '\\' || c == ':')
            return Failure{QStringLiteral("the name holds '/', '\\' or ':'")};
        if (c == ',' || c == '"')
            return Failure{QStringLiteral("the name holds a comma or a double quote")};
    }
    QStringDecoder utf8(QStringDecoder::Utf8, QStringConverter::Flag::Stateless);
    const QString decoded = utf8.decode(name);
    if (utf8.hasError())
        return Failure{QStringLiteral("the name is not valid UTF-8")};
    // Names that do not look like what they are: blanks that cannot be seen, characters a
    // terminal or a listing acts on, text turned around ("cod\u202Efdp.exe" shows as
    // "codpdf.exe"), code points that are no characters at all.
    if (decoded.trimmed().isEmpty())
        return Failure{QStringLiteral("the name is only blanks")};
    if (decoded.front().isSpace() || decoded.back().isSpace())
        return Failure{QStringLiteral("the name begins or ends with a blank")};
    for (const char32_t c : decoded.toUcs4()) {
        if (c >= 0x80 && c <= 0x9f)
            return Failure{QStringLiteral("the name holds a control character")};
        if ((c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069))
            return Failure{QStringLiteral("the name holds a character that changes the writing direction")};
        if (QChar::isNonCharacter(c))
            return Failure{QStringLiteral("the name holds a code point that is no character")};
    }
    return {};
}

} // namespace server
