/*
 * Sends HTTP requests over libcurl and keeps the latest answer in the client's fields. Each verb
 * clears the previous answer, stores the URL and body and calls Perform, which sets the options,
 * runs the transfer and records either the response or an error code and text. During the run
 * libcurl calls back into a Transfer on Perform's stack for headers, body, upload and progress. A
 * failed transfer is reported as false with the error fields filled. The default CA file and the
 * advice text are shared by the whole process under a mutex; a client's own state has no lock.
 */
#include "KV.HTTP.Client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <sstream>

#include "KV.Common.AppInfo.h"
#include "KV.Common.RTL.h"
#include "KV.Common.Strings.h"
#include "KV.Common.SysTools.h"

namespace kv {

// ---- TKVStringList ---------------------------------------------------------------------------

void TKVStringList::AddPair(std::string_view name, std::string_view value) {
  std::string line;
  line.reserve(name.size() + 1 + value.size());
  line.append(name).push_back(mSeparator);
  line.append(value);
  mLines.push_back(std::move(line));
}

// Gives the text before the first separator, or an empty string for a line without one; at()
// throws when the index is out of range.
std::string TKVStringList::Names(size_t index) const {
  const std::string& line = mLines.at(index);
  const size_t pos = line.find(mSeparator);
  return pos == std::string::npos ? std::string() : line.substr(0, pos);
}

std::string TKVStringList::ValueFromIndex(size_t index) const {
  const std::string& line = mLines.at(index);
  const size_t pos = line.find(mSeparator);
  // Only the first separator divides the line: with '=' as separator, "a=b=c" yields "b=c".
  return pos == std::string::npos ? std::string() : line.substr(pos + 1);
}

// Finds the first line of that name, ignoring case. Lines without a separator have no name and are
// passed over.
int TKVStringList::IndexOfName(std::string_view name) const {
  for (size_t i = 0; i < mLines.size(); ++i) {
    const std::string& line = mLines[i];
    const size_t pos = line.find(mSeparator);
    if (pos != std::string::npos &&
        CompareTextNoCase(std::string_view(line).substr(0, pos), name) == 0)
      return static_cast<int>(i);
  }
  return -1;
}

// A missing name and an empty value both give an empty string; IndexOfName tells them apart.
std::string TKVStringList::Values(std::string_view name) const {
  const int i = IndexOfName(name);
  return i < 0 ? std::string() : ValueFromIndex(static_cast<size_t>(i));
}

std::string TKVStringList::Text() const {
  std::string text;
  // Each line gets a line end, the last one included.
  for (const auto& line : mLines) text.append(line).append("\r\n");
  return text;
}

// ---- helpers -----------------------------------------------------------------------------------

namespace {

constexpr long kMaxRedirects = 15;
// Header lines of one response, together; libcurl bounds each line on its own.
constexpr size_t kMaxHeaderBytes = 256 * 1024;
// How often a running transfer wakes to consult the abort check, at the least.
constexpr long kPollMs = 100;
// The two defaults apply when the client's setting is negative; a 0 is passed on as it is.
constexpr int32_t kDefaultConnectTimeoutMs = 30000;
constexpr int32_t kDefaultReadTimeoutMs = 60000;
constexpr const char* kUserAgent = "Tessaron";
constexpr const char* kFormContentType = "application/x-www-form-urlencoded";

std::once_flag gCurlInit;
// Kept beside the once flag so that later clients report the same failure instead of trying again.
CURLcode gCurlInitResult = CURLE_OK;

// Guards the two strings below, which clients on different threads may read while a setter
// replaces them.
std::mutex gDefaultCAMutex;
std::string gDefaultCAFile;
std::string gUntrustedRootsAdvice;

void EnsureCurlInitialised() {
  // Global initialisation must not run twice at once, so the first caller does it and others wait
  // here until it is finished.
  std::call_once(gCurlInit, [] { gCurlInitResult = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (gCurlInitResult != CURLE_OK)
    throw Exception(std::string("The HTTP library could not be initialised: ") +
                    curl_easy_strerror(gCurlInitResult));
}

std::string Escape(std::string_view text) {
  // curl_easy_escape takes a length of 0 as a request to call strlen, which an empty view cannot
  // serve.
  if (text.empty()) return {};
  char* escaped = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
  if (escaped == nullptr) throw Exception("Out of memory while encoding request parameters");
  std::string result(escaped);
  curl_free(escaped);
  return result;
}

bool BeginsWithNoCase(std::string_view text, std::string_view prefix) {
  // The length test goes first, so a text shorter than the prefix fails.
  return text.size() >= prefix.size() &&
         CompareTextNoCase(text.substr(0, prefix.size()), prefix) == 0;
}

// The Windows Sockets number of a socket errno, 0 when there is none.
int32_t SocketErrorNumber(long osErrno) {
  // ECONNREFUSED becomes 10061, for example. An errno outside the list gives 0, which
  // HandleFailure turns into its general code.
  switch (osErrno) {
    case EINTR:
      return 10004;
    case EACCES:
      return 10013;
    case EADDRINUSE:
      return 10048;
    case EADDRNOTAVAIL:
      return 10049;
    case ENETDOWN:
      return 10050;
    case ENETUNREACH:
      return 10051;
    case ENETRESET:
      return 10052;
    case ECONNABORTED:
      return 10053;
    case ECONNRESET:
      return 10054;
    case ENOBUFS:
      return 10055;
    case ENOTCONN:
      return 10057;
    // Winsock has no direct twin of EPIPE; 10058 is its error for sending on a socket that was
    // shut down.
    case EPIPE:
      return 10058;
    case ETIMEDOUT:
      return 10060;
    case ECONNREFUSED:
      return 10061;
    case EHOSTDOWN:
      return 10064;
    case EHOSTUNREACH:
      return 10065;
    default:
      return 0;
  }
}

// Used directly for failed name lookups, which libcurl reports by codes of its own rather than by
// a socket errno.
constexpr int32_t kWsaHostNotFound = 11001;

// X.509 verification results that say no trusted root vouches for the server's chain.
bool IsUntrustedIssuer(long verifyResult) {
  // The numbers are OpenSSL's. Other results, such as 10 for an expired certificate, give false,
  // since naming other roots would not cure them.
  switch (verifyResult) {
    case 2:   // unable to get issuer certificate
    case 18:  // self-signed certificate
    case 19:  // self-signed certificate in certificate chain
    case 20:  // unable to get local issuer certificate
    case 21:  // unable to verify the first certificate
      return true;
    default:
      return false;
  }
}

}  // namespace

// Joins the lines as a form body or query string. Names and values are escaped apart from each
// other, so an '&' or '=' inside a value cannot pass for a divider: the lines "a=1&2" and "b"
// become "a=1%262&b".
std::string EncodeRequestParams(const TKVStringList& params) {
  std::string encoded;
  bool first = true;
  for (const auto& line : params) {
    if (!first) encoded.push_back('&');
    first = false;
    // The first '=' divides the line; later ones belong to the value and are escaped as %3D.
    const size_t pos = line.find('=');
    if (pos == std::string::npos) {
      encoded += Escape(line);
    } else {
      encoded += Escape(std::string_view(line).substr(0, pos));
      encoded.push_back('=');
      encoded += Escape(std::string_view(line).substr(pos + 1));
    }
  }
  return encoded;
}

// ---- TKVHTTPClient -----------------------------------------------------------------------------

// The TLS side of the client: made on the first HTTPS request, kept for the client's life.
struct TKVHTTPClient::TLSSettings {
  bool available = false;
  std::string reason;  // what is missing when the TLS layer is unavailable
};

// State of one request while libcurl runs it.
struct TKVHTTPClient::Transfer {
  TKVHTTPClient* owner = nullptr;
  // Owned here. libcurl keeps the pointer without copying the list, so it must live until the
  // transfer is over.
  curl_slist* headers = nullptr;
  std::string statusLine;
  std::vector<std::string> headerLines;
  size_t headerBytes = 0;
  bool discardBody = false;
  size_t maxBody = 0;
  curl_off_t bodyBytes = 0;  // received, kept or not
  std::string body;          // request body
  size_t bodyOffset = 0;
  // Starts as an empty text, which lets FailureText see whether libcurl wrote a message.
  char errorBuffer[CURL_ERROR_SIZE] = {};
  int32_t readTimeoutMs = 0;
  // Set once the connection stands; until then the read time-out is not counted.
  bool connected = false;
  // This flag and the next three record why a callback stopped the transfer. libcurl itself
  // reports just a general code in that case, so FailureText looks at them first.
  bool readTimedOut = false;
  bool aborted = false;
  bool tooLarge = false;
  bool headersTooLarge = false;
  std::string abortText;  // what an abort check that raised said
  // Byte counts of the previous progress call, compared with the new ones to see whether data
  // moved.
  curl_off_t lastDown = 0, lastUp = 0;
  std::chrono::steady_clock::time_point lastActivity = std::chrono::steady_clock::now();

  ~Transfer() { curl_slist_free_all(headers); }
  void AddHeader(const std::string& line) {
    curl_slist* next = curl_slist_append(headers, line.c_str());
    // On failure the old list is untouched and still held by the member, so the destructor frees
    // it.
    if (next == nullptr) throw Exception("Out of memory while building request headers");
    headers = next;
  }
  void Touch() { lastActivity = std::chrono::steady_clock::now(); }

  // True when the owner's abort check asks to stop; a check that raises stops as well.
  bool CheckAbort() {
    // The answer is latched: after one request to stop, the check is not called again.
    if (aborted) return true;
    const TAbortCheck& check = owner->FAbortCheck;
    if (!check) return false;
    // An exception must not travel through libcurl's C frames, so it ends here and its text is
    // kept for the message.
    try {
      aborted = check();
    } catch (const std::exception& e) {
      aborted = true;
      abortText = e.what();
    } catch (...) {
      aborted = true;
    }
    return aborted;
  }

  // Takes one piece of the response body. A return value other than the number of bytes offered
  // makes libcurl end the transfer.
  static size_t OnBody(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    t->Touch();
    t->bodyBytes += static_cast<curl_off_t>(n);
    // A discarded body is counted but not stored, and the same cap applies to it.
    if (t->discardBody) {
      if (static_cast<size_t>(t->bodyBytes) > t->maxBody) {
        t->tooLarge = true;
        return 0;  // ends the transfer with a write error
      }
      return n;
    }
    std::string& stream = t->owner->mDataStream;
    // The inner min keeps the subtraction from wrapping below zero. With a cap of 10 and 8 bytes
    // held, 5 new bytes exceed the room of 2, so 2 are appended and the transfer stops.
    if (n > t->maxBody - std::min(t->maxBody, stream.size())) {
      // Keep what fits, then stop: the body never grows past the cap.
      stream.append(data, t->maxBody - std::min(t->maxBody, stream.size()));
      t->tooLarge = true;
      return 0;
    }
    const size_t needed = stream.size() + n;
    if (needed > stream.capacity()) {
      // Doubling, but never past the cap (reserve on a grown string would double past it).
      std::string grown;
      // With 900 bytes held in a capacity of 1000, 400 more and a cap of 1500, 1300 bytes are
      // needed, doubling would give 2000, and 1500 are reserved.
      grown.reserve(std::min(t->maxBody, std::max(needed, 2 * stream.capacity())));
      grown.append(stream);
      stream.swap(grown);
    }
    stream.append(data, n);
    return n;
  }
  // Receives one header line per call, with its line end, and collects the lines of the current
  // response.
  static size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    t->Touch();
    std::string line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (BeginsWithNoCase(line, "HTTP/")) {  // libcurl reads the status line in any case
      // A new response begins (a redirect or an interim answer went before): only the
      // header lines of the last one are kept.
      t->statusLine = line;
      t->headerLines.clear();
      // The count restarts with each response, so a chain of redirects does not add up against the
      // limit. It includes the line ends.
      t->headerBytes = n;
    } else if (!line.empty()) {
      // The blank line that closes the headers arrives here too, but is neither counted nor
      // stored.
      t->headerBytes += n;
      if (t->headerBytes > kMaxHeaderBytes) {
        t->headersTooLarge = true;
        return 0;
      }
      t->headerLines.push_back(std::move(line));
    }
    return n;
  }
  static size_t OnRead(char* buffer, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    // Once the body is used up this is 0, which tells libcurl that the upload is complete.
    const size_t n = std::min(size * count, t->body.size() - t->bodyOffset);
    std::memcpy(buffer, t->body.data() + t->bodyOffset, n);
    t->bodyOffset += n;
    t->Touch();
    return n;
  }
  // Lets libcurl send the body again on a fresh connection when a kept one turned out closed.
  static int OnSeek(void* user, curl_off_t offset, int origin) {
    auto* t = static_cast<Transfer*>(user);
    // An offset equal to the body's size is accepted; it means that nothing is left to send.
    if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > t->body.size())
      return CURL_SEEKFUNC_FAIL;
    t->bodyOffset = static_cast<size_t>(offset);
    return CURL_SEEKFUNC_OK;
  }
  // Runs regularly during the transfer; a non-zero return ends it. The time-out watched here is
  // one of silence, not of total duration, which CURLOPT_TIMEOUT_MS limits.
  static int OnProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* t = static_cast<Transfer*>(user);
    if (t->CheckAbort()) return 1;  // aborts the transfer
    // A read time-out of 0 switches the silence watch off, while the abort check above still
    // works.
    if (t->readTimeoutMs <= 0) return 0;
    if (!t->connected) {
      curl_off_t connectTime = 0;
      curl_easy_getinfo(static_cast<CURL*>(t->owner->mHTTPClient), CURLINFO_CONNECT_TIME_T,
                        &connectTime);
      if (connectTime <= 0) return 0;  // the connect time-out governs until then
      // The clock starts afresh here, so time spent on connecting does not count as silence.
      t->connected = true;
      t->Touch();
    }
    // Movement in either direction counts, so a long upload does not time out while the server has
    // yet to answer.
    if (dlnow != t->lastDown || ulnow != t->lastUp) {
      t->lastDown = dlnow;
      t->lastUp = ulnow;
      t->Touch();
      return 0;
    }
    const auto idle = std::chrono::steady_clock::now() - t->lastActivity;
    // With 60000 ms, a silence of exactly that length is still allowed; the first call after it
    // ends the transfer.
    if (idle > std::chrono::milliseconds(t->readTimeoutMs)) {
      t->readTimedOut = true;
      return 1;
    }
    return 0;
  }
};

