// Where the program stands (an installation or its build tree), what it may change, and the
// default folders of the window that follow from it.
//
// An installed program is one whose folder is <prefix>/<bindir>/ of an installation that holds
// its desktop entry <prefix>/<datadir>/applications/kvcertificatemanager.desktop (bindir and
// datadir as the build installs them, "bin" and "share" by default). A build tree holds no
// such entry, so a program run from it keeps its folders beside itself; a copy of the
// installation in another prefix (or unpacked with dpkg -x) is still an installation.
#pragma once

#include <string>

namespace kv {

inline constexpr char kDesktopEntryFileName[] = "kvcertificatemanager.desktop";
inline constexpr char kProgramFileName[] = "kvcertificatemanager";

// True when `appPath` (a folder, with or without its trailing "/") is the programs' folder of
// an installation (above).
bool IsInstalledProgram(const std::string& appPath);

// True when this process may create and change the files of the machine data folder `root`:
// the folder and each first-level folder already in it (stores, keys, bindings, live files)
// can be written and searched by the effective user; a folder that does not exist yet counts
// as its nearest existing parent.
bool CanChangeMachineData(const std::string& root);

// The user's own data folder of the program: $XDG_DATA_HOME/kvcertificatemanager/ when
// $XDG_DATA_HOME is an absolute path, else $HOME/.local/share/kvcertificatemanager/.
std::string UserDataDir();

// The user's documents folder when it exists, else the home folder; ends with "/".
std::string UserDocumentsDir();

// What the default folders depend on.
struct TKVFolderFacts {
  std::string AppPath;         // the program's folder, ending with "/"
  bool Installed = false;      // IsInstalledProgram(AppPath)
  std::string MachineDataDir;  // the machine data folder
  bool MachineDataChangeable = true;
  std::string UserDataDir;   // ending with "/"
  std::string DocumentsDir;  // ending with "/"
};

// The window's default folders, each ending with "/".
struct TKVDefaultFolders {
  std::string WorkingDir;     // ACME working folder
  std::string ChallengeDir;   // ACME challenge folder
  std::string SaveRequestTo;  // folder of the generation page
};

// From the build tree: acme-config/ and acme-challenge/ beside the program, and the working
// folder for the generation page. Installed: acme-config/ and acme-challenge/ in the machine
// data folder, or in the user's data folder when the machine data folder cannot be changed;
// the user's documents folder for the generation page.
TKVDefaultFolders DefaultFolders(const TKVFolderFacts& AFacts);

}  // namespace kv
