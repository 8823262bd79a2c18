/*
 * Talks to DNS servers through ldns, both to ask questions and to send signed updates. Questions
 * put through ldns go by way of Ask, which turns transport failures and error codes into
 * EKVDnsException but lets NXDOMAIN through as an ordinary answer; RecordsOf then picks the wanted
 * records from a section. TKVDnsLookup keeps one resolver for its lifetime, while QueryTxtAt
 * builds a new one per call, bound to a single server. UpdateTxtRecord uses no resolver: it signs,
 * encodes and sends the message itself over TCP and checks the signature on the raw bytes of the
 * reply.
 */
#include "KVDnsClient.h"

#include <arpa/inet.h>
#include <ldns/ldns.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace kv {
namespace {

struct TPktFree {
  void operator()(ldns_pkt* p) const noexcept { ldns_pkt_free(p); }
};
struct TRdfFree {
  void operator()(ldns_rdf* r) const noexcept { ldns_rdf_deep_free(r); }
};
struct TResolverFree {
  void operator()(ldns_resolver* r) const noexcept { ldns_resolver_deep_free(r); }
};
struct TRrListFree {
  void operator()(ldns_rr_list* l) const noexcept { ldns_rr_list_deep_free(l); }
};
struct TBufferFree {
  void operator()(ldns_buffer* b) const noexcept { ldns_buffer_free(b); }
};
struct TMallocFree {
  void operator()(void* p) const noexcept { std::free(p); }
};
using TPkt = std::unique_ptr<ldns_pkt, TPktFree>;
using TRdf = std::unique_ptr<ldns_rdf, TRdfFree>;
using TResolver = std::unique_ptr<ldns_resolver, TResolverFree>;
using TRrList = std::unique_ptr<ldns_rr_list, TRrListFree>;

std::string Absolute(const std::string& AName) {
  // The trailing dot marks the name as complete. Canonicalising first keeps it from being doubled:
  // "Example.org." and "example.org" both give "example.org.".
  std::string name = CanonicalDnsName(AName);
  return name + ".";
}

TRdf DnameOf(const std::string& AName) {
  if (!IsDnsRecordName(AName)) throw EKVDnsException("\"" + AName + "\" is not a DNS name");
  TRdf rdf(ldns_dname_new_frm_str(Absolute(AName).c_str()));
  if (!rdf) throw EKVDnsException("\"" + AName + "\" is not a DNS name");
  return rdf;
}

std::string RdfText(const ldns_rdf* ARdf) {
  char* text = ldns_rdf2str(ARdf);
  if (!text) return {};
  std::string result(text);
  std::free(text);
  return result;
}

std::string OwnerOf(const ldns_rr* ARr) {
  // ldns writes names with a trailing dot and in the case the server sent; the canonical form
  // makes them comparable with our own names. The root comes out as an empty string.
  return CanonicalDnsName(RdfText(ldns_rr_owner(ARr)));
}

std::string RcodeText(int ARcode) {
  const ldns_lookup_table* entry = ldns_lookup_by_id(ldns_rcodes, ARcode);
  return entry ? entry->name : "rcode " + std::to_string(ARcode);
}

std::string TsigErrorText(int AError) {
  // These codes start at 16 and do not fit the four-bit RCODE of the message header, so they
  // travel in the TSIG record and need names of their own.
  switch (AError) {
    case 16:
      return "BADSIG";
    case 17:
      return "BADKEY";
    case 18:
      return "BADTIME";
    case 22:
      return "BADTRUNC";
    default:
      return "TSIG error " + std::to_string(AError);
  }
}

std::string TypeText(ldns_rr_type AType) {
  char* text = ldns_rr_type2str(AType);
  std::string result = text ? text : "?";
  std::free(text);
  return result;
}

TRdf AddressRdf(const std::string& AAddress) {
  in6_addr probe{};
  const bool v6 = ::inet_pton(AF_INET6, AAddress.c_str(), &probe) == 1;
  TRdf rdf(ldns_rdf_new_frm_str(v6 ? LDNS_RDF_TYPE_AAAA : LDNS_RDF_TYPE_A, AAddress.c_str()));
  if (!rdf) throw EKVDnsException("\"" + AAddress + "\" is not an IP address");
  return rdf;
}

bool IsIpAddress(const std::string& AText) {
  in6_addr a6{};
  in_addr a4{};
  return ::inet_pton(AF_INET6, AText.c_str(), &a6) == 1 ||
         ::inet_pton(AF_INET, AText.c_str(), &a4) == 1;
}

std::string ServerText(const std::string& AAddress, uint16_t APort) {
  return (AAddress.find(':') != std::string::npos ? "[" + AAddress + "]" : AAddress) + ":" +
         std::to_string(APort);
}

// A resolver that asks the one server.
TResolver ResolverAt(const std::string& AAddress, uint16_t APort, bool ARecursive, int ATimeout) {
  TResolver res(ldns_resolver_new());
  if (!res) throw EKVDnsException("Out of memory for a DNS resolver");
  TRdf addr = AddressRdf(AAddress);
  // ldns stores a copy of the address, so addr may be freed at the end of this function while the
  // resolver lives on.
  if (ldns_resolver_push_nameserver(res.get(), addr.get()) != LDNS_STATUS_OK)
    throw EKVDnsException("The DNS server " + ServerText(AAddress, APort) + " cannot be used");
  ldns_resolver_set_port(res.get(), APort);
  ldns_resolver_set_recursive(res.get(), ARecursive);
  ldns_resolver_set_timeout(res.get(), timeval{ATimeout, 0});
  // A second try follows a failed one after a pause, so a silent server can hold the caller for
  // longer than ATimeout seconds.
  ldns_resolver_set_retry(res.get(), 2);
  ldns_resolver_set_retrans(res.get(), 1);
  ldns_resolver_set_random(res.get(), false);
  ldns_resolver_set_defnames(res.get(), false);
  ldns_resolver_set_dnsrch(res.get(), false);
  return res;
}

// Sends the question; raises for no answer and for errors other than NXDOMAIN.
TPkt Ask(ldns_resolver* ARes, const std::string& AResolverText, const std::string& AName,
         ldns_rr_type AType) {
  TRdf name = DnameOf(AName);
  ldns_pkt* raw = nullptr;
  // With RD set, a resolver looks further on our behalf; without it, an authoritative server
  // reports what it holds itself, which is what QueryTxtAt needs.
  const uint16_t flags = ldns_resolver_recursive(ARes) ? LDNS_RD : 0;
  const ldns_status st = ldns_resolver_send(&raw, ARes, name.get(), AType, LDNS_RR_CLASS_IN, flags);
  // Owned before the status is looked at, so a packet returned along with an error is freed too.
  TPkt pkt(raw);
  if (st != LDNS_STATUS_OK || !pkt)
    throw EKVDnsException("The DNS server " + AResolverText + " did not answer the question " +
                          CanonicalDnsName(AName) + " " + TypeText(AType) + ": " +
                          ldns_get_errorstr_by_id(st));
  const int rcode = ldns_pkt_get_rcode(pkt.get());
  // NXDOMAIN counts as an answer: a record not yet written, or a name without a CNAME, must reach
  // the callers as an empty result, and FindZone reads the SOA that comes with it in the authority
  // section.
  if (rcode != LDNS_RCODE_NOERROR && rcode != LDNS_RCODE_NXDOMAIN)
    throw EKVDnsException("The DNS server " + AResolverText + " answered the question " +
                          CanonicalDnsName(AName) + " " + TypeText(AType) + " with " +
                          RcodeText(rcode));
  return pkt;
}

// The records of `AType` owned by `AOwner` in a section of the answer.
std::vector<ldns_rr*> RecordsOf(ldns_rr_list* ASection, const std::string& AOwner,
                                ldns_rr_type AType) {
  // The returned pointers belong to the packet, so a caller must keep its TPkt alive while using
  // them. An empty AOwner matches every owner, which FindZone needs for the authority section and
  // Addresses for records behind a CNAME. A null section gives an empty result.
  std::vector<ldns_rr*> rrs;
  const std::string owner = CanonicalDnsName(AOwner);
  for (size_t i = 0; ASection && i < ldns_rr_list_rr_count(ASection); ++i) {
    ldns_rr* rr = ldns_rr_list_rr(ASection, i);
    if (ldns_rr_get_type(rr) == AType && (AOwner.empty() || OwnerOf(rr) == owner))
      rrs.push_back(rr);
  }
  return rrs;
}

std::string TxtOf(const ldns_rr* ARr) {
  std::string text;
  // A TXT record can hold several strings, each led by its own length byte. They are joined
  // without a separator, so "ab" and "cd" become "abcd".
  for (size_t k = 0; k < ldns_rr_rd_count(ARr); ++k) {
    const ldns_rdf* rdf = ldns_rr_rdf(ARr, k);
    if (ldns_rdf_get_type(rdf) != LDNS_RDF_TYPE_STR || ldns_rdf_size(rdf) < 1) continue;
    const uint8_t* data = ldns_rdf_data(rdf);
    // The length byte is capped by the bytes really present, so a wrong one cannot cause a read
    // past the end of the data.
    const size_t len = std::min<size_t>(data[0], ldns_rdf_size(rdf) - 1);
    text.append(reinterpret_cast<const char*>(data + 1), len);
  }
  return text;
}

}  // namespace

