// The dns-01 challenge solver: for every pending challenge the TXT record
// "_acme-challenge.<name>" (for "*.example.org" that of "example.org") with
// base64url(SHA-256(key authorization)), written where a CNAME of that name leads, in the
// zone found from the SOA; then every authoritative server of each zone (its NS records) is
// asked until it gives the value, for at most a set time; CleanUp removes every record added.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "KVDnsProviders.h"
#include "KVLEChallengeSolver.h"

namespace kv {

struct TKVDnsSolverOptions {
  // The resolver for CNAMEs, zones and name servers ("address[:port]"; empty: the machine's).
  std::string Resolver;
  // The zone to write to when the record lies in it (empty: found from the SOA).
  std::string Zone;
  // The port the zone's authoritative servers answer on.
  uint16_t NameServerPort = 53;
  // Longest wait for every server to give every value, and the pause between two rounds.
  int PropagationSeconds = 120;
  int PollMilliseconds = 2000;
  // Told each step ("Added ...", "Seen ..."); may be empty.
  std::function<void(const std::string&)> OnProgress;
};

class TKVDns01Solver : public TKVLEChallengeSolver {
 public:
  TKVDns01Solver(std::unique_ptr<TKVDnsProvider> AProvider, TKVDnsSolverOptions AOptions);
  ~TKVDns01Solver() override;

  std::string Type() const override { return "dns-01"; }
  bool AcceptsWildcards() const override { return true; }
  // Raises EKVDnsException (the provider's, the lookup's, or the name of the server that did
  // not give a value in time) or EKVDnsException "cancelled" when ACheckAborted says so.
  void Present(const std::vector<TKVLEChallenge>& AChallenges,
               const std::function<bool()>& ACheckAborted) override;
  void CleanUp() noexcept override;
  std::vector<std::string> CleanUpProblems() const override { return FCleanUpProblems; }

  // The records added and not yet removed.
  const std::vector<TKVDnsRecord>& Records() const { return FAdded; }
  const TKVDnsProvider& Provider() const { return *FProvider; }

  // Waits until every server of every record's zone holds its value. Raises as Present.
  void WaitUntilVisible(const std::vector<TKVDnsRecord>& ARecords,
                        const std::function<bool()>& ACheckAborted);

 private:
  void Progress(const std::string& AText) const;

  std::unique_ptr<TKVDnsProvider> FProvider;
  TKVDnsSolverOptions FOptions;
  std::vector<TKVDnsRecord> FAdded;
  std::vector<std::string> FCleanUpProblems;
};

}  // namespace kv
