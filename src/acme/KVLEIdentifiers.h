// The identifiers of an order: host names (type "dns") and IP addresses (type "ip", RFC 8738),
// the new-order payload that names them, and the certificate request for names that include
// an IP address.
#pragma once

#include <string>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;

namespace kv {

// True for an IPv4 address in dotted decimal or an IPv6 address in its text form (no
// brackets, no zone).
bool IsIPAddress(const std::string& AName);
// The address in the form RFC 8738 orders carry it (IPv6 compressed and lower case, RFC 5952);
// the text as given when it is no address.
std::string CanonicalIPAddress(const std::string& AName);
// "ip" for an IP address, else "dns".
const char* IdentifierType(const std::string& AName);
bool HasIPAddress(const std::vector<std::string>& ANames);

// The new-order payload's JSON text: {"identifiers": [...], "replaces": ..., "profile": ...},
// the last two only when given.
std::string NewOrderPayloadText(const std::vector<std::string>& ANames,
                                const std::string& AReplaces, const std::string& AProfile);

// The type of an RFC 8555 problem document without "urn:ietf:params:acme:error:" (the whole
// type when it has another prefix, empty for a body that is no problem document), and its
// detail.
std::string ProblemType(const std::string& ABody);
std::string ProblemDetail(const std::string& ABody);

// True when a refused new-order answer refuses its "replaces": the certificate was replaced
// already (alreadyReplaced), or the CA does not take the field (a malformed request whose
// detail names it).
bool IsReplacesRefusal(int32_t ACode, const std::string& ABody);

// A PEM certificate request signed by `AKey` for `ANames` (host names and IP addresses, the
// first host name as common name when there is one) with the subject's organisation fields the
// client always sends. Raises EKVLEException for a name that is neither.
std::string IPCertificateRequestPEM(EVP_PKEY* AKey, const std::vector<std::string>& ANames,
                                    const std::string& AEmail);

}  // namespace kv
