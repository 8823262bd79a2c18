/*
 * Sorts the names of an order into host names and IP addresses and builds from them the order's
 * JSON payload and a signed certificate request. Both take the address test and the canonical
 * spelling from the same two functions, so an address reads the same in the order and in the
 * request. The problem functions work on the CA's refusal and tell whether the "replaces" field
 * was its cause.
 */
#include "KVLEIdentifiers.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <memory>

#include "KVLEClasses.h"
#include "KVLEJson.h"
#include "KVLERenewalConf.h"

namespace kv {

namespace {

constexpr const char* kProblemPrefix = "urn:ietf:params:acme:error:";

[[noreturn]] void Fail(const std::string& AText) {
  // Empties OpenSSL's per-thread error queue, so that later calls on this thread do not find the
  // errors of this failure.
  ERR_clear_error();
  throw EKVLEException("TKVLetsEncrypt.GenerateCSR: " + AText);
}

std::string JsonText(const nlohmann::ordered_json& ADoc) {
  // Indent -1 gives compact text on one line. With the replace handler, invalid UTF-8 becomes a
  // replacement character, where the default handler would throw.
  return ADoc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

bool IsIPAddress(const std::string& AName) {
  unsigned char buf[16];
  // A colon sends the text to the IPv6 parser, even when it ends in a dotted IPv4 part. A name
  // with neither sign, such as "localhost", is tried as IPv6 too and fails.
  if (AName.find('.') != std::string::npos && AName.find(':') == std::string::npos)
    return ::inet_pton(AF_INET, AName.c_str(), buf) == 1;
  return ::inet_pton(AF_INET6, AName.c_str(), buf) == 1;
}

std::string CanonicalIPAddress(const std::string& AName) {
  unsigned char buf[16];
  char text[INET6_ADDRSTRLEN];
  // Parsing to bytes and printing again removes differences in spelling: "0:0:0:0:0:0:0:1" becomes
  // "::1".
  if (AName.find(':') == std::string::npos) {
    if (::inet_pton(AF_INET, AName.c_str(), buf) == 1 &&
        ::inet_ntop(AF_INET, buf, text, sizeof text) != nullptr)
      return text;
  } else if (::inet_pton(AF_INET6, AName.c_str(), buf) == 1 &&
             ::inet_ntop(AF_INET6, buf, text, sizeof text) != nullptr) {
    return text;
  }
  return AName;
}

const char* IdentifierType(const std::string& AName) {
  return IsIPAddress(AName) ? "ip" : "dns";
}

bool HasIPAddress(const std::vector<std::string>& ANames) {
  for (const std::string& name : ANames)
    if (IsIPAddress(name)) return true;
  return false;
}

std::string NewOrderPayloadText(const std::vector<std::string>& ANames,
                                const std::string& AReplaces, const std::string& AProfile) {
  nlohmann::ordered_json identifiers = nlohmann::ordered_json::array();
  for (const std::string& name : ANames) {
    const bool ip = IsIPAddress(name);
    identifiers.push_back(
        {{"type", ip ? "ip" : "dns"}, {"value", ip ? CanonicalIPAddress(name) : name}});
  }
  nlohmann::ordered_json payload = {{"identifiers", identifiers}};
  if (!AReplaces.empty()) payload["replaces"] = AReplaces;
  if (!AProfile.empty()) payload["profile"] = AProfile;
  return JsonText(payload);
}

std::string ProblemType(const std::string& ABody) {
  const std::string type = TKVJsonDoc::Parse(ABody).StrOrEmpty("type");
  if (type.rfind(kProblemPrefix, 0) == 0) return type.substr(std::string(kProblemPrefix).size());
  return type;
}

std::string ProblemDetail(const std::string& ABody) {
  return TKVJsonDoc::Parse(ABody).StrOrEmpty("detail");
}

bool IsReplacesRefusal(int32_t ACode, const std::string& ABody) {
  if (ACode < 400 || ACode >= 500) return false;
  const std::string type = ProblemType(ABody);
  if (type == "alreadyReplaced") return true;
  if (type != "malformed") return false;
  // The type "malformed" covers many mistakes, so the detail must mention the field before it is
  // blamed.
  const std::string detail = ProblemDetail(ABody);
  return detail.find("replaces") != std::string::npos ||
         detail.find("Replaces") != std::string::npos;
}

std::string IPCertificateRequestPEM(EVP_PKEY* AKey, const std::vector<std::string>& ANames,
                                    const std::string& AEmail) {
  if (AKey == nullptr || ANames.empty()) Fail("No key or no name for the certificate request");
  std::string san, commonName;
  for (const std::string& name : ANames) {
    // Checked before it goes into the extension's text: nothing else can come in with it.
    if (IsIPAddress(name)) {
      san += (san.empty() ? "IP:" : ",IP:") + CanonicalIPAddress(name);
    } else if (IsHostName(name)) {
      san += (san.empty() ? "DNS:" : ",DNS:") + name;
      if (commonName.empty()) commonName = name;
    } else {
      Fail("\"" + name + "\" is neither a host name nor an IP address");
    }
  }
  std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(X509_REQ_new(), X509_REQ_free);
  if (!req || X509_REQ_set_version(req.get(), 0) != 1 || X509_REQ_set_pubkey(req.get(), AKey) != 1)
    Fail("Unable to create the certificate request");
  // The name belongs to the request, so it is filled in place and not freed.
  X509_NAME* subject = X509_REQ_get_subject_name(req.get());
  const auto add = [&](const char* field, const std::string& value) {
    if (!value.empty() &&
        X509_NAME_add_entry_by_txt(subject, field, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1,
                                   0) != 1)
      Fail(std::string("Unable to add the subject field ") + field);
  };
  add("O", "Velmora Software Limited");
  add("OU", "R&D");
  // An IP address is no common name: a request for addresses alone has none.
  add("CN", commonName);
  add("emailAddress", AEmail);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str());
  if (ext == nullptr) Fail("Unable to build the subjectAltName extension");
  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  const bool added = exts != nullptr && sk_X509_EXTENSION_push(exts, ext) > 0;
  // A successful push hands ext to the stack, and pop_free then releases both. After a failed push
  // ext has no owner and is freed here. The request keeps its own encoded copy of the extensions.
  if (!added) X509_EXTENSION_free(ext);
  const bool ok = added && X509_REQ_add_extensions(req.get(), exts) == 1;
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  if (!ok) Fail("Unable to build the subjectAltName extension");
  // Signed last, since the signature covers the subject, key and extensions. The call returns the
  // signature's length, so success is any positive number, not just 1.
  if (X509_REQ_sign(req.get(), AKey, EVP_sha256()) <= 0) Fail("Error signing certificate");
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || PEM_write_bio_X509_REQ(bio.get(), req.get()) != 1)
    Fail("Unable to write certificate request");
  char* data = nullptr;
  // data points into the BIO's own memory without a closing zero, so it is copied by length before
  // the BIO is freed.
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

}  // namespace kv
