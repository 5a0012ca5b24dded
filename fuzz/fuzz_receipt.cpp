// What a client reads of a signed receipt a server sends, and of the allowed-signers file a
// course publishes. A receipt's text that reads, written again, reads as the same facts; a
// signature that reads checks out or not without harm, and a changed text never checks out
// with a signature that did; an allowed-signers file reads or fails without harm.
//
// Input: the receipt's text, then the signature, then the allowed signers, each a random-
// length piece (FuzzedDataProvider).
#include "fuzzsupport.h"
#include "tls/sshsig.h"
#include "wire/signedreceipt.h"

#include <fuzzer/FuzzedDataProvider.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider input(data, size);
    const std::string text = input.ConsumeRandomLengthString(4096);
    const std::string armored = input.ConsumeRandomLengthString(4096);
    const std::string signers = input.ConsumeRemainingBytesAsString();
    const QByteArray receipt(text.data(), qsizetype(text.size()));

    if (const std::optional<wire::ReceiptFacts> facts = wire::parseReceiptText(receipt, nullptr)) {
        const std::optional<wire::ReceiptFacts> again = wire::parseReceiptText(wire::receiptText(*facts), nullptr);
        FUZZ_CHECK(again && *again == *facts);
        FUZZ_CHECK(!wire::receiptFileStem(*facts).contains(u'/'));
    }
    if (const std::optional<sshsig::Signature> signature =
            sshsig::parseSignature(QByteArray(armored.data(), qsizetype(armored.size())), nullptr)) {
        if (sshsig::verify(*signature, receipt))
            FUZZ_CHECK(!sshsig::verify(*signature, receipt + 'x'));
    }
    sshsig::parseAllowedSigners(QByteArray(signers.data(), qsizetype(signers.size())), nullptr);
    return 0;
}
