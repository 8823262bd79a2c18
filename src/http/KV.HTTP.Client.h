// TKVHTTPClient: a small synchronous HTTP/HTTPS client over libcurl (OpenSSL backend).
//
// Each request method runs one complete request on the calling thread, keeps the whole response
// body in memory and reports the outcome through its Boolean result and the read-only properties.
// It never raises for network, TLS or HTTP failures:
//
//   outcome                              result  ResponseCode  ErrorCode
//   any status (2xx..5xx, after redirects) true    status        0
//   connection or socket failure          false   0             Windows Sockets number, or -1
//   TLS layer unavailable                 false   0             -2
//   other failure (TLS handshake, certificate or host check, protocol, time-out, deadline,
//   abort, answer over the size cap, a URL or redirect refused by HttpsOnly)
//                                         false   0             -1 (the last reply code when
//                                                               the redirect limit was passed)
//
// Every request begins by clearing what the previous one left (code, text, headers, body). A
// failed request's ErrorMessage is libcurl's own text followed by " (URL: <url>)"; for a server
// certificate that no trusted root vouches for, it goes on with where the trusted roots come
// from and that a "cacert.pem" beside the program names them.
//
// TLS 1.2 is the one protocol version offered; the server's certificate and host name are always
// verified. Trusted roots, first match wins: the client's CAFile, the process-wide default CA
// file, a "cacert.pem" beside the program, the system trust store.
//
// One libcurl handle serves the client's whole life. With KeepAlive on, a connection stays open
// after a request and the next request to the same server reuses it (one TLS handshake for many
// requests); off (the default), every request opens its own connection and closes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

// A list of text lines with look-up by name: a line's name is the text before its first
// NameValueSeparator, its value the text after it (kept as it is: no trimming). Names are
// compared without regard to ASCII case.
class TKVStringList {
 public:
  explicit TKVStringList(char nameValueSeparator = '=') : mSeparator(nameValueSeparator) {}

  char NameValueSeparator() const { return mSeparator; }
  void SetNameValueSeparator(char separator) { mSeparator = separator; }

  void Add(std::string line) { mLines.push_back(std::move(line)); }
  // Adds name, separator, value.
  void AddPair(std::string_view name, std::string_view value);
  void Clear() { mLines.clear(); }
  size_t Count() const { return mLines.size(); }
  bool Empty() const { return mLines.empty(); }
  const std::string& operator[](size_t index) const { return mLines.at(index); }
  const std::vector<std::string>& Lines() const { return mLines; }
  auto begin() const { return mLines.begin(); }
  auto end() const { return mLines.end(); }

  // The name of line `index`: empty when the line holds no separator.
  std::string Names(size_t index) const;
  // The value of line `index`: empty when the line holds no separator.
  std::string ValueFromIndex(size_t index) const;
  // Index of the first line named `name`, or -1.
  int IndexOfName(std::string_view name) const;
  // Value of the first line named `name`, or the empty text.
  std::string Values(std::string_view name) const;
  // Every line followed by CR LF.
  std::string Text() const;

 private:
  char mSeparator;
  std::vector<std::string> mLines;
};

// Proxy settings of a client; an empty ProxyServer means no proxy (proxy variables of the
// environment are never consulted).
struct TKVProxyConnectionInfo {
  std::string ProxyServer;
  uint16_t ProxyPort = 0;
  std::string ProxyUsername;
  std::string ProxyPassword;
  void Clear() { *this = TKVProxyConnectionInfo(); }
};

// Form encoding of name=value lines: name and value percent-encoded separately (RFC 3986
// unreserved characters kept), a line without '=' encoded whole, lines joined by '&'.
std::string EncodeRequestParams(const TKVStringList& params);

class TKVHTTPClient {
 public:
  static constexpr size_t kDefaultMaxBodySize = 8u * 1024 * 1024;
  static constexpr int32_t kDefaultDeadlineMs = 120000;