// ---- servers ----------------------------------------------------------------------------------

TKVDnsServer TKVDnsServer::FromText(const std::string& AText, uint16_t ADefaultPort) {
  const auto bad = [&](const std::string& AWhy) {
    return EKVDnsException("The DNS server \"" + AText + "\" is not valid: " + AWhy +
                           " (expected address, address:port, [IPv6]:port or host name)");
  };
  if (AText.empty()) throw bad("it is empty");
  for (char c : AText)
    if (static_cast<unsigned char>(c) <= ' ') throw bad("it holds a blank or control character");
  TKVDnsServer server;
  server.Port = ADefaultPort;
  std::string host = AText;
  std::string port;
  if (host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string::npos) throw bad("\"[\" without \"]\"");
    const std::string rest = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!rest.empty()) {
      if (rest.front() != ':') throw bad("text after \"]\"");
      port = rest.substr(1);
    }
  } else if (std::count(host.begin(), host.end(), ':') == 1) {
    const size_t colon = host.find(':');
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  // A colon with nothing after it, as in "ns1.example.org:", is an error and not a request for the
  // default port.
  if (!port.empty() || AText.back() == ':') {
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
      throw bad("the port is not a number");
    // At most five digits get this far, so the value is 99999 at most and strtol cannot overflow.
    const long value = std::strtol(port.c_str(), nullptr, 10);
    if (value < 1 || value > 65535) throw bad("the port is not between 1 and 65535");
    server.Port = static_cast<uint16_t>(value);
  }
  if (!IsIpAddress(host) && !IsDnsRecordName(host)) throw bad("no address or host name");
  server.Host = IsIpAddress(host) ? host : CanonicalDnsName(host);
  return server;
}