TKVHTTPClient::TKVHTTPClient() {
  EnsureCurlInitialised();
  mHTTPClient = curl_easy_init();
  mMulti = curl_multi_init();
  // A destructor does not run for an object whose constructor throws, so whichever handle was made
  // is released here. Both cleanup calls accept null.
  if (mHTTPClient == nullptr || mMulti == nullptr) {
    curl_easy_cleanup(static_cast<CURL*>(mHTTPClient));
    curl_multi_cleanup(static_cast<CURLM*>(mMulti));
    throw Exception("The HTTP library could not create a session");
  }
}

TKVHTTPClient::~TKVHTTPClient() {
  // The easy handle goes first; RunTransfer has already taken it out of the multi handle by the
  // time a request is over.
  curl_easy_cleanup(static_cast<CURL*>(mHTTPClient));
  curl_multi_cleanup(static_cast<CURLM*>(mMulti));  // closes the connections kept open
  mSSLIOHandler.reset();
}

// Takes effect from a client's next request, since PrepareRequest looks the path up each time.
void TKVHTTPClient::SetDefaultCAFile(std::string fileName) {
  std::lock_guard lock(gDefaultCAMutex);
  gDefaultCAFile = std::move(fileName);
}

void TKVHTTPClient::SetUntrustedRootsAdvice(std::string advice) {
  std::lock_guard lock(gDefaultCAMutex);
  gUntrustedRootsAdvice = std::move(advice);
}

