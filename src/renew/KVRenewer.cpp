#include "KVRenewer.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <ostream>
#include <system_error>

#include "KV.Common.Hash.h"
#include "KV.Common.SysTools.h"
#include "KV.HTTP.Client.h"
#include "KVCertificateUse.h"
#include "KVCryptoOwners.h"
#include "KVDeploy.h"
#include "KVDnsSettings.h"
#include "KVLEClasses.h"
#include "KVMachineStore.h"
#include "KVRenewAccounts.h"
#include "KVRenewJournal.h"
#include "KVRenewPool.h"
#include "KVRenewSchedule.h"
#include "KVRenewalNotes.h"
#include "KVWebServer.h"

namespace kv {

namespace {

namespace fs = std::filesystem;

std::atomic<bool> gStop{false};

constexpr const char* kStoreName = "MY";

// The first certificate of a PEM file; null when the file is missing or holds none.
TCertificatePtr ReadPemCertificate(const std::string& AFileName) {
  const crypto::UniqueBIO bio(BIO_new_file(AFileName.c_str(), "rb"));
  if (!bio) {
    ERR_clear_error();
    return nullptr;
  }
  const crypto::UniqueX509 x(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  if (!x) return nullptr;
  unsigned char* der = nullptr;
  const int len = i2d_X509(x.get(), &der);
  const crypto::UniqueOpenSSLBytes owned(der);
  if (len <= 0) return nullptr;
  return TMachineCertificate::Parse(der, static_cast<size_t>(len));
}

// True when the PEM key file holds the private key of the certificate.
bool KeyBelongsTo(const TMachineCertificate& ACert, const std::string& AKeyFile) {
  const crypto::UniqueBIO bio(BIO_new_file(AKeyFile.c_str(), "rb"));
  if (!bio) {
    ERR_clear_error();
    return false;
  }
  const crypto::UniqueEVPKey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  const bool match = key && X509_check_private_key(ACert.Handle(), key.get()) == 1;
  ERR_clear_error();
  return match;
}

bool Times(const TMachineCertificate& ACert, std::time_t& ANotBefore, std::time_t& ANotAfter) {
  std::tm from{}, to{};
  if (!ACert.NotBefore(from) || !ACert.NotAfter(to)) return false;
  ANotBefore = ::timegm(&from);
  ANotAfter = ::timegm(&to);
  return true;
}

// The request's result files are named after its first name as given, "." -> "_".
std::string FilePart(const std::string& ADomain) {
  std::string first;
  for (char c : ADomain) {
    if (c == ' ' || c == ',' || c == '\t') {
      if (!first.empty()) break;
      continue;
    }
    first += c == '.' ? '_' : c;
  }
  return first;
}

TObtainedFiles ResultFiles(const std::string& AFolder, const std::string& ADomain) {
  return ObtainedFilesOf(AFolder, FilePart(ADomain));
}

// One request through the page's driver, without a prompt, on its worker; waits for its end.
// Raises what ended it; the result files of the issued certificate.
TKVLEOutcome RunRequest(const TKVRenewalConf& AConf, const std::string& AWorkingDir, int APauseMs,
                        const std::string& AAcmeURL, const std::string& AReplaces) {
  TKVLERequest request;
  request.AcmeURL = AAcmeURL;
  request.Replaces = AReplaces;
  request.Profile = AConf.Profile;
  request.PreferredChain = AConf.PreferredChain;
  request.AcctEmail = AConf.Email;
  request.Domain = AConf.Domain;
  request.IncludeWWW = AConf.IncludeWWW;
  request.WorkingDir = AWorkingDir;
  request.ChallengeDir = AConf.ChallengeDir;
  // dns-01: the key file is read (and checked) here, at each renewal.
  std::shared_ptr<TKVDns01Solver> solver;
  if (!AConf.Dns.Provider.empty()) solver = MakeDnsSolver(DnsSettingsOf(AConf.Dns));
  request.ChallengeSolver = solver;
  request.IndyServer = AConf.IndyServer;
  if (!KeyTypeFromName(AConf.KeyType, request.KeyType))
    throw Exception("the key type \"" + AConf.KeyType + "\" is not known");
  request.OnCheckAborted = [] { return gStop.load(); };
  request.SleepTime = APauseMs;

  // The request runs on the calling thread (one of the side-by-side renewals), set up as the
  // page's worker sets one up.
  // A TXT record that could not be removed is said, with the outcome or the failure.
  const auto leftRecords = [&solver] {
    std::string text;
    if (solver)
      for (const std::string& p : solver->CleanUpProblems()) text += (text.empty() ? "" : "; ") + p;
    return text;
  };
  TKVLEOutcome outcome;
  try {
    outcome = RunLERequest(request);
  } catch (const std::exception& e) {
    if (!leftRecords().empty()) throw Exception(std::string(e.what()) + "; " + leftRecords());
    throw;
  }
  if (!leftRecords().empty()) outcome.Notes.push_back(leftRecords());
  if (!outcome.Issued) throw Exception("stopped before the certificate was obtained");
  return outcome;
}

TKVRenewalEndpoint MarkEndpoint(const TDeployEndpoint& AEndpoint) {
  return {AEndpoint.IsHostName() ? "sni" : "ip", AEndpoint.Text()};
}

std::string Join(const std::vector<std::string>& AItems, const std::string& ASep) {
  std::string text;
  for (const std::string& item : AItems) text += (text.empty() ? "" : ASep) + item;
  return text;
}

std::string OneLine(std::string AText) {
  for (char& c : AText)
    if (c == '\r' || c == '\n' || c == '\t') c = ' ';
  std::string out;
  for (char c : AText)
    if (!(c == ' ' && !out.empty() && out.back() == ' ')) out += c;
  return out;
}

// An exclusive lock that one renewal run holds; false when another run holds it.
class TRunLock {
 public:
  explicit TRunLock(const std::string& AFileName) {
    FFd = ::open(AFileName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    FHeld = FFd >= 0 && ::flock(FFd, LOCK_EX | LOCK_NB) == 0;
  }
  ~TRunLock() {
    if (FFd >= 0) ::close(FFd);
  }
  TRunLock(const TRunLock&) = delete;
  TRunLock& operator=(const TRunLock&) = delete;
  bool Held() const { return FHeld; }

 private:
  int FFd = -1;
  bool FHeld = false;
};

}  // namespace

// ---- due dates ------------------------------------------------------------------------------

std::time_t RenewalTime(std::time_t ANotBefore, std::time_t ANotAfter) {
  const std::time_t lifetime = ANotAfter > ANotBefore ? ANotAfter - ANotBefore : 0;
  return ANotAfter - lifetime / 3;
}

bool IsDue(std::time_t ANotBefore, std::time_t ANotAfter, std::time_t ANow) {
  return ANow >= RenewalTime(ANotBefore, ANotAfter);
}

std::string FormatUtc(std::time_t ATime) {
  std::tm tm{};
  ::gmtime_r(&ATime, &tm);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return text;
}

// ---- the renewer ----------------------------------------------------------------------------

struct TKVRenewer::TLive {
  TCertificatePtr Cert;  // null when the request has none yet
  bool InStore = false;  // found in "MY" by the mark's thumbprint
  std::time_t NotBefore = 0, NotAfter = 0;
};

thread_local TKVRenewer::TDeployed TKVRenewer::FLast;

TKVRenewer::TKVRenewer(TRenewOptions AOptions, std::ostream& AOut)
    : FOptions(std::move(AOptions)), FOut(AOut) {}

void TKVRenewer::RequestStop() noexcept {
  gStop.store(true);
}

std::time_t TKVRenewer::Now() const {
  return FOptions.Now != 0 ? FOptions.Now : std::time(nullptr);
}

void TKVRenewer::Emit(int APriority, const std::string& ALine) {
  if (FOptions.JournalPriorities) FOut << '<' << APriority << '>';
  FOut << ALine << "\n";
  FOut.flush();
}

bool TKVRenewer::Selected(const TKVRenewalConf& AConf) const {
  if (FOptions.Domains.empty()) return true;
  for (const std::string& d : FOptions.Domains) {
    TKVRenewalConf probe;
    probe.Domain = d;
    if (probe.PrimaryName() == AConf.PrimaryName()) return true;
  }
  return false;
}

TKVRenewer::TLive TKVRenewer::FindLive(const TKVRenewalConf& AConf) const {
  TLive live;
  if (!AConf.Thumbprint.empty()) {
    const TBytes hash = HexToBytes(AConf.Thumbprint);
    try {
      live.Cert = TMachineStore::Open(kStoreName, true, FOptions.DataDir)
                      ->FindBySha1(hash.data(), hash.size());
      live.InStore = live.Cert != nullptr;
    } catch (const std::exception&) {
      // No store yet: the working folder's certificate is the live one.
    }
  }
  if (!live.Cert)
    live.Cert = ReadPemCertificate(ResultFiles(AConf.WorkingDir, AConf.Domain).Certificate);
  if (live.Cert && !Times(*live.Cert, live.NotBefore, live.NotAfter)) live.Cert.reset();
  return live;
}

std::time_t TKVRenewer::PlannedTime(const TKVRenewalConf& AConf, const TLive& ALive) const {
  // The time the last run planned; the lifetime rule until a run asked the CA.
  std::time_t when =
      AConf.AriChosen != 0 && AConf.AriCertId == ARICertIdentifier(ALive.Cert->Handle())
          ? AConf.AriChosen
          : LifetimeRenewalTime(ALive.NotBefore, ALive.NotAfter);
  if (AConf.Failures > 0 && AConf.NextAttempt > when) when = AConf.NextAttempt;
  return when;
}

std::time_t TKVRenewer::NextAttemptOf(const TKVRenewalConf& AConf) const {
  TKVRenewalConf mark = AConf;
  try {
    mark = LoadRenewalConf(RenewalConfPath(FOptions.DataDir, AConf.Domain));
  } catch (const std::exception&) {
  }
  const TLive live = FindLive(mark);
  if (!live.Cert) return mark.Failures > 0 ? mark.NextAttempt : 0;
  return std::max(PlannedTime(mark, live), Now());
}

std::vector<TRenewalRow> TKVRenewer::Rows() const {
  SetMachineDataRoot(FOptions.DataDir);
  std::vector<TRenewalRow> rows;
  for (const std::string& file : RenewalConfFiles(FOptions.DataDir)) {
    TRenewalRow row;
    row.File = file;
    try {
      row.Conf = LoadRenewalConf(file);
    } catch (const std::exception& e) {
      row.Error = OneLine(e.what());
      rows.push_back(std::move(row));
      continue;
    }
    if (!Selected(row.Conf)) continue;
    const TLive live = FindLive(row.Conf);
    row.InstalledGone = !row.Conf.Thumbprint.empty() && !live.InStore;
    if (live.Cert) {
      row.Thumbprint = live.Cert->Thumbprint();
      row.NotAfter = live.NotAfter;
      row.NextRenewal = PlannedTime(row.Conf, live);
      row.Due = row.NextRenewal <= Now();
      // The endpoints bound to the live certificate now, else those the mark names.
      try {
        for (const TBindingInfo& b : ListBindings())
          if (b.Thumbprint == row.Thumbprint) row.Endpoints.push_back(b.Endpoint.Text());
      } catch (const std::exception&) {
      }
    }
    if (row.Endpoints.empty())
      for (const TKVRenewalEndpoint& e : row.Conf.Endpoints) row.Endpoints.push_back(e.Endpoint);
    rows.push_back(std::move(row));
  }
  return rows;
}

int TKVRenewer::List() {
  int rc = 0;
  const std::vector<TRenewalRow> rows = Rows();
  if (RenewalConfFiles(FOptions.DataDir).empty())
    FOut << "no request is marked for renewal in " << RenewalFolder(FOptions.DataDir) << "\n";
  for (const TRenewalRow& row : rows) {
    if (!row.Error.empty()) {
      FOut << row.File << ": cannot be read: " << row.Error << "\n";
      rc = 1;
      continue;
    }
    std::string line = row.Conf.PrimaryName() + ": " + Join(row.Conf.Names(), ", ");
    if (row.Thumbprint.empty()) {
      line += "; no certificate yet; next renewal: now";
    } else {
      line += "; certificate " + row.Thumbprint + " expires " + FormatUtc(row.NotAfter) +
              "; next renewal: " + (row.Due ? "now (due)" : FormatUtc(row.NextRenewal));
    }
    line +=
        "; bound to: " + (row.Endpoints.empty() ? std::string("none") : Join(row.Endpoints, ", "));
    line += ScheduleText(row.Conf);
    if (row.InstalledGone)
      line += "; the certificate it installed (" + row.Conf.Thumbprint + ") is gone from \"MY\"";
    FOut << line << "\n";
  }
  ReportGoneCertificates();
  FOut.flush();
  return rc;
}

int TKVRenewer::RenewAll() {
  const std::string folder = RenewalFolder(FOptions.DataDir);
  std::error_code ec;
  fs::create_directories(folder, ec);
  TRunLock lock(folder + "/.run.lock");
  if (!lock.Held()) {
    Emit(4, "another kvcertificatemanager-renew is running: nothing done");
    return 1;
  }
  SetMachineDataRoot(FOptions.DataDir);
  if (!FOptions.CAFile.empty()) TKVHTTPClient::SetDefaultCAFile(FOptions.CAFile);

  int rc = 0;
  // What a stopped run left is finished (or undone) before anything new starts.
  if (!FOptions.DryRun && !ResumeStoppedRenewals(FOptions.DataDir, FOut)) rc = 1;
  // The record of each attempt, the deploy hooks to run again, the probes and the alerts.
  TKVRenewalNotes notes(FOptions.DataDir, Now(), FOptions.ProbeWaitSeconds);
  const std::vector<std::string> files = RenewalConfFiles(FOptions.DataDir);
  if (files.empty()) Emit(6, "no request is marked for renewal in " + folder);
  std::vector<TKVRenewalConf> marks;
  for (const std::string& file : files) {
    TKVRenewalConf conf;
    try {
      conf = LoadRenewalConf(file);
    } catch (const std::exception& e) {
      Emit(3, file + ": renewal failed: " + OneLine(e.what()));
      rc = 1;
      continue;
    }
    if (Selected(conf)) marks.push_back(std::move(conf));
  }
  // Side by side, a few at a time: each renewal leaves the serial section only while it waits
  // for its CA (KVRenewPool.h).
  if (!FOptions.DryRun)
    for (const std::string& l : PrepareSharedAccounts(FOptions.DataDir, marks)) Emit(4, l);
  TKVSerialSection serial;
  RunSideBySide(
      marks.size(), FOptions.Parallel,
      [&](size_t AIndex) {
        TKVSerialSection::TInside inside(serial);
        TKVRenewalConf& conf = marks[AIndex];
        const std::string name = conf.PrimaryName() + ": ";
        if (!FOptions.DryRun)
          for (const std::string& l : notes.RetryPendingDeploys(conf))
            Emit(l.find(" failed") != std::string::npos ? 3 : 6, name + OneLine(l));
        std::string line, note;
        bool ok = false;
        FLast = {};
        try {
          note = ReattachServedCertificate(FOptions.DataDir, conf, !FOptions.DryRun);
          ok = RenewOne(conf, line);
        } catch (const std::exception& e) {
          line = "renewal failed: " + std::string(e.what());
        }
        line = note + line;
        Emit(ok ? 6 : 3, name + OneLine(line));
        TKVAttempt attempt;
        attempt.Ok = ok;
        attempt.DryRun = FOptions.DryRun;
        attempt.Renewed = FLast.Renewed;
        attempt.Message = OneLine(line);
        attempt.Deployed = FLast.Endpoints;
        attempt.FailedHooks = FLast.FailedHooks;
        attempt.NextAttempt = NextAttemptOf(conf);
        for (const std::string& l : notes.RecordAttempt(conf, attempt)) Emit(4, name + OneLine(l));
        if (!ok) rc = 1;
      },
      [] { return gStop.load(); });
  // The web servers that serve moved bindings: tested and reloaded once, after the last move.
  if (!FMoved.empty()) {
    const TDeployReport web = ReloadServersFor(FMoved);
    for (const std::string& l : web.Done) Emit(6, "web servers: " + OneLine(l));
    for (const std::string& l : web.Problems) Emit(3, "web servers: " + OneLine(l));
    if (!web.Ok()) rc = 1;
    FMoved.clear();
  }
  // An endpoint whose certificate was deleted serves nothing: not a success.
  if (ReportGoneCertificates()) rc = 1;
  // What the changed endpoints serve now, then the alerts of the run.
  for (const std::string& l : notes.ProbeDeployed())
    Emit(l.find(": serves the bound certificate") != std::string::npos ? 6 : 4,
         "probe: " + OneLine(l));
  bool allSent = true;
  for (const std::string& l : notes.SendAlerts(allSent))
    Emit(l.ends_with(": sent") ? 6 : 3, OneLine(l));
  return rc;
}

bool TKVRenewer::ReportGoneCertificates() {
  std::vector<TBindingInfo> gone;
  try {
    gone = BindingsWithoutCertificate();
  } catch (const std::exception&) {
    return false;
  }
  for (const TBindingInfo& b : gone) FOut << GoneCertificateText(b) << "\n";
  FOut.flush();
  return !gone.empty();
}

bool TKVRenewer::RenewOne(const TKVRenewalConf& AConf, std::string& ALine) {
  const TLive live = FindLive(AConf);
  // The schedule fields of the mark change here; the rest of the mark stays as read.
  TKVRenewalConf schedule = AConf;
  const TKVRenewPlan plan =
      PlanRenewal(schedule, live.Cert ? live.Cert->Handle() : nullptr, live.NotBefore,
                  live.NotAfter, Now(), FARISources.For(AConf.AcmeURL));
  const auto saveSchedule = [&] {
    try {
      UpdateRenewalMark(FOptions.DataDir, AConf.Domain,
                        [&](TKVRenewalConf& AMark) { CopySchedule(schedule, AMark); });
    } catch (const std::exception&) {
      // The next run plans again.
    }
  };
  if (plan.MarkChanged && !FOptions.DryRun) saveSchedule();
  if (live.Cert && !FOptions.Force && !plan.Due) {
    ALine = "not due: expires " + FormatUtc(live.NotAfter) + ", next renewal " +
            FormatUtc(plan.When) + " (" + plan.Reason + ")";
    return true;
  }
  const bool secondCA = UsesSecondCA(AConf);
  const std::string acmeURL = secondCA ? AConf.FallbackAcmeURL : AConf.AcmeURL;
  const auto failed = [&](const std::string& AText) {
    ALine = "renewal failed: " + AText;
    if (FOptions.DryRun) return false;
    RecordFailedRenewal(schedule, Now(), live.NotBefore, live.NotAfter);
    saveSchedule();
    ALine += "; " + std::to_string(schedule.Failures) +
             (schedule.Failures == 1 ? " failure" : " failures in a row") + ", next attempt " +
             FormatUtc(schedule.NextAttempt);
    return false;
  };
  const std::string oldThumb = live.Cert ? live.Cert->Thumbprint() : std::string();
  const std::string kept =
      live.Cert ? "; the certificate in use (" + oldThumb + ") stays" : std::string();

  // The run writes keys and files into these folders as root: only when nobody else can
  // change them (or put a link in their place).
  for (const std::string* folder : {&AConf.WorkingDir, &AConf.ChallengeDir}) {
    const std::string fault = folder->empty() ? std::string() : RenewFolderFault(*folder);
    if (!fault.empty()) {
      ALine =
          "renewal failed: not run, as another user could change what it writes: " + fault + kept;
      return false;
    }
  }
  // Only this request's files: a folder shared with other requests is not copied whole.
  TRenewStaging staging(FOptions.DataDir, AConf.PrimaryName(), AConf.WorkingDir,
                        [&AConf](const std::string& AFile) { return IsRequestFile(AConf, AFile); });
  TObtainedFiles files;
  TKVLEOutcome outcome;
  try {
    // One account per CA and contact, shared by its marks (KVRenewAccounts.h).
    if (!FOptions.DryRun) UseSharedAccount(FOptions.DataDir, acmeURL, AConf.Email, staging.Path());
    // The other renewals go on while this one waits for its CA.
    TKVSerialSection::TOutside outside;
    outcome = RunRequest(AConf, staging.Path(), std::max(1, FOptions.PollSeconds) * 1000, acmeURL,
                         secondCA ? std::string() : plan.Replaces);
    files.Certificate = outcome.Files.Certificate;
    files.PrivateKey = outcome.Files.PrivateKey;
    files.Chain = outcome.Files.Chain;
  } catch (const std::exception& e) {
    return failed(std::string(e.what()) + kept);
  }
  std::string notes;
  if (secondCA) notes += "; obtained from the second CA " + acmeURL;
  for (const std::string& note : outcome.Notes) notes += "; note: " + note;

  // The request's result: a new certificate, with its key, valid now.
  const TCertificatePtr cert = ReadPemCertificate(files.Certificate);
  std::time_t notBefore = 0, notAfter = 0;
  std::string fault;
  if (!cert)
    fault = "the request left no certificate in \"" + files.Certificate + "\"";
  else if (cert->Thumbprint() == oldThumb)
    fault = "the request left the old certificate";
  else if (!KeyBelongsTo(*cert, files.PrivateKey))
    fault = "the new certificate does not belong to the key in \"" + files.PrivateKey + "\"";
  else if (!Times(*cert, notBefore, notAfter) || notAfter <= Now())
    fault = "the new certificate is not valid now";
  if (!fault.empty()) return failed(fault + kept);
  const std::string newThumb = cert->Thumbprint();
  if (FOptions.DryRun) {
    ALine = "dry run: obtained certificate " + newThumb + " expiring " + FormatUtc(notAfter) +
            "; nothing installed or bound";
    return true;
  }

  // Installed, bindings moved; on failure the old state comes back. The journal tells the next
  // run what to finish should this one be stopped on the way.
  TRenewJournal journal{AConf.PrimaryName(), oldThumb,         newThumb,
                        staging.Path(),      AConf.WorkingDir, {}};
  try {
    for (const TBindingInfo& b : ListBindings())
      if (!oldThumb.empty() && b.Thumbprint == oldThumb)
        journal.Endpoints.push_back(b.Endpoint.Text());
    SaveRenewJournal(FOptions.DataDir, journal);
  } catch (const std::exception& e) {
    ALine = "renewal failed: " + std::string(e.what()) + kept;
    return false;
  }
  TInstalledCertificate installed;
  try {
    installed = InstallObtainedCertificate(files, kStoreName);
  } catch (const std::exception& e) {
    RemoveRenewJournal(FOptions.DataDir, journal.Mark);
    return failed("the new certificate could not be installed: " + std::string(e.what()) + kept);
  }
  TDeployReport report;
  std::vector<TDeployEndpoint> moved;
  if (live.Cert) {
    try {
      report = MoveBindings(HexToBytes(oldThumb), installed.Hash, &moved);
    } catch (const std::exception& e) {
      try {
        // Never a certificate that a binding names (one that could not be put back).
        auto store = TMachineStore::Open(kStoreName, false);
        TCertificatePtr added = store->FindBySha1(installed.Hash.data(), installed.Hash.size());
        if (added && !IsCertificateBound(installed.Hash)) store->Delete(*added);
        if (!IsCertificateBound(installed.Hash)) RemoveRenewJournal(FOptions.DataDir, journal.Mark);
      } catch (...) {
        // The new certificate stays in "MY", bound to nothing.
      }
      return failed("the bindings could not be moved: " + std::string(e.what()) + kept);
    }
  }

  FLast.Renewed = true;
  FLast.Endpoints = moved;
  FLast.FailedHooks = report.FailedHooks;
  std::vector<std::string> problems = report.Problems;
  try {
    CommitStaging(staging.Path(), AConf.WorkingDir);
  } catch (const std::exception& e) {
    problems.push_back("the working folder keeps the old files: " + std::string(e.what()));
  }
  TKVRenewalConf mark = AConf;
  mark.Thumbprint = newThumb;
  RecordRenewed(mark, acmeURL);
  if (!outcome.Profile.empty()) mark.Profile = outcome.Profile;
  mark.Endpoints.clear();
  for (const TDeployEndpoint& e : moved) mark.Endpoints.push_back(MarkEndpoint(e));
  FMoved.insert(FMoved.end(), moved.begin(), moved.end());
  try {
    MarkForRenewal(FOptions.DataDir, mark);
    RemoveRenewJournal(FOptions.DataDir, journal.Mark);
  } catch (const std::exception& e) {
    problems.push_back("the renewal mark was not updated: " + std::string(e.what()));
  }

  std::vector<std::string> endpoints;
  for (const TDeployEndpoint& e : moved) endpoints.push_back(e.Text());
  ALine = "renewed: certificate " + newThumb + " expiring " + FormatUtc(notAfter) +
          " installed into \"MY\"" +
          (oldThumb.empty() ? std::string() : " in place of " + oldThumb) + "; " +
          std::to_string(moved.size()) + (moved.size() == 1 ? " binding" : " bindings") + " moved" +
          (endpoints.empty() ? std::string() : ": " + Join(endpoints, ", "));
  ALine += notes;
  if (!problems.empty()) ALine += "; problems: " + Join(problems, "; ");
  return problems.empty();
}

}  // namespace kv
