#include "server/accounts/pamcheck.h"

#include <security/pam_appl.h>

#include <cstdlib>
#include <cstring>

namespace server {

namespace {

constexpr int Quietly = PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK;

// Wipes and frees the first `count` answers and the array that holds them.
void dropAnswers(pam_response *answers, int count)
{
    for (int i = 0; i < count; ++i) {
        if (char *answer = answers[i].resp) {
            explicit_bzero(answer, std::strlen(answer));
            std::free(answer);
        }
    }
    std::free(answers);
}

#ifdef PAM_FAIL_DELAY
// Modules ask for a delay after a failure (pam_unix two seconds, pam_faildelay what it is
// told), which libpam would sleep on the worker: a few wrong passwords would hold every
// worker of the pool and stall everyone's logins. The checker's own delays, which hold no
// thread, slow the guessing down instead.
void noFailDelay(int, unsigned, void *) { }
#endif

} // namespace

// Nobody sits at the other end to answer a module: a prompt for the password without echo
// gets the password, and any other prompt (a second factor, a new password, a question to
// be echoed) ends the check, refused. A message to show (PAM_TEXT_INFO, PAM_ERROR_MSG) is
// answered with nothing and dropped, since the client has nowhere to show it; refusing it
// would turn a module's notice, such as a password about to expire, into a failed login.
//
// The answers are PAM's to free once handed over; before that they are ours, and wiped.
int pamConversation(int count, const pam_message **messages, pam_response **responses, void *data)
{
    if (count <= 0 || count > PAM_MAX_NUM_MSG || !messages || !responses)
        return PAM_CONV_ERR;
    const QByteArrayView password = *static_cast<const QByteArrayView *>(data);
    auto *answers = static_cast<pam_response *>(std::calloc(size_t(count), sizeof(pam_response)));
    if (!answers)
        return PAM_BUF_ERR;
    for (int i = 0; i < count; ++i) {
        switch (messages[i]->msg_style) {
        case PAM_PROMPT_ECHO_OFF: {
            // PAM frees it with free(): malloc'd, NUL-terminated.
            auto *answer = static_cast<char *>(std::malloc(size_t(password.size()) + 1));
            if (!answer) {
                dropAnswers(answers, i);
                return PAM_BUF_ERR;
            }
            std::memcpy(answer, password.data(), size_t(password.size()));
            answer[password.size()] = '\0';
            answers[i].resp = answer;
            break;
        }
        case PAM_TEXT_INFO:
        case PAM_ERROR_MSG:
            break;
        default:
            dropAnswers(answers, i);
            return PAM_CONV_ERR;
        }
    }
    *responses = answers;
    return PAM_SUCCESS;
}

CheckOutcome PamCheck::check(const QByteArray &user, QByteArrayView password, const QHostAddress &from) const
{
    // PAM takes C strings: a NUL would cut the password short, and the rest would not count.
    if (password.contains('\0') || user.contains('\0'))
        return CheckOutcome::of(false);
    const pam_conv conversation{pamConversation, &password};
    pam_handle_t *handle = nullptr;
    // pam_start frees what it made when it fails.
    if (const int started = pam_start(m_service.constData(), user.constData(), &conversation, &handle);
        started != PAM_SUCCESS)
        return {CheckOutcome::Kind::CouldNotCheck, QStringLiteral("pam_start: ") + QString::fromLocal8Bit(pam_strerror(nullptr, started))};
    int status = PAM_SUCCESS;
#ifdef PAM_FAIL_DELAY
    status = pam_set_item(handle, PAM_FAIL_DELAY, reinterpret_cast<const void *>(&noFailDelay));
#endif
    // For the modules that decide by, or log, where a login comes from (pam_access, sssd);
    // an IPv4 client of a listener on "::" in the IPv4 form that their rules are written in.
    bool isIPv4 = false;
    const quint32 ipv4 = from.toIPv4Address(&isIPv4);
    const QByteArray remoteHost = (isIPv4 ? QHostAddress(ipv4) : from).toString().toLatin1();
    if (status == PAM_SUCCESS && !remoteHost.isEmpty())
        status = pam_set_item(handle, PAM_RHOST, remoteHost.constData());
    if (status == PAM_SUCCESS)
        status = pam_authenticate(handle, Quietly);
    if (status == PAM_SUCCESS)
        status = pam_acct_mgmt(handle, Quietly);
    CheckOutcome outcome = CheckOutcome::of(status == PAM_SUCCESS);
    switch (status) {
    case PAM_AUTHINFO_UNAVAIL:
    case PAM_SYSTEM_ERR:
    case PAM_SERVICE_ERR:
    case PAM_BUF_ERR:
        outcome = {CheckOutcome::Kind::CouldNotCheck, QString::fromLocal8Bit(pam_strerror(handle, status))};
        break;
    default:
        break;
    }
    pam_end(handle, status);
    return outcome;
}

} // namespace server
