/*
 * Finds out whether the program runs from an installation, what it may write, and which default
 * folders follow from that. The checks ask the file system, and the user's folders come from the
 * environment and Qt; DefaultFolders asks neither and decides from the TKVFolderFacts it is given,
 * so those have to be gathered first. Paths are joined as plain strings, so each base passes
 * through WithSlash.
 */
#include "KVInstallLayout.h"

#include <fcntl.h>
#include <unistd.h>

#include <QDir>
#include <QStandardPaths>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace kv {

namespace fs = std::filesystem;

namespace {

// An empty path becomes "/", the root, not the current folder.
std::string WithSlash(std::string path) {
  if (path.empty() || path.back() != '/') path += '/';
  return path;
}

// Writable and searchable for the effective user (root passes unless the file system is
// read-only).
bool CanWriteFolder(const fs::path& dir) {
  return ::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

}  // namespace

bool IsInstalledProgram(const std::string& appPath) {
  if (appPath.empty()) return false;
  std::error_code ec;
  fs::path bin = fs::weakly_canonical(fs::path(appPath), ec);
  if (ec) return false;
  // "/usr/bin/" has an empty last component; its parent path is "/usr/bin", the form the
  // comparison below needs.
  if (!bin.has_filename()) bin = bin.parent_path();
  // <prefix>/<bindir>: the folder's last components must be the installation's bindir.
  fs::path prefix = bin;
  const fs::path bindir(KV_INSTALL_BINDIR);
  // Compared from the last component backwards, taking one off `prefix` at each match: with a
  // bindir of "bin", /usr/bin leaves /usr, while /home/build fails at once.
  for (auto it = bindir.end(); it != bindir.begin();) {
    --it;
    // A trailing "/" in the bindir yields an empty component, which matches no folder name.
    if (it->empty()) continue;
    if (prefix.filename() != *it) return false;
    prefix = prefix.parent_path();
  }
  const fs::path entry = prefix / KV_INSTALL_DATADIR / "applications" / kDesktopEntryFileName;
  return fs::is_regular_file(entry, ec);
}

bool CanChangeMachineData(const std::string& root) {
  std::error_code ec;
  fs::path dir = fs::absolute(fs::path(root), ec);
  if (ec || root.empty()) return false;
  if (!fs::exists(dir, ec)) {
    // Created on first use: whoever may write the nearest existing parent may create it.
    while (dir.has_parent_path() && dir != dir.parent_path() && !fs::exists(dir, ec))
      dir = dir.parent_path();
    return fs::is_directory(dir, ec) && CanWriteFolder(dir);
  }
  if (!fs::is_directory(dir, ec) || !CanWriteFolder(dir)) return false;
  for (const fs::directory_entry& e : fs::directory_iterator(dir, ec)) {
    std::error_code ec2;
    // Symbolic links are passed over, so a folder elsewhere that is linked in does not count. The
    // separate ec2 keeps a failed query of one entry out of the listing's result in `ec`.
    if (e.is_directory(ec2) && !e.is_symlink(ec2) && !CanWriteFolder(e.path())) return false;
  }
  // A folder that cannot be listed cannot be checked: its owner is someone else.
  return !ec;
}

std::string UserDataDir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && xdg[0] == '/') return WithSlash(xdg) + "kvcertificatemanager/";
  const char* home = std::getenv("HOME");
  const std::string base = home && home[0] == '/' ? home : QDir::homePath().toStdString();
  return WithSlash(base) + ".local/share/kvcertificatemanager/";
}

std::string UserDocumentsDir() {
  const QString docs = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  if (!docs.isEmpty() && QDir(docs).exists()) return WithSlash(docs.toStdString());
  return WithSlash(QDir::homePath().toStdString());
}

TKVDefaultFolders DefaultFolders(const TKVFolderFacts& AFacts) {
  TKVDefaultFolders folders;
  if (!AFacts.Installed) {
    const std::string app = WithSlash(AFacts.AppPath);
    folders.WorkingDir = app + "acme-config/";
    folders.ChallengeDir = app + "acme-challenge/";
    folders.SaveRequestTo = folders.WorkingDir;
    return folders;
  }
  const std::string base = AFacts.MachineDataChangeable ? WithSlash(AFacts.MachineDataDir)
                                                        : WithSlash(AFacts.UserDataDir);
  folders.WorkingDir = base + "acme-config/";
  folders.ChallengeDir = base + "acme-challenge/";
  folders.SaveRequestTo = WithSlash(AFacts.DocumentsDir);
  return folders;
}

}  // namespace kv