std::string TKVHTTPClient::DefaultCAFile() {
  std::lock_guard lock(gDefaultCAMutex);
  // The copy is made while the lock is held, so the caller's text is unaffected by a later change.
  return gDefaultCAFile;
}

// The client's own file wins, then the process default, then a cacert.pem in the program's folder.
// An empty result leaves libcurl with its built-in choice of roots. Only the last candidate is
// tested for existence; a wrong path in the first two shows up as a failed HTTPS request.
std::string TKVHTTPClient::EffectiveCAFile() const {
  if (!mCAFile.empty()) return mCAFile;
  std::string fileName = DefaultCAFile();
  if (!fileName.empty()) return fileName;
  const std::string appPath = TKVAppInfo::GetAppPath();  // ends with '/'
  if (appPath.empty()) return {};
  const std::string beside = appPath + "cacert.pem";
  std::error_code ec;
  // With the error_code form, a folder that cannot be examined counts as having no such file
  // instead of raising.
  return std::filesystem::is_regular_file(beside, ec) ? beside : std::string();
}

// Has to run before Post and Put store their content type, because it empties that field as well.
void TKVHTTPClient::ResetResponse() {
  mErrorCode = 0;
  mErrorMessage.clear();
  mResponseText.clear();
  mContentType.clear();
  mResponseCode = 0;
  mResponseHeaders.Clear();
  mDataStream.clear();
}