std::string TKVDnsServer::Text() const {
  return ServerText(Host, Port);
}

// ---- the lookup resolver ----------------------------------------------------------------------

struct TKVDnsLookup::TImpl {
  TResolver Res;
  std::string Text;
  int Timeout = 5;
};

TKVDnsLookup::TKVDnsLookup(const std::string& AResolver, int ATimeoutSeconds)
    : FImpl(std::make_unique<TImpl>()) {
  FImpl->Timeout = ATimeoutSeconds;
  if (AResolver.empty()) {
    ldns_resolver* raw = nullptr;
    const ldns_status st = ldns_resolver_new_frm_file(&raw, nullptr);
    FImpl->Res.reset(raw);
    if (st != LDNS_STATUS_OK || !raw)
      throw EKVDnsException(std::string("The machine's DNS resolvers (/etc/resolv.conf) cannot "
                                        "be used: ") +
                            ldns_get_errorstr_by_id(st));
    ldns_resolver_set_timeout(raw, timeval{ATimeoutSeconds, 0});
    ldns_resolver_set_retry(raw, 2);
    // The file may name search domains; a lookup here must use the full name as given and not try
    // it with one of them appended.
    ldns_resolver_set_defnames(raw, false);
    ldns_resolver_set_dnsrch(raw, false);
    FImpl->Text = "of the machine (/etc/resolv.conf)";
  } else {
    const TKVDnsServer server = TKVDnsServer::FromText(AResolver);
    if (!IsIpAddress(server.Host))
      throw EKVDnsException("The DNS resolver \"" + AResolver + "\" must be given by address");
    FImpl->Res = ResolverAt(server.Host, server.Port, true, ATimeoutSeconds);
    FImpl->Text = server.Text();
  }
}

TKVDnsLookup::~TKVDnsLookup() = default;

std::string TKVDnsLookup::ResolverText() const {
  return FImpl->Text;
}

