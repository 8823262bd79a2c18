// What a renewal keeps so that a run that is killed half-way can be finished by the next one.
//
//   <machine data>/renewal/work/                   0700, this program's user's only
//       <primary name>.journal                     the renewal under way (0600, see below)
//       <primary name>.renew-XXXXXX/               the staging copy of its working folder
//
// A renewal writes its journal once the new certificate is checked and before anything is
// installed or any binding moves: the mark, the old and the new thumbprint, the endpoints bound
// to the old certificate, the staging and the working folder. It removes the journal when the
// mark names the new certificate (or when it has undone everything). The next run (under the
// renewal lock) finishes each journal left: when the new certificate is in "MY", every binding
// still on the old one moves to it, the staging folder takes the working folder's place and the
// mark names the new certificate; when it is not, nothing of it was installed and the journal
// and staging folder go. Then every staging folder no journal names is removed.
//
// The journal, one "name=value" line each:
//   mark=renew.test
//   old=<40 hex digits or empty>
//   new=<40 hex digits>
//   staging=/var/lib/kvcertificatemanager/renewal/work/renew.test.renew-Ab12Cd/
//   working=/srv/acme/renew.test/
//   endpoint=renew.test:443          (one line per endpoint)
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "KVLERenewalConf.h"

namespace kv {

// <data>/renewal/work, made (0700) when missing. Raises Exception when it is a link, not a
// folder, not this user's, or writable by others.
std::string RenewalWorkFolder(const std::string& ADataDir);

// Empty when nobody but root (or this user) can change the folder or one above it, else why
// not, naming the folder. A mark whose working or challenge folder fails this is not run: the
// renewal would write keys and files through what another user controls.
std::string RenewFolderFault(const std::string& AFolder);

// Removes `APath` and, when it is a folder, everything in it, never following a link (a link
// itself is removed, not what it names). Errors are ignored.
void RemoveTreeNoFollow(const std::string& APath);

// A staging copy of a working folder in the work folder; removed when the object goes, unless
// released.
class TRenewStaging {
 public:
  // Raises Exception when the work folder cannot be used or the copy fails.
  // `AKeep` (when given) chooses the files of the working folder that are copied.
  TRenewStaging(const std::string& ADataDir, const std::string& APrimaryName,
                const std::string& AWorkingDir,
                const std::function<bool(const std::string& AFileName)>& AKeep = {});
  ~TRenewStaging();
  TRenewStaging(const TRenewStaging&) = delete;
  TRenewStaging& operator=(const TRenewStaging&) = delete;
  const std::string& Path() const { return FPath; }  // ends with "/"

 private:
  std::string FPath;
};

// Puts the files of the staging folder in the working folder's place: one atomic exchange of
// the two folders where the file system allows it and the staging folder holds every file of
// the working folder (it staged the whole folder), else file by file. The old files stay in
// the staging folder.
void CommitStaging(const std::string& AStagingDir, const std::string& AWorkingDir);

struct TRenewJournal {
  std::string Mark;  // the mark's primary name
  std::string OldThumbprint, NewThumbprint;
  std::string StagingDir, WorkingDir;
  std::vector<std::string> Endpoints;
};

std::string RenewJournalPath(const std::string& ADataDir, const std::string& APrimaryName);
// Written atomically, owner-only, synced to disk. Raises Exception.
void SaveRenewJournal(const std::string& ADataDir, const TRenewJournal& AJournal);
void RemoveRenewJournal(const std::string& ADataDir, const std::string& APrimaryName);
// Every journal of the work folder; one that cannot be read gives its error in `AErrors`.
std::vector<TRenewJournal> LoadRenewJournals(const std::string& ADataDir,
                                             std::vector<std::string>& AErrors);

// Finishes or undoes the renewal of the journal (see above), then removes it; the line tells
// what was done. False when it could not be finished (the journal then stays).
bool ResumeRenewal(const std::string& ADataDir, const TRenewJournal& AJournal, std::string& ALine);

// Removes the staging folders of the work folder that no journal names, and those that earlier
// versions left beside the working folders of `AMarks` (<working>.renew-XXXXXX, only where
// that folder and those above it are safe). The number removed.
size_t RemoveLeftoverStaging(const std::string& ADataDir,
                             const std::vector<TKVRenewalConf>& AMarks);

// What a run does first, under the renewal lock: resumes every journal left (one line each,
// "<mark>: ...", to `AOut`), then removes the leftover staging folders. False when a journal
// could not be finished or read.
bool ResumeStoppedRenewals(const std::string& ADataDir, std::ostream& AOut);

// When the mark's certificate is gone from "MY" but its endpoints serve one certificate of "MY"
// (ServedCertificateOf), the mark is made to name that one (saved, unless `ASave` is false);
// the note for the run's line ("re-attached to ...; "), else empty.
std::string ReattachServedCertificate(const std::string& ADataDir, TKVRenewalConf& AConf,
                                      bool ASave);

// The certificate that the mark's endpoints are bound to when the mark's own is gone from "MY"
// (a renewal that moved them and was stopped before it could record it): its thumbprint when
// every endpoint of the mark that is bound names the same certificate of "MY", else empty.
std::string ServedCertificateOf(const TKVRenewalConf& AConf);

}  // namespace kv