void TKVHTTPClient::StoreRequest(const std::string& AURL, std::istream* AParams) {
  mURL = AURL;
  // The stream stays the caller's. Post and Put set the pointer back to null before they return,
  // so it does not outlive the call.
  mParams = AParams;
  mUseSSL = BeginsWithNoCase(mURL, "https");
}

void TKVHTTPClient::PrepareRequest(Transfer& t) {
  CURL* h = static_cast<CURL*>(mHTTPClient);
  // Clears the options of the previous request, such as the custom verb of a DELETE, but keeps
  // open connections. Whatever a request needs must therefore be set again below.
  curl_easy_reset(h);
  // The callbacks reach the client through this pointer, so it must be set before the transfer
  // starts.
  t.owner = this;
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t.errorBuffer);
  // Keeps libcurl from using signals for time-outs, which would be unsuitable in a program with
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_URL, mURL.c_str());
  const char* protocols = FHttpsOnly ? "https" : "http,https";
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
  // Redirect targets obey the same list; without it an https-only client could be led on to plain
  // http.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  if (!FKeepAlive) {
    // The first option refuses a connection left open earlier, the second closes this one
    // afterwards; together they prevent reuse in both directions.
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  }
  t.maxBody = FMaxBodySize;
  // Refuses at once an answer whose announced length is over the cap. One without a length is
  // caught by OnBody as it arrives. The min keeps the cast within the signed range.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE,
                   static_cast<curl_off_t>(std::min<size_t>(FMaxBodySize, INT64_MAX)));

  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  // Keeps a proxy's reply to CONNECT out of OnHeader, where it would look like a response of the
  // server.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  // Request headers.
  t.AddHeader("Accept: */*");
  // A Content-Type among the custom headers replaces the usual one, so that two are not sent. For
  // GET and DELETE mContentType is empty and the form type goes out.
  const bool customContentType = mCustomHeaders.IndexOfName("Content-Type") >= 0;
  if (!customContentType)
    t.AddHeader(std::string("Content-Type: ") +
                (mContentType.empty() ? kFormContentType : mContentType));
  t.AddHeader("Expect:");  // no 100-continue round trip
  for (size_t i = 0; i < mCustomHeaders.Count(); ++i) {
    const std::string name = mCustomHeaders.Names(i);
    // Lines without a separator, or with nothing before it, are left out.
    if (name.empty()) continue;
    const std::string value = mCustomHeaders.ValueFromIndex(i);
    // "Name;" is libcurl's form of a header sent with an empty value.
    t.AddHeader(value.empty() ? name + ";" : name + ": " + value);
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, t.headers);
  curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);

  // Proxy: only what the settings say; the environment's proxy variables are not used.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  if (mProxyParameters.ProxyServer.empty()) {
    curl_easy_setopt(h, CURLOPT_PROXY, "");
  } else {
    curl_easy_setopt(h, CURLOPT_PROXY, mProxyParameters.ProxyServer.c_str());
    curl_easy_setopt(h, CURLOPT_PROXYPORT, static_cast<long>(mProxyParameters.ProxyPort));
    if (!mProxyParameters.ProxyUsername.empty()) {
      curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, mProxyParameters.ProxyUsername.c_str());
      curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, mProxyParameters.ProxyPassword.c_str());
    }
  }

  // Time-outs.
  const int32_t connectMs = FConnectTimeout < 0 ? kDefaultConnectTimeoutMs : FConnectTimeout;
  // A value of 0 selects libcurl's own connect limit rather than no limit.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectMs));
  t.readTimeoutMs = FReadTimeout < 0 ? kDefaultReadTimeoutMs : FReadTimeout;
  // Bounds the whole request, redirects included; libcurl takes 0 as no limit.
  const int32_t deadlineMs = FDeadline < 0 ? kDefaultDeadlineMs : FDeadline;
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(deadlineMs));
  // The read time-out and the abort check are watched from the progress callback.
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Transfer::OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  // Progress reports are off by default, and without them OnProgress would not run, so neither the
  // abort check nor the read time-out would work.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

  // TLS: one protocol version, the peer's certificate and name verified. Set on every request,
  // so that a redirect from a plain URL to an HTTPS one is held to the same rules.
  curl_easy_setopt(
      h, CURLOPT_SSLVERSION,
      static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_2));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 demands that the certificate carries the name of the host asked for.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  const std::string caFile = EffectiveCAFile();
  if (!caFile.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, caFile.c_str());  // libcurl copies the text
    // Drops the built-in certificate folder, so that the chosen file alone decides which roots are
    // trusted.
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  if (mUseSSL) SetupSSL(t);
}