  TKVHTTPClient();
  ~TKVHTTPClient();
  TKVHTTPClient(const TKVHTTPClient&) = delete;
  TKVHTTPClient& operator=(const TKVHTTPClient&) = delete;

  // GET; the response body goes to the data stream.
  bool Get(const std::string& AURL);
  // GET with query parameters (name=value lines, form-encoded). An empty encoding requests AURL
  // unchanged; otherwise a URL without '?' gets '/' (unless it ends with one), '?' and the
  // parameters, and a URL that already holds a query gets '&' and the parameters.
  bool Get(const std::string& AURL, const TKVStringList& AParams);
  // DELETE without body; the response body is not kept.
  bool Delete(const std::string& AURL);
  // POST of the stream's content from its current position; the stream stays the caller's.
  bool Post(const std::string& AURL, std::istream& AParams, const std::string& AContentType);
  // POST of the text's bytes (UTF-8, no byte-order mark); an empty text sends an empty body.
  bool Post(const std::string& AURL, const std::string& AParams, const std::string& AContentType);
  // POST of name=value lines, form-encoded (EncodeRequestParams).
  bool Post(const std::string& AURL, const TKVStringList& AParams, const std::string& AContentType);
  bool Put(const std::string& AURL, std::istream& AParams, const std::string& AContentType);
  bool Put(const std::string& AURL, const std::string& AParams, const std::string& AContentType);
  // Get(AURL); when it returns true the body (whatever the status) is written to AFileName,
  // which is created or replaced, and the data stream is emptied. A false result writes no
  // file. Raises Exception ("Cannot create file ...") when the file cannot be written; an
  // earlier file of that name is then left as it was.
  bool DownloadFile(const std::string& AURL, const std::string& AFileName);

  // A copy of the whole response body.
  std::vector<uint8_t> GetDataBytes() const;
  // The whole response body as UTF-8 text (its bytes as received).
  std::string GetDataAsString() const;

  const std::string& ContentType() const { return mContentType; }
  int32_t ErrorCode() const { return mErrorCode; }
  const std::string& ErrorMessage() const { return mErrorMessage; }
  const std::string& URL() const { return mURL; }
  void SetURL(std::string url) { mURL = std::move(url); }
  TKVProxyConnectionInfo& ProxyParams() { return mProxyParameters; }
  // The response body of the last request, as bytes.
  const std::string& DataStream() const { return mDataStream; }
  int32_t ResponseCode() const { return mResponseCode; }
  // The status line of the last response as received, e.g. "HTTP/1.1 200 OK".
  const std::string& ResponseText() const { return mResponseText; }
  // Raw header lines of the last (final) response, name/value separator ':'.
  const TKVStringList& ResponseRawHeaders() const { return mResponseHeaders; }
  // The underlying libcurl easy handle (CURL*).
  void* IdHTTPClient() const { return mHTTPClient; }
  std::string DataAsString() const { return GetDataAsString(); }
  std::vector<uint8_t> DataBytes() const { return GetDataBytes(); }
  // Extra request headers as name=value lines.
  TKVStringList& CustomHeaders() { return mCustomHeaders; }
  // Milliseconds; -1 keeps the default (connect 30 s; read: 60 s without any data moving).
  // A read time-out of 0 means none; a connect time-out of 0 leaves libcurl's own limit.
  int32_t ConnectTimeout() const { return FConnectTimeout; }
  void SetConnectTimeout(int32_t ms) { FConnectTimeout = ms; }
  int32_t ReadTimeout() const { return FReadTimeout; }
  void SetReadTimeout(int32_t ms) { FReadTimeout = ms; }
  // Overall deadline of one request in milliseconds, from its start to its last byte, redirects
  // included; -1 keeps the default (2 minutes), 0 means none. Past it the request fails with
  // libcurl's "Operation timed out ..." text.
  int32_t Deadline() const { return FDeadline; }
  void SetDeadline(int32_t ms) { FDeadline = ms; }
  // Largest response body accepted, in bytes (default 8 MiB). A longer answer ends the request
  // as a failure ("The answer ... is larger than N bytes ..."); the body held never grows past
  // the cap (what arrived up to it stays readable).
  size_t MaxBodySize() const { return FMaxBodySize; }
  void SetMaxBodySize(size_t bytes) { FMaxBodySize = bytes; }
  // When true, only https URLs are requested and a redirect may lead only to an https URL; any
  // other URL fails the request before anything is sent to it. Off by default.
  bool HttpsOnly() const { return FHttpsOnly; }
  void SetHttpsOnly(bool value) { FHttpsOnly = value; }
  // Called on the requesting thread before a request is sent and at least every 100 ms while it
  // runs (connecting, waiting, transferring); true ends the request at once as a failure ("The
  // request was aborted"). Empty (the default) means never. An exception it raises ends the
  // request the same way, its text becoming the message.
  using TAbortCheck = std::function<bool()>;
  const TAbortCheck& AbortCheck() const { return FAbortCheck; }
  void SetAbortCheck(TAbortCheck check) { FAbortCheck = std::move(check); }
  // True: connections stay open after a request (until the client is destroyed) and the next
  // request to the same server reuses one; a kept connection that the server has closed in the
  // meantime is replaced by a fresh one and the request sent again. False (the default): every
  // request opens a fresh connection and closes it.
  bool KeepAlive() const { return FKeepAlive; }
  void SetKeepAlive(bool value) { FKeepAlive = value; }
  // Connections opened since the client was made (a reused one is not counted again).
  int ConnectionsOpened() const { return mConnectionsOpened; }

