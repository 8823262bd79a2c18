/*
 * Takes dns-01 challenges from lookup to removal. Present works out where each record belongs, has
 * the provider write it, notes it in FAdded and then hands the whole batch to WaitUntilVisible,
 * which polls the servers of the zones. CleanUp empties FAdded through the same provider and also
 * runs from the destructor, so records are withdrawn even when Present raised halfway. Failures
 * leave Present as exceptions, while CleanUp gathers them as text.
 */
#include "KVDns01Solver.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

namespace kv {

TKVDns01Solver::TKVDns01Solver(std::unique_ptr<TKVDnsProvider> AProvider,
                               TKVDnsSolverOptions AOptions)
    : FProvider(std::move(AProvider)), FOptions(std::move(AOptions)) {
  // IsInZone compares bytes, so "Example.org." has to become "example.org" before record names are
  // tested against it.
  if (!FOptions.Zone.empty()) FOptions.Zone = CanonicalDnsName(FOptions.Zone);
}

TKVDns01Solver::~TKVDns01Solver() {
  CleanUp();
}

void TKVDns01Solver::Progress(const std::string& AText) const {
  if (FOptions.OnProgress) FOptions.OnProgress(AText);
}

void TKVDns01Solver::Present(const std::vector<TKVLEChallenge>& AChallenges,
                             const std::function<bool()>& ACheckAborted) {
  TKVDnsLookup lookup(FOptions.Resolver);
  std::vector<TKVDnsRecord> records;
  for (const TKVLEChallenge& challenge : AChallenges) {
    TKVDnsRecord record;
    // A wildcard and its base name share one record name: "*.example.org" and "example.org" both
    // lead to "_acme-challenge.example.org", each with the value of its own challenge.
    record.Identifier = (challenge.Wildcard ? "*." : "") + challenge.Identifier;
    const std::string own = DnsChallengeRecordName(record.Identifier);
    record.Name = lookup.FollowCname(own);
    if (!IsDnsRecordName(record.Name))
      throw EKVDnsException("The CNAME of " + own + " leads to no valid name");
    record.Zone = !FOptions.Zone.empty() && IsInZone(record.Name, FOptions.Zone)
                      ? FOptions.Zone
                      : lookup.FindZone(record.Name);
    record.Value = DnsChallengeValue(challenge.KeyAuthorization);
    // Asked after the slow lookups and just before the write, so a cancelled request adds no
    // further record.
    if (ACheckAborted && ACheckAborted())
      throw EKVDnsException("The request was cancelled before its TXT records were visible");
    FProvider->Add(record);
    // Noted once Add has returned; if a later challenge raises, this entry is what lets CleanUp
    // withdraw the record.
    FAdded.push_back(record);
    records.push_back(record);
    Progress("Added the TXT record " + record.Name +
             (record.Name != own ? " (CNAME of " + own + ")" : "") + " in the zone " + record.Zone +
             " for " + record.Identifier + " (" + FProvider->Name() + ").");
  }
  WaitUntilVisible(records, ACheckAborted);
}

void TKVDns01Solver::WaitUntilVisible(const std::vector<TKVDnsRecord>& ARecords,
                                      const std::function<bool()>& ACheckAborted) {
  if (ARecords.empty()) return;
  TKVDnsLookup lookup(FOptions.Resolver);
  // Every (record, server) pair still to be seen, with the last thing the server said.
  struct TPending {
    // Points into ARecords, which has to stay unchanged until the wait ends.
    const TKVDnsRecord* Record;
    TKVNameServer Server;
    std::string Last;
  };
  std::vector<TPending> pending;
  // Name servers are looked up once per zone: two records in one zone with three servers take one
  // NameServers call and give six pending pairs.
  std::map<std::string, std::vector<TKVNameServer>> serversOfZone;
  for (const TKVDnsRecord& record : ARecords) {
    auto it = serversOfZone.find(record.Zone);
    if (it == serversOfZone.end())
      it = serversOfZone.emplace(record.Zone, lookup.NameServers(record.Zone)).first;
    for (const TKVNameServer& ns : it->second) pending.push_back({&record, ns, {}});
  }
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(FOptions.PropagationSeconds);
  while (true) {
    for (auto it = pending.begin(); it != pending.end();) {
      bool seen = false;
      // One address that gives the value settles the server. A failed query is just noted in Last
      // and tried again in the next round, since a new record may take time to arrive.
      for (const std::string& address : it->Server.Addresses) {
        try {
          const std::vector<std::string> texts =
              QueryTxtAt(address, FOptions.NameServerPort, it->Record->Name, 2);
          if (std::find(texts.begin(), texts.end(), it->Record->Value) != texts.end()) {
            seen = true;
            break;
          }
          it->Last = texts.empty() ? "no TXT record" : "other values only";
        } catch (const EKVDnsException& e) {
          it->Last = e.what();
        }
      }
      if (seen) {
        Progress("The name server " + it->Server.Name + " gives the value of " + it->Record->Name +
                 ".");
        it = pending.erase(it);
      } else {
        ++it;
      }
    }
    if (pending.empty()) return;
    if (std::chrono::steady_clock::now() >= deadline) break;
    // The pause is cut at the deadline and one more round follows it: with 120 s allowed and a
    // round ending at 119 s, a pause of 2000 ms shrinks to 1 s.
    const auto wake = std::min(deadline, std::chrono::steady_clock::now() +
                                             std::chrono::milliseconds(FOptions.PollMilliseconds));
    while (std::chrono::steady_clock::now() < wake) {
      if (ACheckAborted && ACheckAborted())
        throw EKVDnsException("The request was cancelled before its TXT records were visible");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  const TPending& first = pending.front();
  std::string addresses;
  for (const std::string& a : first.Server.Addresses)
    addresses += (addresses.empty() ? "" : ", ") + a;
  throw EKVDnsException(
      "The name server " + first.Server.Name + " (" + addresses + " port " +
      std::to_string(FOptions.NameServerPort) + ") of the zone " + first.Record->Zone +
      " did not give the TXT value of " + first.Record->Name + " within " +
      std::to_string(FOptions.PropagationSeconds) + " s (last answer: " + first.Last + ")");
}

void TKVDns01Solver::CleanUp() noexcept {
  FCleanUpProblems.clear();
  while (!FAdded.empty()) {
    // Copied and popped before Remove, so a record that cannot be removed is reported once and the
    // loop still ends.
    const TKVDnsRecord record = FAdded.back();
    FAdded.pop_back();
    try {
      FProvider->Remove(record);
      Progress("Removed the TXT record " + record.Name + ".");
    } catch (const std::exception& e) {
      FCleanUpProblems.push_back("The TXT record " + record.Name +
                                 " could not be removed: " + e.what());
    } catch (...) {
      FCleanUpProblems.push_back("The TXT record " + record.Name + " could not be removed");
    }
  }
}

}  // namespace kv