void TKVHTTPClient::SetupSSL(Transfer&) {
  // The finding is kept even when TLS is unavailable, as the linked library does not change while
  // the program runs.
  if (mSSLIOHandler) return;
  auto tls = std::make_unique<TLSSettings>();
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  const char* backend = info != nullptr ? info->ssl_version : nullptr;
  if (info == nullptr || (info->features & CURL_VERSION_SSL) == 0 || backend == nullptr) {
    tls->reason = "no TLS backend in libcurl";
  } else if (std::strstr(backend, "OpenSSL") == nullptr) {
    tls->reason = std::string("TLS backend ") + backend + " instead of OpenSSL";
  } else {
    tls->available = true;
  }
  mSSLIOHandler = std::move(tls);
}

// Stores the message with whatever status line and headers had arrived, then picks the error code.
// mResponseCode stays 0, so a failure is not mistaken for an answer.
void TKVHTTPClient::HandleFailure(Transfer& t, int curlCode, const std::string& message) {
  mErrorMessage = message;
  mResponseText = t.statusLine;
  for (auto& line : t.headerLines) mResponseHeaders.Add(std::move(line));
  t.headerLines.clear();
  CURL* h = static_cast<CURL*>(mHTTPClient);
  switch (curlCode) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      mErrorCode = kWsaHostNotFound;
      break;
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR: {
      long osErrno = 0;
      // The errno of the failed connection attempt tells a refused connection from an unreachable
      // host, for example.
      curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErrno);
      mErrorCode = SocketErrorNumber(osErrno);
      break;
    }
    case CURLE_TOO_MANY_REDIRECTS: {
      long code = 0;
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
      // The code is then the HTTP status of the last redirect, such as 302.
      mErrorCode = static_cast<int32_t>(code);
      break;
    }
    default:
      break;
  }
  // Guarantees a non-zero code after a failure, including those passed in with CURLE_OK because
  // libcurl was not the cause.
  if (mErrorCode == 0) mErrorCode = -1;
}

