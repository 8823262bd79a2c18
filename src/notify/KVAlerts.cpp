/*
 * Delivers one alert event by mail, to webhooks and to hook programs, and returns a result for
 * each attempt. SendNotification runs these in that order, and each sender turns an ordinary
 * failure into a TKVTargetResult with Sent false and the reason in Detail. The wording comes from
 * the event itself: Subject gives the headline, which Text, the mail and the webhook document all
 * reuse. Output from programs and receivers is trimmed and shortened before it goes into a result.
 */
#include "KVAlerts.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>

#include "KV.HTTP.Client.h"
#include "KVHooks.h"
#include "KVNotifyText.h"
#include "KVProcess.h"

namespace kv {

namespace {

constexpr int kProgramTimeoutSeconds = 120;
constexpr int kWebhookDeadlineMs = 30000;

std::string HostName() {
  // The zeroed array and the size less one keep a terminating zero even when the name is cut off.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "localhost";
  return name;
}

// Header text: one line, no control characters.
std::string HeaderText(const std::string& AText) {
  std::string out;
  // A line break in a header value would start a new header, so each control character becomes a
  // space. Bytes from 128 up stay, which keeps UTF-8 text whole.
  for (unsigned char c : AText) out += (c < 32 || c == 127) ? ' ' : static_cast<char>(c);
  return out;
}

std::string Shorten(std::string AText, size_t AMax) {
  // AMax counts bytes of the original text; the " ..." comes on top, so the result can be four
  // bytes longer.
  if (AText.size() > AMax) AText = AText.substr(0, AMax) + " ...";
  return AText;
}

std::string Trim(const std::string& AText) {
  const size_t b = AText.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  // For "  ok\n" the first kept position is 2 and the last is 3, which gives a length of 2. Text
  // of blanks alone has already returned empty.
  return AText.substr(b, AText.find_last_not_of(" \t\r\n") - b + 1);
}

std::string RfcDate() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return text;
}

TKVTargetResult SendMail(const TKVNotifyConf& AConf, const TKVNotifyEvent& AEvent) {
  TKVTargetResult r;
  r.Target = "mail to " + JoinText(AConf.MailTo, ", ");
  // -i keeps a line with a single dot from ending the message, and -- keeps a recipient that
  // begins with a dash from being read as an option.
  std::vector<std::string> argv = {AConf.Sendmail, "-i", "--"};
  argv.insert(argv.end(), AConf.MailTo.begin(), AConf.MailTo.end());
  TProgramOptions options;
  options.Timeout = std::chrono::seconds(kProgramTimeoutSeconds);
  options.Input = MailMessage(AConf, AEvent);
  const TProgramResult p = RunProgram(argv, {}, options);
  r.Sent = p.Succeeded();
  if (!r.Sent) {
    const std::string output = Shorten(Trim(p.Output), 2000);
    r.Detail = AConf.Sendmail + " failed (" + p.FailureText() + ")" +
               (output.empty() ? "" : ": " + output);
  }
  return r;
}

TKVTargetResult SendWebhook(const TKVNotifyConf& AConf, const std::string& AUrl,
                            const TKVNotifyEvent& AEvent) {
  TKVTargetResult r;
  r.Target = "webhook " + WebhookShownAs(AUrl);
  TKVHTTPClient client;
  // Plain HTTP is accepted only for a loopback address; any other webhook must use HTTPS.
  client.SetHttpsOnly(!IsLoopbackUrl(AUrl));
  client.SetDeadline(kWebhookDeadlineMs);
  client.SetMaxBodySize(64 * 1024);
  if (!AConf.WebhookCAFile.empty()) client.SetCAFile(AConf.WebhookCAFile);
  if (!client.Post(AUrl, WebhookJson(AEvent), "application/json")) {
    std::string error = client.ErrorMessage();
    // libcurl's text ends with the whole URL, which the path's secret is part of.
    const size_t url = error.find(" (URL: ");
    if (url != std::string::npos) error = error.substr(0, url);
    r.Detail = error;
    return r;
  }
  // Post returning true means only that an answer came; the alert counts as sent only for a status
  // from 200 to 299.
  r.Sent = client.ResponseCode() >= 200 && client.ResponseCode() < 300;
  if (!r.Sent)
    r.Detail =
        "the receiver answered " + client.ResponseText() +
        (client.DataAsString().empty() ? "" : ": " + Shorten(Trim(client.DataAsString()), 500));
  return r;
}

void RunHooks(const TKVNotifyConf& AConf, const TKVNotifyEvent& AEvent,
              std::vector<TKVTargetResult>& AResults) {
  THookOptions options;
  // Hooks get the event through these variables. A negative DaysLeft means no value and gives an
  // empty variable, which a hook can tell from 0.
  options.Environment = {
      "KV_NOTIFY_EVENT=" + AEvent.Event,
      "KV_NOTIFY_NAMES=" + JoinText(AEvent.Names, " "),
      "KV_NOTIFY_MESSAGE=" + AEvent.Message,
      "KV_NOTIFY_DAYS_LEFT=" +
          (AEvent.DaysLeft < 0 ? std::string() : std::to_string(AEvent.DaysLeft)),
      "KV_NOTIFY_ENDPOINTS=" + JoinText(AEvent.Endpoints, " "),
  };
  options.TrustTop = AConf.DataDir;
  for (const THookRun& hook : RunHooksFolder(AConf.HooksFolder, options)) {
    TKVTargetResult r;
    r.Target = "hook " + hook.Path;
    r.Sent = hook.Succeeded();
    // A hook that was not run has no program result, so its reason comes from Skipped. One that
    // ran and failed is described by its exit and its output.
    if (!hook.Ran) {
      r.Detail = "not run: " + hook.Skipped;
    } else if (!r.Sent) {
      const std::string output = Shorten(Trim(hook.Result.Output), 2000);
      r.Detail = hook.Result.FailureText() + (output.empty() ? "" : ": " + output);
    }
    AResults.push_back(r);
  }
}

}  // namespace