std::string TKVDnsLookup::FollowCname(const std::string& AName) {
  std::string name = CanonicalDnsName(AName);
  std::vector<std::string> seen{name};
  // Each round asks for one CNAME, so every hop is checked for validity and for loops. A name
  // without a CNAME ends the walk and is the result: if a.example.org points at b.example.net and
  // that has no CNAME, two questions are asked and b.example.net is returned.
  for (int step = 0; step < 8; ++step) {
    TPkt pkt = Ask(FImpl->Res.get(), FImpl->Text, name, LDNS_RR_TYPE_CNAME);
    const std::vector<ldns_rr*> cnames =
        RecordsOf(ldns_pkt_answer(pkt.get()), name, LDNS_RR_TYPE_CNAME);
    if (cnames.empty() || ldns_rr_rd_count(cnames.front()) < 1) return name;
    const std::string target = CanonicalDnsName(RdfText(ldns_rr_rdf(cnames.front(), 0)));
    if (!IsDnsRecordName(target))
      throw EKVDnsException("The CNAME record of " + name + " points at no valid name");
    if (std::find(seen.begin(), seen.end(), target) != seen.end())
      throw EKVDnsException("The CNAME records of " + CanonicalDnsName(AName) + " form a loop");
    seen.push_back(target);
    name = target;
  }
  throw EKVDnsException("The CNAME records of " + CanonicalDnsName(AName) +
                        " go on for more than 8 steps");
}

std::string TKVDnsLookup::FindZone(const std::string& AName) {
  std::string candidate = CanonicalDnsName(AName);
  while (!candidate.empty()) {
    TPkt pkt = Ask(FImpl->Res.get(), FImpl->Text, candidate, LDNS_RR_TYPE_SOA);
    for (ldns_rr* rr : RecordsOf(ldns_pkt_answer(pkt.get()), candidate, LDNS_RR_TYPE_SOA))
      return OwnerOf(rr);
    // A name without records of its own: the answer's authority names the zone.
    for (ldns_rr* rr : RecordsOf(ldns_pkt_authority(pkt.get()), "", LDNS_RR_TYPE_SOA)) {
      const std::string zone = OwnerOf(rr);
      // The root zone is an empty string here, and IsInZone accepts it for every name, so it has
      // to be ruled out separately. The IsInZone test passes over the SOA of an unrelated zone,
      // such as that of a CNAME target.
      if (IsInZone(candidate, zone) && !zone.empty()) return zone;
    }
    const size_t dot = candidate.find('.');
    candidate = dot == std::string::npos ? std::string() : candidate.substr(dot + 1);
  }
  throw EKVDnsException("No zone was found for " + CanonicalDnsName(AName) + ": the resolver " +
                        FImpl->Text + " gave no SOA record for it or a parent");
}

std::vector<std::string> TKVDnsLookup::Addresses(const std::string& AHost) {
  if (IsIpAddress(AHost)) return {AHost};
  std::vector<std::string> result;
  for (const ldns_rr_type type : {LDNS_RR_TYPE_A, LDNS_RR_TYPE_AAAA}) {
    TPkt pkt = Ask(FImpl->Res.get(), FImpl->Text, AHost, type);
    // The answer may reach the address through CNAMEs: every address record of it counts.
    for (ldns_rr* rr : RecordsOf(ldns_pkt_answer(pkt.get()), "", type))
      if (ldns_rr_rd_count(rr) >= 1) result.push_back(RdfText(ldns_rr_rdf(rr, 0)));
  }
  return result;
}

std::vector<TKVNameServer> TKVDnsLookup::NameServers(const std::string& AZone) {
  TPkt pkt = Ask(FImpl->Res.get(), FImpl->Text, AZone, LDNS_RR_TYPE_NS);
  std::vector<TKVNameServer> servers;
  for (ldns_rr* rr : RecordsOf(ldns_pkt_answer(pkt.get()), AZone, LDNS_RR_TYPE_NS)) {
    if (ldns_rr_rd_count(rr) < 1) continue;
    TKVNameServer ns;
    ns.Name = CanonicalDnsName(RdfText(ldns_rr_rdf(rr, 0)));
    ns.Addresses = Addresses(ns.Name);
    // A server without addresses stops the lookup instead of being left out, since
    // WaitUntilVisible would otherwise report success without having asked it.
    if (ns.Addresses.empty())
      throw EKVDnsException("The name server " + ns.Name + " of the zone " +
                            CanonicalDnsName(AZone) + " has no address");
    servers.push_back(std::move(ns));
  }
  if (servers.empty())
    throw EKVDnsException("The resolver " + FImpl->Text + " knows no NS record of the zone " +
                          CanonicalDnsName(AZone));
  // The order of NS records in an answer can vary; sorting by name keeps the order of questions
  // and messages steady.
  std::sort(servers.begin(), servers.end(),
            [](const TKVNameServer& a, const TKVNameServer& b) { return a.Name < b.Name; });
  return servers;
}