std::string TKVHTTPClient::FailureText(Transfer& t, int curlCode) const {
  CURL* h = static_cast<CURL*>(mHTTPClient);
  std::string text;
  // The flags set by the callbacks come before the curl code: a time-out and an abort both reach
  // this point as an aborted callback.
  if (t.aborted) {
    text = t.abortText.empty() ? std::string("The request was aborted")
                               : "The request was aborted: " + t.abortText;
  } else if (t.readTimedOut) {
    text = "Read timed out.";
  } else if (t.tooLarge || curlCode == CURLE_FILESIZE_EXCEEDED) {
    text = "The answer is larger than " + std::to_string(FMaxBodySize) +
           " bytes, the most this client accepts";
  } else if (t.headersTooLarge) {
    text = "The answer's header lines are longer than " + std::to_string(kMaxHeaderBytes) +
           " bytes, the most this client accepts";
  } else if (curlCode == CURLE_UNSUPPORTED_PROTOCOL && FHttpsOnly) {
    char* target = nullptr;
    // After a refused redirect this is the target; if it equals the request's own URL, that URL
    // itself was refused.
    curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &target);
    const std::string to = target != nullptr ? target : "";
    text = to.empty() || to == mURL
               ? std::string("Only https URLs are allowed")
               : "A redirect to \"" + to + "\" was refused: only https URLs are allowed";
  } else {
    // The buffer usually says more than the general text of the code, but libcurl does not fill it
    // for each failure.
    text = t.errorBuffer[0] != 0 ? std::string(t.errorBuffer)
                                 : std::string(curl_easy_strerror(static_cast<CURLcode>(curlCode)));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  }
  text += " (URL: " + mURL + ")";
  if (curlCode == CURLE_PEER_FAILED_VERIFICATION || curlCode == CURLE_SSL_CACERT_BADFILE) {
    long verifyResult = 0;
    curl_easy_getinfo(h, CURLINFO_SSL_VERIFYRESULT, &verifyResult);
    // When the CA file cannot be loaded no chain has been checked, so the verify result says
    // nothing and the curl code decides.
    if (IsUntrustedIssuer(verifyResult) || curlCode == CURLE_SSL_CACERT_BADFILE) {
      const std::string caFile = EffectiveCAFile();
      const std::string appPath = TKVAppInfo::GetAppPath();
      std::string advice;
      {
        // The lock is held just for the copy and not while the message is put together.
        std::lock_guard lock(gDefaultCAMutex);
        advice = gUntrustedRootsAdvice;
      }
      text +=
          ". The trusted root certificates are " +
          (caFile.empty() ? std::string("those of the system") : "those of \"" + caFile + "\"") +
          "; " +
          (!advice.empty()
               ? advice
               : "a file \"cacert.pem\" beside the program (" +
                     (appPath.empty() ? std::string("in its folder") : appPath + "cacert.pem") +
                     ") names the roots to trust instead");
    }
  }
  return text;
}

