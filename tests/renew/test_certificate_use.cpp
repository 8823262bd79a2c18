// Deleting a certificate that is bound or marked for renewal: what the question names, what
// goes with it, and bindings whose certificate is gone.
#include <gtest/gtest.h>

#include <filesystem>

#include "KVCertStore.h"
#include "KVCertificateUse.h"
#include "KVDeploy.h"
#include "KVHSysUtils.h"
#include "KVLERenewalConf.h"
#include "KVMachineStore.h"
#include "deploy/DeployTestSupport.h"

using namespace kv;
using namespace kvtest;
namespace fs = std::filesystem;

namespace {

const TGUID kApp1 = StringToGUID("{00112233-4455-6677-8899-AABBCCDDEEFF}");
const TGUID kApp2 = StringToGUID("{A0112233-4455-6677-8899-AABBCCDDEEF0}");

class CertificateUse : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(FRoot.Path().c_str(), 0755);
    SetMachineDataRoot(FRoot.Path());
    FA = MakeChain("web01");
    FB = MakeChain("web02");
    WriteFile(FRoot / "a.pfx", MakePfx("pw", FA.leafKey.get(), FA.leaf.get()));
    WriteFile(FRoot / "b.pfx", MakePfx("pw", FB.leafKey.get(), FB.leaf.get()));
    FHashA = InstallPFXCertificate(FRoot / "a.pfx", "pw", "MY");
    FHashB = InstallPFXCertificate(FRoot / "b.pfx", "pw", "MY");
    fs::create_directories(DeployHooksFolder());
    WriteText(DeployHooksFolder() + "/10-log",
              "#!/bin/sh\necho \"$KV_DEPLOY_ACTION $KV_DEPLOY_ENDPOINT\" >> " +
                  FRoot / "hooks.log" + "\n",
              0755);
  }

  void Mark(const std::string& domain, const TBytes& hash) {
    TKVRenewalConf conf;
    conf.Domain = domain;
    conf.AcmeURL = "https://acme.example/directory";
    conf.Email = "admin@" + domain;
    conf.WorkingDir = FRoot / ("work-" + domain) + "/";
    conf.ChallengeDir = FRoot / "challenge/";
    conf.Thumbprint = BytesToHex(hash);
    MarkForRenewal(FRoot.Path(), conf);
  }

  TempDir FRoot;
  Chain FA, FB;
  TBytes FHashA, FHashB;
};

TEST_F(CertificateUse, TheQuestionNamesTheEndpointsAndTheMark) {
  DeployBinding(TDeployEndpoint::FromHostName("www.kvtest.example", 443), FHashA, kApp1);
  DeployBinding(TDeployEndpoint::FromIpEndpoint("127.0.0.1:446"), FHashA, kApp2);
  DeployBinding(TDeployEndpoint::FromHostName("other.example", 443), FHashB, kApp1);
  Mark("kvtest.example", FHashA);
  Mark("other.example", FHashB);
  const TCertificateUse use = FindCertificateUse("MY", FHashA);
  ASSERT_TRUE(use.InUse());
  EXPECT_EQ(use.Bindings.size(), 2u);
  EXPECT_EQ(use.Marks, std::vector<std::string>{"kvtest.example"});
  EXPECT_EQ(use.Description(),
            "It is bound to www.kvtest.example:443 and 127.0.0.1:446 and marked for renewal as "
            "kvtest.example. Deleting it removes these bindings and their certificate files (web "
            "servers that serve them lose their certificate) and stops that renewal.");
  // The same certificate in another store is not what is bound; an unused one has no uses.
  EXPECT_FALSE(FindCertificateUse("CA", FHashA).InUse());
  auto c = TMachineCertificate::Parse(Der(FA.inter.get()).data(), Der(FA.inter.get()).size());
  EXPECT_EQ(
      FindCertificateUse("MY", TBytes(c->Sha1Hash().begin(), c->Sha1Hash().end())).Description(),
      "");
}

TEST_F(CertificateUse, DeletingRemovesTheBindingsTheirFilesAndTheMarkThenTheCertificate) {
  const auto host = TDeployEndpoint::FromHostName("www.kvtest.example", 443);
  const auto other = TDeployEndpoint::FromHostName("other.example", 443);
  DeployBinding(host, FHashA, kApp1);
  DeployBinding(other, FHashB, kApp1);
  Mark("kvtest.example", FHashA);
  fs::remove(FRoot / "hooks.log");

  const TDeployReport r = DeleteCertificateWithUses("MY", FHashA);
  EXPECT_TRUE(r.Ok()) << r.Text();
  const std::string text = r.Text();
  for (const char* said : {"Removed the binding of www.kvtest.example:443",
                           "Removed the certificate files of www.kvtest.example:443",
                           "Removed the renewal mark of kvtest.example", "Deleted certificate "})
    EXPECT_NE(text.find(said), std::string::npos) << said << "\n" << text;
  const std::vector<TBindingInfo> left = ListBindings();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].Thumbprint, BytesToHex(FHashB));
  EXPECT_FALSE(Exists(LiveFolder(host)));
  EXPECT_TRUE(Exists(LiveFolder(other) + "/cert.pem"));
  EXPECT_EQ(ReadText(FRoot / "hooks.log"), "unbind www.kvtest.example:443\n");
  EXPECT_FALSE(Exists(RenewalConfPath(FRoot.Path(), "kvtest.example")));
  EXPECT_EQ(TMachineStore::Open("MY", true)->FindBySha1(FHashA.data(), 20), nullptr);
  EXPECT_TRUE(BindingsWithoutCertificate().empty());
}

TEST_F(CertificateUse, ABindingWhoseCertificateIsGoneIsFound) {
  DeployBinding(TDeployEndpoint::FromHostName("www.kvtest.example", 443), FHashA, kApp1);
  DeployBinding(TDeployEndpoint::FromHostName("other.example", 443), FHashB, kApp1);
  // Deleted behind the bindings' back, as an earlier version's store page did.
  auto my = TMachineStore::Open("MY", false);
  my->Delete(*my->FindBySha1(FHashA.data(), FHashA.size()));
  const std::vector<TBindingInfo> gone = BindingsWithoutCertificate();
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(GoneCertificateText(gone[0]),
            "The binding of www.kvtest.example:443 names certificate " + BytesToHex(FHashA) +
                ", which is not in the store \"MY\": the endpoint has no certificate to serve.");
}

}  // namespace
