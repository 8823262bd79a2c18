// kvcm trust / untrust: a certificate as a trust anchor of the machine, as the window's
// "Trust as root" action and the Root store's Delete.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <ostream>

#include "KV.Common.RTL.h"
#include "KVCertStore.h"
#include "KVCli.h"
#include "KVCliStores.h"
#include "KVCliTerminal.h"
#include "KVCryptoOwners.h"
#include "KVTrustStore.h"

namespace kv::cli {

namespace {

// The Win32 ERROR_ACCESS_DENIED code. RunUntrust words its own refusal with it and also compares
// it with what DeleteCertificate returns.
constexpr uint32_t kAccessDenied = 5;

// The first certificate of a PEM or DER file. Raises EFailed naming the file.
TCertificatePtr ReadCertificateFile(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw EFailed("Cannot open file \"" + file + "\". " + SystemErrorText(2));
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  TCertificatePtr cert;
  // The PEM marker anywhere in the file selects the PEM branch, and PEM_read_bio_X509 skips text
  // ahead of the first certificate block. Without the marker the whole file has to parse as one
  // DER certificate.
  if (bytes.find("-----BEGIN CERTIFICATE-----") != std::string::npos) {
    const crypto::UniqueBIO bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    const crypto::UniqueX509 x(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)
                                   : nullptr);
    if (x) {
      unsigned char* der = nullptr;
      // Given a null pointer, i2d_X509 allocates the buffer itself, so `owned` has to release it.
      // The length is negative on failure, hence the test before the cast to size_t.
      const int len = i2d_X509(x.get(), &der);
      const crypto::UniqueOpenSSLBytes owned(der);
      if (len > 0) cert = TMachineCertificate::Parse(der, static_cast<size_t>(len));
    }
  } else {
    cert = TMachineCertificate::Parse(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  // A failed read leaves entries in OpenSSL's per-thread error queue. They are dropped before the
  // throw as well, so that a later OpenSSL call is not blamed for them.
  ERR_clear_error();
  if (!cert) throw EFailed("The file \"" + file + "\" holds no certificate (PEM or DER)");
  return cert;
}

// FILE, or THUMBPRINT of a certificate in --store or else in the first store that holds it.
TCertificatePtr CertificateOf(TContext& ctx, const std::string& what) {
  // An existing path wins: a file whose name looks like a thumbprint is read as a file, and
  // --store is then not consulted. A mistyped file name falls through to CheckedThumbprint and
  // ends as a usage error.
  struct stat st {};
  if (::stat(what.c_str(), &st) == 0) return ReadCertificateFile(what);
  const std::string thumbprint = CheckedThumbprint(what);
  if (ctx.Args.Has("--store"))
    return FindInStore(CheckedStoreName(ctx.Args.Value("--store")), thumbprint);
  std::vector<std::string> names;
  EnumSystemStores(&names);
  const TBytes hash = HexToBytes(thumbprint);
  // Stores are tried in the order EnumSystemStores lists them and the first hit is returned. A
  // store that raises is skipped, so it cannot hide a certificate held by a later one; the
  // not-found error comes only after the last.
  for (const std::string& name : names) {
    try {
      if (TCertificatePtr c = OpenSystemStore(name, true)->FindBySha1(hash.data(), hash.size()))
        return c;
    } catch (const std::exception&) {
    }
  }
  throw EFailed("No store holds a certificate " + thumbprint + ": " + SystemErrorText(0x80092004));
}

// The quotes belong to the subject only; the fallback text `none` is returned bare so that it
// reads as part of the sentence.
std::string Named(const TMachineCertificate& cert, const char* none) {
  const std::string subject = cert.SimpleDisplayName(false);
  return subject.empty() ? std::string(none) : "\"" + subject + "\"";
}

int RunTrust(TContext& ctx) {
  const TCertificatePtr cert = CertificateOf(ctx, ctx.Args.Positional(0));
  const std::string name = Named(*cert, "The selected certificate");
  const std::string root = GetMachineDataRoot();
  // This check comes before the question, so repeating the command succeeds without asking, adding
  // or syncing anything.
  if (trust::IsTrusted(root, cert->Thumbprint())) {
    ctx.Out << name << " is a trusted root of this machine already.\n";
    return kExitOk;
  }
  const std::string warning = trust::AnchorWarning(*cert);
  // Nothing has been changed up to this point. The call's result is not used, so a refusal can
  // stop the Add below only by leaving as an exception. A non-empty AnchorWarning replaces the
  // general text rather than adding to it.
  Confirm(ctx, "Trust " + name + " as a root on this machine?\r\n" +
                   (warning.empty() ? "Every program of the machine (openssl, curl, Python, web "
                                      "browsers that use the system's trust) will then trust "
                                      "every certificate it issues."
                                    : warning));
  OpenSystemStore("Root", false)->Add(*cert, TAddDisposition::ReplaceExisting);
  // Chains that end in it may now be longer: the served files follow.
  const TDeployReport report = SyncLiveFiles();
  const TTrustStoreSettings settings = TrustStoreSettingsFor(root);
  ctx.Out << name << " is now trusted as a root on this machine.\n"
          << "Written to " << settings.LocalAnchorsDir << "/kvcertificatemanager-"
          << cert->Thumbprint() << ".crt, and the system bundle was rebuilt.\n";
  for (const std::string& line : report.Done) ctx.Out << line << "\n";
  // Flushing first puts the success lines ahead of the problems that ReportProblems writes to the
  // error stream.
  ctx.Out.flush();
  // Sync problems give exit status 1 although the certificate has been added; the Add is not
  // rolled back.
  return ReportProblems(ctx, report) ? kExitFailed : kExitOk;
}

// Both refusals come before the question: first a thumbprint that is no trusted root at all, then
// a root that is trusted but is not a local anchor. Unlike RunTrust, this takes no file name.
int RunUntrust(TContext& ctx) {
  const std::string thumbprint = CheckedThumbprint(ctx.Args.Positional(0));
  const std::string root = GetMachineDataRoot();
  const TCertificatePtr cert = trust::Find(root, thumbprint);
  if (!cert)
    throw EFailed("The certificate " + thumbprint +
                  " is no trusted root of this machine: " + SystemErrorText(0x80092004));
  if (!trust::IsLocalAnchor(root, thumbprint))
    throw EFailed("Certificate could not be deleted: " + SystemErrorText(kAccessDenied) + "\n" +
                  kDistributionAnchorText);
  const std::string name = Named(*cert, "selected certificate");
  Confirm(ctx, "Are you sure you want to delete " + name + " certificate?\r\n" + kCannotBeUndone);
  // Failure arrives here as a return code, with 0 for success, and is turned into EFailed so that
  // Main exits with 1. Access denied is still handled although IsLocalAnchor was checked above.
  const uint32_t rc = DeleteCertificate("Root", HashCertId(thumbprint));
  if (rc != 0) {
    std::string text = "Certificate could not be deleted: " + SystemErrorText(rc);
    if (rc == kAccessDenied) text += "\n" + std::string(kDistributionAnchorText);
    throw EFailed(text);
  }
  // Written before SyncLiveFiles, so if the sync raises, the user has still been told that the
  // anchor is gone.
  ctx.Out << name
          << " is no longer trusted as a root on this machine; the system bundle was "
             "rebuilt.\n";
  const TDeployReport report = SyncLiveFiles();
  for (const std::string& line : report.Done) ctx.Out << line << "\n";
  ctx.Out.flush();
  return ReportProblems(ctx, report) ? kExitFailed : kExitOk;
}

// The constant exists for its initialiser, which registers the command before Main runs. MinArgs
// and MaxArgs of 1 guarantee that Positional(0) is present in RunTrust.
const bool kTrust = RegisterCommand(
    {.Name = "trust",
     .Args = "FILE|THUMBPRINT",
     .Summary = "trust a certificate as a root of this machine (update-ca-certificates)",
     .Description =
         "Adds the certificate (a PEM or DER FILE, or the THUMBPRINT of a certificate in a store)\n"
         "to the machine's trust anchors: written to /usr/local/share/ca-certificates/ and the\n"
         "system bundle rebuilt, so every program of the machine trusts what it issues. The\n"
         "window's question comes first (it says what trusting a certificate that is not a\n"
         "self-signed CA will not do); --yes answers it.",
     .Options = {{"--store", "NAME", "the store that holds THUMBPRINT (default: any)"},
                 {"--yes", "", "trust without asking"}},
     .MinArgs = 1,
     .MaxArgs = 1,
     .Run = RunTrust});

// There is no --store here because RunUntrust deletes from "Root" only. As with trust, --yes is
// not read in this file; Confirm receives the whole context.
const bool kUntrust = RegisterCommand(
    {.Name = "untrust",
     .Args = "THUMBPRINT",
     .Summary = "stop trusting a root that was trusted here",
     .Description =
         "Removes a local trust anchor (one trusted with kvcm trust or the window) and rebuilds\n"
         "the system bundle. The anchors of the package \"ca-certificates\" are not removed here.",
     .Options = {{"--yes", "", "remove without asking"}},
     .MinArgs = 1,
     .MaxArgs = 1,
     .Run = RunUntrust});

}  // namespace

}  // namespace kv::cli