// Runs the prepared transfer on the client's multi handle, waking at least every kPollMs so
// that the progress callback (abort check, read time-out) is consulted even when nothing moves.
int TKVHTTPClient::RunTransfer(Transfer& t) {
  CURL* h = static_cast<CURL*>(mHTTPClient);
  CURLM* m = static_cast<CURLM*>(mMulti);
  // Asked before the handle is added, so a request that is already cancelled opens no connection.
  if (t.CheckAbort()) return CURLE_ABORTED_BY_CALLBACK;
  if (curl_multi_add_handle(m, h) != CURLM_OK) return CURLE_FAILED_INIT;
  // Takes the handle out on each way out of the function; left in, it would make the next
  // request's add fail.
  struct Remove {
    CURLM* m;
    CURL* h;
    ~Remove() { curl_multi_remove_handle(m, h); }
  } remove{m, h};
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(m, &running);
    if (mc != CURLM_OK) return CURLE_FAILED_INIT;
    if (running == 0) {
      int queued = 0;
      // Stands as the result unless a completion message for this handle replaces it, so a missing
      // message is not read as success.
      result = CURLE_FAILED_INIT;
      while (CURLMsg* msg = curl_multi_info_read(m, &queued))
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) result = msg->data.result;
      break;
    }
    // Returns sooner when a socket is ready; the limit applies when nothing happens.
    mc = curl_multi_poll(m, nullptr, 0, kPollMs, nullptr);
    if (mc != CURLM_OK) return CURLE_FAILED_INIT;
  }
  long connects = 0;
  // A reused connection adds 0, and a redirect to another host can add one more, so the sum counts
  // real connects.
  if (curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK)
    mConnectionsOpened += static_cast<int>(connects);
  return result;
}

bool TKVHTTPClient::Perform(const char* method) {
  CURL* h = static_cast<CURL*>(mHTTPClient);
  // Declared before the guard below and thus destroyed after it: the handle lets go of the buffers
  // while they still exist.
  Transfer t;
  // The handle must not keep pointers into `t` once the request is over.
  struct Detach {
    CURL* h;
    ~Detach() {
      curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
      curl_easy_setopt(h, CURLOPT_NOPROGRESS, 1L);
      curl_easy_setopt(h, CURLOPT_XFERINFODATA, nullptr);
      curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
      curl_easy_setopt(h, CURLOPT_HEADERDATA, nullptr);
      curl_easy_setopt(h, CURLOPT_READDATA, nullptr);
      curl_easy_setopt(h, CURLOPT_SEEKDATA, nullptr);
    }
  } detach{h};
  try {
    PrepareRequest(t);
    // PrepareRequest has run SetupSSL for an https URL by now, so the pointer is set when mUseSSL
    // is true.
    if (mUseSSL && !mSSLIOHandler->available) {
      HandleFailure(t, CURLE_OK, "Could not load SSL library.\r\nReason: " + mSSLIOHandler->reason);
      // Must follow HandleFailure, which has just stored -1.
      mErrorCode = -2;
      return false;
    }
    if (FHttpsOnly && !BeginsWithNoCase(mURL, "https://")) {
      HandleFailure(t, CURLE_UNSUPPORTED_PROTOCOL,
                    "Only https URLs are allowed (URL: " + mURL + ")");
      return false;
    }
    const std::string_view m(method);
    if (m == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (m == "DELETE") {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "DELETE");
      t.discardBody = true;
    } else {
      if (mParams != nullptr) {
        // The body is read whole, from the stream's current position, so that its length is known
        // and OnSeek can go back in it.
        t.body.assign(std::istreambuf_iterator<char>(*mParams), std::istreambuf_iterator<char>());
        // Reaching the end sets other flags; bad() reports a real read error.
        if (mParams->bad()) throw Exception("The request body could not be read");
      }
      if (m == "POST") {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        // libcurl keeps this pointer without copying, so t.body must not change until the transfer
        // ends. The explicit size lets the body contain zero bytes.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, t.body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body.size()));
      } else {
        // An upload over HTTP is sent as PUT; libcurl fetches the body piece by piece through
        // OnRead.
        curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(h, CURLOPT_READFUNCTION, &Transfer::OnRead);
        curl_easy_setopt(h, CURLOPT_READDATA, &t);
        curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &Transfer::OnSeek);
        curl_easy_setopt(h, CURLOPT_SEEKDATA, &t);
        curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(t.body.size()));
      }
    }
    const int rc = RunTransfer(t);
    if (rc != CURLE_OK) {
      HandleFailure(t, rc, FailureText(t, rc));
      return false;
    }
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    // libcurl lets some answers without a readable status line through with code 0.
    if (code < 100) {
      HandleFailure(t, CURLE_WEIRD_SERVER_REPLY,
                    "The server's answer has no HTTP status line (URL: " + mURL + ")");
      return false;
    }
    // A complete answer counts as success whatever its status, 404 and 500 included, so callers
    // have to look at the response code themselves.
    mResponseCode = static_cast<int32_t>(code);
    mResponseText = t.statusLine;
    for (auto& line : t.headerLines) mResponseHeaders.Add(std::move(line));
    return true;
  } catch (const Exception& e) {
    HandleFailure(t, CURLE_OK, e.Message());
    return false;
  }
}

