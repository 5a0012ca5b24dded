// What the staff page reads of a class's journal of verdicts, which every server of a root
// writes to, and the text it makes of anything for a page. A line that reads, written again,
// reads as the same entry and is one line; the text made for a page holds no markup
// character and no invisible format or control character, whatever it was made of.
//
// Input: one journal line (without its line end), also taken as text for a page.
#include "fuzzsupport.h"
#include "server/storage/verdictjournal.h"
#include "server/web/staffpages.h"

#include <QString>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray line(reinterpret_cast<const char *>(data), qsizetype(size));
    if (const std::optional<server::JournalEntry> entry = server::parseJournalLine(line)) {
        const QByteArray written = server::journalLine(*entry);
        FUZZ_CHECK(written.endsWith('\n') && written.count('\n') == 1);
        FUZZ_CHECK(server::parseJournalLine(written.chopped(1)) == entry);
    }
    const QByteArray shown = server::web::html(line);
    for (const char markup : {'<', '>', '"', '\''})
        FUZZ_CHECK(!shown.contains(markup));
    for (const char32_t c : QString::fromUtf8(shown).toUcs4()) {
        const QChar::Category category = QChar::category(c);
        FUZZ_CHECK(category != QChar::Other_Control && category != QChar::Other_Format);
    }
    return 0;
}
