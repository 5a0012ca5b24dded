// Passwords checked through PAM, for the accounts of the users file whose hash field is
// "@pam": the university's own accounts (sssd, LDAP, Kerberos), as the administrator's PAM
// service file (/etc/pam.d/<service>) stacks them.
//
// Each check has a PAM handle of its own, from pam_start to pam_end on the worker that runs
// it, and asks for authentication (pam_authenticate) and then for the account's standing
// (pam_acct_mgmt), both PAM_SILENT. An expired or locked account is refused, and so is one
// whose password must be changed first (PAM_NEW_AUTHTOK_REQD): the client has no way to
// change it. What says that the stack could not decide (PAM_AUTHINFO_UNAVAIL: the
// directory cannot be reached; PAM_SYSTEM_ERR, PAM_SERVICE_ERR, PAM_BUF_ERR, or a pam_start
// that fails) is a check that could not be made, with PAM's own words for the log.
#pragma once

#include "server/accounts/passwordcheck.h"

struct pam_message;
struct pam_response;

namespace server {

inline constexpr char DefaultPamService[] = "parvel";

class PamCheck final : public PasswordCheck
{
public:
    explicit PamCheck(const QByteArray &service) : m_service(service) { }
    CheckOutcome check(const QByteArray &user, QByteArrayView password, const QHostAddress &from) const override;
    bool mayWaitOnOthers() const override { return true; }

private:
    const QByteArray m_service;
};

// How every check answers PAM's modules, here for its tests: `data` points at the password,
// a QByteArrayView.
int pamConversation(int count, const pam_message **messages, pam_response **responses, void *data);

} // namespace server