std::string TKVNotifyEvent::Subject() const {
  const std::string names = Names.empty() ? std::string("(no name)") : JoinText(Names, ", ");
  if (Event == kEventRenewalFailed) return "Renewal of " + names + " failed";
  if (Event == kEventRenewalRecovered) return "Renewal of " + names + " succeeded again";
  if (Event == kEventLifetimeShort)
    return "The certificate of " + names + " expires in " + std::to_string(DaysLeft) +
           (DaysLeft == 1 ? " day" : " days");
  if (Event == kEventEndpointMismatch)
    return (Endpoints.empty() ? names : JoinText(Endpoints, ", ")) +
           " serves another certificate than the bound one";
  if (Event == kEventTest) return "Test alert from KVCertificateManager";
  // An event name without its own wording still gets a usable headline: the name, a colon and the
  // certificate names.
  return Event + ": " + names;
}

std::string TKVNotifyEvent::Text() const {
  std::string message = Message;
  // Keeps the message from breaking the text into several lines; a CR LF pair becomes two spaces.
  for (char& c : message)
    if (c == '\r' || c == '\n') c = ' ';
  return "[" + HostName() + "] " + Subject() + (message.empty() ? "" : ": " + message);
}

std::string WebhookJson(const TKVNotifyEvent& AEvent) {
  nlohmann::json doc;
  doc["event"] = AEvent.Event;
  doc["names"] = AEvent.Names;
  doc["message"] = AEvent.Message;
  // A negative count is written as null, so a receiver does not take it for a number of days.
  doc["days_left"] =
      AEvent.DaysLeft < 0 ? nlohmann::json(nullptr) : nlohmann::json(AEvent.DaysLeft);
  doc["endpoints"] = AEvent.Endpoints;
  doc["host"] = HostName();
  doc["text"] = AEvent.Text();
  // Text that is not UTF-8 (a server's message) is replaced, not refused.
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string MailMessage(const TKVNotifyConf& AConf, const TKVNotifyEvent& AEvent) {
  std::string body = AEvent.Subject() + ".\n\n";
  if (!AEvent.Message.empty()) body += AEvent.Message + "\n\n";
  if (!AEvent.Names.empty()) body += "Names:      " + JoinText(AEvent.Names, ", ") + "\n";
  if (AEvent.DaysLeft >= 0) body += "Days left:  " + std::to_string(AEvent.DaysLeft) + "\n";
  if (!AEvent.Endpoints.empty()) body += "Endpoints:  " + JoinText(AEvent.Endpoints, ", ") + "\n";
  body += "Machine:    " + HostName() + "\n";
  body += "\n-- \nkvcertificatemanager-renew (notify.conf names where alerts go)\n";
  std::string mail;
  mail += "To: " + JoinText(AConf.MailTo, ", ") + "\n";
  mail += "Subject: [KVCertificateManager] " + HeaderText(AEvent.Subject()) + "\n";
  mail += "Date: " + RfcDate() + "\n";
  mail += "Auto-Submitted: auto-generated\n";
  mail += "MIME-Version: 1.0\n";
  mail += "Content-Type: text/plain; charset=utf-8\n";
  mail += "Content-Transfer-Encoding: 8bit\n";
  // The second line break makes the empty line that ends the headers; everything after it is body.
  mail += "X-KV-Notify-Event: " + HeaderText(AEvent.Event) + "\n\n";
  mail += body;
  return mail;
}

std::string WebhookShownAs(const std::string& AUrl) {
  const size_t sep = AUrl.find("://");
  if (sep == std::string::npos) return "(an address that cannot be read)";
  // Starts after the "://", so its slashes are not taken for the path. Everything from the first
  // /, ? or # is replaced by "/...", because a webhook's path can carry its secret.
  const size_t path = AUrl.find_first_of("/?#", sep + 3);
  return path == std::string::npos ? AUrl : AUrl.substr(0, path) + "/...";
}

std::vector<TKVTargetResult> SendNotification(const TKVNotifyConf& AConf,
                                              const TKVNotifyEvent& AEvent) {
  std::vector<TKVTargetResult> results;
  try {
    if (!AConf.MailTo.empty()) results.push_back(SendMail(AConf, AEvent));
    for (const std::string& url : AConf.Webhooks)
      results.push_back(SendWebhook(AConf, url, AEvent));
    RunHooks(AConf, AEvent, results);
  } catch (const std::exception& e) {
    // Results gathered before the exception are kept and this one is added; the targets that would
    // have followed are not tried.
    results.push_back({"alerts", false, e.what()});
  }
  return results;
}

}  // namespace kv