  // PEM file of the roots this client trusts for HTTPS, instead of the default ones.
  const std::string& CAFile() const { return mCAFile; }
  void SetCAFile(std::string fileName) { mCAFile = std::move(fileName); }

  // PEM file of the roots every client of the process trusts when its own CAFile is empty;
  // the empty text restores the default (cacert.pem beside the program, else the system).
  static void SetDefaultCAFile(std::string fileName);
  static std::string DefaultCAFile();
  // What a refusal of an untrusted CA certificate says about giving other roots, after
  // "The trusted root certificates are ...; ". Empty (the default): a "cacert.pem" beside the
  // program. Programs without a window name their own option and settings file.
  static void SetUntrustedRootsAdvice(std::string advice);

 private:
  struct TLSSettings;
  struct Transfer;

  void ResetResponse();
  void StoreRequest(const std::string& AURL, std::istream* AParams);
  void PrepareRequest(Transfer& transfer);
  void SetupSSL(Transfer& transfer);
  bool Perform(const char* method);
  void HandleFailure(Transfer& transfer, int curlCode, const std::string& message);
  std::string FailureText(Transfer& transfer, int curlCode) const;
  int RunTransfer(Transfer& transfer);
  std::string EffectiveCAFile() const;

  void* mHTTPClient = nullptr;  // CURL*
  std::unique_ptr<TLSSettings> mSSLIOHandler;
  std::string mDataStream;
  std::string mURL;
  TKVProxyConnectionInfo mProxyParameters;
  int32_t mErrorCode = 0;
  std::string mErrorMessage;
  std::string mResponseText;
  TKVStringList mResponseHeaders{':'};
  int32_t mResponseCode = 0;
  std::istream* mParams = nullptr;
  std::string mContentType;
  bool mUseSSL = false;
  TKVStringList mCustomHeaders{'='};
  int32_t FReadTimeout = -1;
  int32_t FConnectTimeout = -1;
  int32_t FDeadline = -1;
  size_t FMaxBodySize = kDefaultMaxBodySize;
  bool FHttpsOnly = false;
  bool FKeepAlive = false;
  TAbortCheck FAbortCheck;
  std::string mCAFile;
  void* mMulti = nullptr;  // CURLM*: runs the transfers and holds the open connections
  int mConnectionsOpened = 0;
};

}  // namespace kv