std::vector<std::string> QueryTxtAt(const std::string& AAddress, uint16_t APort,
                                    const std::string& AName, int ATimeoutSeconds) {
  // Bound to the one address, so the answer comes from that server and no other. The owner must
  // match AName below, so values reached through a CNAME are not returned; Present has already
  // followed the CNAMEs when it sets the record name.
  TResolver res = ResolverAt(AAddress, APort, false, ATimeoutSeconds);
  TPkt pkt = Ask(res.get(), ServerText(AAddress, APort), AName, LDNS_RR_TYPE_TXT);
  std::vector<std::string> texts;
  for (ldns_rr* rr : RecordsOf(ldns_pkt_answer(pkt.get()), AName, LDNS_RR_TYPE_TXT))
    texts.push_back(TxtOf(rr));
  return texts;
}

// ---- RFC 2136 -----------------------------------------------------------------------------------

namespace {

// The server's addresses: itself when it is one, else what the machine's resolver gives.
std::vector<std::string> ServerAddresses(const TKVDnsServer& AServer) {
  if (IsIpAddress(AServer.Host)) return {AServer.Host};
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(AServer.Host.c_str(), nullptr, &hints, &list) != 0 || !list)
    throw EKVDnsException("The DNS server " + AServer.Text() + " has no address");
  std::vector<std::string> result;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* addr =
        ai->ai_family == AF_INET6
            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr)
            : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr);
    if (::inet_ntop(ai->ai_family, addr, text, sizeof text))
      if (std::find(result.begin(), result.end(), text) == result.end()) result.push_back(text);
  }
  ::freeaddrinfo(list);
  return result;
}

ldns_rr* NewTxtRr(const std::string& AName, const std::string& AValue, bool AAdd, uint32_t ATtl) {
  ldns_rr* rr = ldns_rr_new();
  if (!rr) throw EKVDnsException("Out of memory for a DNS record");
  ldns_rr_set_owner(rr, DnameOf(AName).release());
  ldns_rr_set_type(rr, LDNS_RR_TYPE_TXT);
  // RFC 2136 section 2.5: class NONE, TTL 0 deletes this one record of the set.
  ldns_rr_set_class(rr, AAdd ? LDNS_RR_CLASS_IN : LDNS_RR_CLASS_NONE);
  ldns_rr_set_ttl(rr, AAdd ? ATtl : 0);
  if (AValue.size() > 255) {
    ldns_rr_free(rr);
    throw EKVDnsException("A TXT value of more than 255 characters is not written");
  }
  // In wire form a TXT string is one length byte followed by the text, which is where the limit of
  // 255 comes from. A dns-01 value of 43 characters becomes 44 bytes, the first of them 43.
  std::vector<uint8_t> data;
  data.push_back(static_cast<uint8_t>(AValue.size()));
  data.insert(data.end(), AValue.begin(), AValue.end());
  ldns_rr_push_rdf(rr, ldns_rdf_new_frm_data(LDNS_RDF_TYPE_STR, data.size(), data.data()));
  return rr;
}

}  // namespace