bool TKVHTTPClient::Get(const std::string& AURL) {
  ResetResponse();
  StoreRequest(AURL, nullptr);
  return Perform("GET");
}

bool TKVHTTPClient::Get(const std::string& AURL, const TKVStringList& AParams) {
  const std::string encoded = EncodeRequestParams(AParams);
  // With nothing to add, the URL is left as it is, without a '?'.
  if (encoded.empty()) return Get(AURL);
  std::string url = AURL;
  // Examples with the parameter a=1: "/api" becomes "/api/?a=1", "/api?x=1" becomes
  // "/api?x=1&a=1", and "/api?" becomes "/api?a=1".
  if (url.find('?') == std::string::npos) {
    if (url.empty() || url.back() != '/') url.push_back('/');
    url.push_back('?');
  } else if (url.back() != '?' && url.back() != '&') {
    url.push_back('&');
  }
  return Get(url + encoded);
}

bool TKVHTTPClient::Delete(const std::string& AURL) {
  ResetResponse();
  StoreRequest(AURL, nullptr);
  return Perform("DELETE");
}

bool TKVHTTPClient::Post(const std::string& AURL, std::istream& AParams,
                         const std::string& AContentType) {
  ResetResponse();
  // Set between the reset, which clears the field, and Perform, which reads it for the header.
  mContentType = AContentType;
  StoreRequest(AURL, &AParams);
  const bool ok = Perform("POST");
  mParams = nullptr;
  return ok;
}

bool TKVHTTPClient::Post(const std::string& AURL, const std::string& AParams,
                         const std::string& AContentType) {
  // The local stream lives until the inner Post returns, which covers the whole transfer.
  std::istringstream body(AParams);
  return Post(AURL, body, AContentType);
}

bool TKVHTTPClient::Post(const std::string& AURL, const TKVStringList& AParams,
                         const std::string& AContentType) {
  return Post(AURL, EncodeRequestParams(AParams), AContentType);
}

bool TKVHTTPClient::Put(const std::string& AURL, std::istream& AParams,
                        const std::string& AContentType) {
  ResetResponse();
  // The same order as in Post: after the reset and before Perform.
  mContentType = AContentType;
  StoreRequest(AURL, &AParams);
  const bool ok = Perform("PUT");
  mParams = nullptr;
  return ok;
}

bool TKVHTTPClient::Put(const std::string& AURL, const std::string& AParams,
                        const std::string& AContentType) {
  std::istringstream body(AParams);
  return Put(AURL, body, AContentType);
}

// Fetches into memory first, so the size cap applies and a failed request does not touch the file.
// A failed write raises and leaves the data in mDataStream.
bool TKVHTTPClient::DownloadFile(const std::string& AURL, const std::string& AFileName) {
  const bool ok = Get(AURL);
  if (ok) {
    // Replaced atomically, so a failed write leaves an earlier file of that name as it was.
    if (const int e = WriteFileAtomic(AFileName, mDataStream.data(), mDataStream.size(), 0666)) {
      throw Exception("Cannot create file \"" + AFileName + "\". " +
                      SystemErrorText(ErrnoToWinError(e, /*isPath=*/true)));
    }
    // After a successful save the data is dropped, so GetDataBytes and GetDataAsString return
    // nothing.
    mDataStream.clear();
  }
  return ok;
}

std::vector<uint8_t> TKVHTTPClient::GetDataBytes() const {
  // Copies byte for byte, zero bytes included; the client keeps its own data until the next
  // request.
  return std::vector<uint8_t>(mDataStream.begin(), mDataStream.end());
}

std::string TKVHTTPClient::GetDataAsString() const {
  return mDataStream;
}

}  // namespace kv
