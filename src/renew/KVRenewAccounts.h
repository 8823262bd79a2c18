// What one renewal takes from and gives back to the working folder, and the ACME account the
// marks of one CA share.
//
// Working folder: several requests may share one (the page's default folder serves every
// request made from it). A renewal stages only its own request's files: the account key, the
// settings, its certificate, key and full chain files, the chain "LE.crt" and the server files
// cert.pem, root.pem and key.pem.
//
// Accounts: the marks of one CA directory and contact address share one account (Let's
// Encrypt limits new accounts per address): its key is kept in
//   <machine data>/renewal/accounts/<hash of address and contact>/LE_Account_Cert_4096.pem
// (folders 0700, key 0600). It is the key of the first mark of the group that has one (a mark
// made before keeps its folder; its account becomes the shared one), or a new key; every
// renewal of the group signs with it.
#pragma once

#include <string>
#include <vector>

#include "KVLERenewalConf.h"

namespace kv {

inline constexpr const char* kAccountKeyFileName = "LE_Account_Cert_4096.pem";

// True for a file of `AConf`'s request in its working folder.
bool IsRequestFile(const TKVRenewalConf& AConf, const std::string& AFileName);

// <root>/renewal/accounts/<16 hex digits of SHA-256 of the address, a line feed, the contact>
std::string SharedAccountFolder(const std::string& AMachineDataDir, const std::string& AAcmeURL,
                                const std::string& AEmail);

// Gives every group of `AMarks` (same address and contact) its shared account key when it has
// none yet. A group's problem is returned as a line (its renewals then use their own keys).
std::vector<std::string> PrepareSharedAccounts(const std::string& AMachineDataDir,
                                               const std::vector<TKVRenewalConf>& AMarks);

// Puts the shared account key of the mark's CA (`AAcmeURL`: the one the renewal asks) into the
// staging folder; false when the group has none.
bool UseSharedAccount(const std::string& AMachineDataDir, const std::string& AAcmeURL,
                      const std::string& AEmail, const std::string& AStagingDir);

}  // namespace kv