void UpdateTxtRecord(const TKVDnsServer& AServer, const std::string& AZone,
                     const std::string& AName, const std::string& AValue, bool AAdd,
                     const TKVTsigKey& AKey, uint32_t ATtl, int ATimeoutSeconds) {
  const std::string what = std::string(AAdd ? "the addition of " : "the removal of ") +
                           "the TXT record " + CanonicalDnsName(AName);
  if (!IsInZone(CanonicalDnsName(AName), CanonicalDnsName(AZone)))
    throw EKVDnsException("The record " + CanonicalDnsName(AName) + " is not in the zone " +
                          CanonicalDnsName(AZone));
  TRrList updates(ldns_rr_list_new());
  ldns_rr_list_push_rr(updates.get(), NewTxtRr(AName, AValue, AAdd, ATtl));
  TPkt query(ldns_update_pkt_new(DnameOf(AZone).release(), LDNS_RR_CLASS_IN, nullptr, updates.get(),
                                 nullptr));
  if (!query) throw EKVDnsException("Out of memory for a DNS update");
  // The order of these steps matters: the id is set first because the signature covers it, and
  // encoding comes after signing so that the bytes sent contain the TSIG record.
  ldns_pkt_set_random_id(query.get());
  const std::string keyName = Absolute(AKey.Name());
  const std::string algorithm = AKey.Algorithm() + ".";
  // The 300 is the fudge in seconds: the signature holds while the server's clock is within that
  // distance of ours.
  ldns_status st = ldns_pkt_tsig_sign(query.get(), keyName.c_str(), AKey.Secret().c_str(), 300,
                                      algorithm.c_str(), nullptr);
  if (st != LDNS_STATUS_OK)
    throw EKVDnsException("The update cannot be signed with the key \"" + AKey.Name() +
                          "\": " + ldns_get_errorstr_by_id(st));
  std::unique_ptr<ldns_buffer, TBufferFree> wire(ldns_buffer_new(LDNS_MAX_PACKETLEN));
  if (!wire || ldns_pkt2buffer_wire(wire.get(), query.get()) != LDNS_STATUS_OK)
    throw EKVDnsException("The update cannot be encoded");

  std::string lastError;
  // The same signed bytes go to each address in turn. A failed exchange moves on to the next
  // address, while a reply of any kind ends the loop by return or by exception. lastError keeps
  // the latest failure for the final message.
  for (const std::string& address : ServerAddresses(AServer)) {
    const std::string serverText = ServerText(address, AServer.Port);
    TRdf addr = AddressRdf(address);
    size_t ssLen = 0;
    std::unique_ptr<sockaddr_storage, TMallocFree> ss(
        ldns_rdf2native_sockaddr_storage(addr.get(), AServer.Port, &ssLen));
    if (!ss) continue;
    uint8_t* answerWire = nullptr;
    size_t answerSize = 0;
    st = ldns_tcp_send(&answerWire, wire.get(), ss.get(), static_cast<socklen_t>(ssLen),
                       timeval{ATimeoutSeconds, 0}, &answerSize);
    std::unique_ptr<uint8_t, TMallocFree> answerOwner(answerWire);
    if (st != LDNS_STATUS_OK || !answerWire) {
      lastError = "The DNS server " + serverText + " did not answer " + what + ": " +
                  ldns_get_errorstr_by_id(st);
      continue;
    }
    ldns_pkt* raw = nullptr;
    st = ldns_wire2pkt(&raw, answerWire, answerSize);
    TPkt answer(raw);
    if (st != LDNS_STATUS_OK || !answer || ldns_pkt_id(answer.get()) != ldns_pkt_id(query.get()))
      throw EKVDnsException("The DNS server " + serverText + " gave no valid answer to " + what);
    const int rcode = ldns_pkt_get_rcode(answer.get());
    const ldns_rr* tsig = ldns_pkt_tsig(answer.get());
    int tsigError = 0;
    // Field 5 of a TSIG record is its error code; the count is checked first because a shorter
    // record has no such field.
    if (tsig && ldns_rr_rd_count(tsig) > 5) tsigError = ldns_rdf2native_int16(ldns_rr_rdf(tsig, 5));
    // A refusal is looked at before the signature: a server that does not know the key cannot sign
    // its answer, and its reason, such as "NOTAUTH (BADKEY)", would be lost behind a signature
    // error. This path raises too, so an unsigned answer is not taken as success.
    if (rcode != LDNS_RCODE_NOERROR || tsigError != 0) {
      std::string reason = RcodeText(rcode);
      if (tsigError != 0) reason += " (" + TsigErrorText(tsigError) + ")";
      throw EKVDnsException("The DNS server " + serverText + " refused " + what + " in the zone " +
                            CanonicalDnsName(AZone) + " with the key \"" + AKey.Name() +
                            "\": " + reason);
    }
    const ldns_rr* queryTsig = ldns_pkt_tsig(query.get());
    // Field 3 of the query's TSIG record is its MAC. The signature of an answer covers that MAC as
    // well, so passing it in ties the answer to this very request. A missing TSIG record on either
    // side fails before the check is made.
    if (!tsig || !queryTsig ||
        !ldns_pkt_tsig_verify(answer.get(), answerWire, answerSize, keyName.c_str(),
                              AKey.Secret().c_str(), ldns_rr_rdf(queryTsig, 3)))
      throw EKVDnsException("The answer of the DNS server " + serverText + " to " + what +
                            " is not signed with the key \"" + AKey.Name() + "\"");
    return;
  }
  // Reached when no address gave a reply. lastError is still empty when none of the addresses
  // could be turned into a socket address, so nothing was sent.
  throw EKVDnsException(lastError.empty()
                            ? "The DNS server " + AServer.Text() + " has no usable address"
                            : lastError);
}

}  // namespace kv
