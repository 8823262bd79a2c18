// Where alerts go: <machine data>/notify.conf, owner-only, one "key = value" a line ('#' starts
// a comment line):
//
//   mail_to = admin@example.com, ops@example.com   mail through the sendmail interface
//   sendmail = /usr/sbin/sendmail                  the program (the default)
//   webhook = https://chat.example.com/hooks/abc   repeatable; an HTTPS POST of one JSON
//                                                  document; plain http only to a loopback
//                                                  address (a local relay)
//   webhook_ca_file = /etc/ssl/private-relay.pem   roots trusted for the webhooks' TLS instead
//                                                  of the system's (a relay with its own CA)
//
// Executables in <machine data>/hooks/notify.d/ receive every alert as well (KVAlerts.h).
#pragma once

#include <string>
#include <vector>

namespace kv {

struct TKVNotifyConf {
  std::vector<std::string> MailTo;
  std::string Sendmail = "/usr/sbin/sendmail";
  std::vector<std::string> Webhooks;
  std::string WebhookCAFile;
  std::string DataDir;      // the machine data folder: the hooks' folders are checked up to it
  std::string HooksFolder;  // <machine data>/hooks/notify.d
};

// <machine data>/notify.conf, <machine data>/hooks/notify.d
std::string NotifyConfPath(const std::string& AMachineDataDir);
std::string NotifyHooksFolder(const std::string& AMachineDataDir);

// Reads notify.conf (none: no mail, no webhook; the hooks folder still counts). Raises
// Exception naming the file and the line for a file that others than its owner may read or
// change, an unknown key, an address that is no mail address, a sendmail that is not an
// absolute path, a webhook that is neither https nor http to a loopback address.
TKVNotifyConf LoadNotifyConf(const std::string& AMachineDataDir);

// True for http(s)://<loopback address or localhost>[:port]/...
bool IsLoopbackUrl(const std::string& AUrl);

}  // namespace kv
