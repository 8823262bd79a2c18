// Alerts: one event sent to every target notify.conf names, and to the notify hooks.
//
// Mail: "<sendmail> -i -- <addresses>" with the message on its stdin (To, Subject, Date,
// Auto-Submitted, a UTF-8 plain-text body). Sent when the program exits 0.
// Webhook: an HTTPS POST (http only to a loopback address) of one JSON document:
//   {"event": "renewal-failed", "names": ["example.com"], "message": "...",
//    "days_left": 12, "endpoints": ["example.com:443"], "host": "<this machine>",
//    "text": "<one line for chat webhooks>"}
// "days_left" is null when no certificate is in use. Sent when the answer's status is 2xx.
// Hooks: the executables of hooks/notify.d/, run as the deploy hooks are (KVHooks.h: name
// order, ownership and write checks up to the machine data folder, a deadline), with
// KV_NOTIFY_EVENT, KV_NOTIFY_NAMES (blank-separated), KV_NOTIFY_MESSAGE, KV_NOTIFY_DAYS_LEFT
// (empty when unknown), KV_NOTIFY_ENDPOINTS (blank-separated) added to the environment.
#pragma once

#include <string>
#include <vector>

#include "KVNotifyConf.h"

namespace kv {

// The events.
inline constexpr const char* kEventRenewalFailed = "renewal-failed";
inline constexpr const char* kEventRenewalRecovered = "renewal-recovered";
inline constexpr const char* kEventLifetimeShort = "lifetime-short";
inline constexpr const char* kEventEndpointMismatch = "endpoint-mismatch";
inline constexpr const char* kEventTest = "test";

struct TKVNotifyEvent {
  std::string Event;
  std::vector<std::string> Names;
  std::string Message;
  int DaysLeft = -1;  // -1: no certificate in use
  std::vector<std::string> Endpoints;

  // One line: what happened, to what ("Renewal of example.com failed").
  std::string Subject() const;
  // The subject and the message on one line, for chat webhooks and the journal.
  std::string Text() const;
};

struct TKVTargetResult {
  std::string Target;  // "mail to a@b, c@d", "webhook https://host:port/...", "hook /path"
  bool Sent = false;
  std::string Detail;  // why it did not go out (or what answered)
};

// Sends the event to every target; one result per target. Never raises.
std::vector<TKVTargetResult> SendNotification(const TKVNotifyConf& AConf,
                                              const TKVNotifyEvent& AEvent);

// The JSON document a webhook receives.
std::string WebhookJson(const TKVNotifyEvent& AEvent);
// The mail as sendmail receives it.
std::string MailMessage(const TKVNotifyConf& AConf, const TKVNotifyEvent& AEvent);
// The webhook's address as results show it: scheme, host and port, its path left out (chat
// webhooks carry their secret there).
std::string WebhookShownAs(const std::string& AUrl);

}  // namespace kv
