// The run-time binding, the initialisation, the error report and the memory BIO read-out.
#include <gtest/gtest.h>

#include <set>

#include "KVBuildConfig.h"
#include "OpenSSLTestSupport.h"

using namespace kv;
using namespace kvtest;

namespace {

// Runs the probe program (a separate process, for the process-wide binding and memory state).
CommandResult Probe(const std::string& args) {
  return RunCommand(std::string(KV_OPENSSL_PROBE) + " " + args);
}

}  // namespace

TEST(Binding, ResolvesEveryEntryOfTheRealLibrary) {
  TOpenSSLFunctions table;
  ASSERT_TRUE(LoadOpenSSLLibraryInto(KV_OPENSSL_LIBRARY, table));
  // The slots are the library's own functions: the same entry points as direct linking.
  EXPECT_EQ(reinterpret_cast<void*>(table.X509_new), reinterpret_cast<void*>(&::X509_new));
  EXPECT_EQ(reinterpret_cast<void*>(table.EVP_MD_CTX_create),
            reinterpret_cast<void*>(&::EVP_MD_CTX_new));
  EXPECT_EQ(reinterpret_cast<void*>(table.sk_pop_free),
            reinterpret_cast<void*>(&::OPENSSL_sk_pop_free));
  EXPECT_EQ(reinterpret_cast<void*>(table.OPENSSL_add_all_algorithms_noconf),
            reinterpret_cast<void*>(&::OPENSSL_init_crypto));
  EXPECT_EQ(reinterpret_cast<void*>(table.EVP_PKEY_keygen),
            reinterpret_cast<void*>(&::EVP_PKEY_keygen));
  EXPECT_EQ(reinterpret_cast<void*>(table.X509V3_EXT_i2d),
            reinterpret_cast<void*>(&::X509V3_EXT_i2d));
  EXPECT_EQ(kOpenSSLBindingCount, 77u);
  std::set<std::string> names;
  for (size_t i = 0; i < kOpenSSLBindingCount; ++i) names.insert(kOpenSSLBindingList[i].Name);
  EXPECT_EQ(names.size(), 77u) << "every name of the binding list once";
}

TEST(Binding, NamesTheFirstMissingFunction) {
  struct Case {
    std::string library;
    std::string missing;
  } cases[] = {
      // libssl exports none of the crypto functions itself (they belong to libcrypto, which it
      // depends on): the first name of the list is reported.
      {"libssl.so.3", "OpenSSL_add_all_ciphers"},
      // A library with every function but one that no operation calls.
      {KV_FAKE_CRYPTO_LIBRARY, "PKCS12_parse"},
  };
  for (const auto& c : cases) {
    TOpenSSLFunctions table;
    try {
      LoadOpenSSLLibraryInto(c.library, table);
      ADD_FAILURE() << c.library << " bound";
    } catch (const EKVOpenSSLException&) {
      ADD_FAILURE() << "the missing function raises the plain exception";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), ("Could not find \"" + c.missing + "\" in OpenSSL library.").c_str());
    }
    if (c.missing == "PKCS12_parse") {
      EXPECT_NE(table.PKCS12_free, nullptr) << "the names before it were bound";
      EXPECT_EQ(table.PKCS12_create, nullptr) << "the names after it stay unbound";
    }
  }
}

TEST(Binding, AnAbsentLibraryBindsNothingSilently) {
  TOpenSSLFunctions table;
  EXPECT_FALSE(LoadOpenSSLLibraryInto("libkv-no-such-crypto.so.3", table));
  EXPECT_EQ(table.OpenSSL_add_all_ciphers, nullptr);
  EXPECT_NE(OpenSSLLoadError().find("libkv-no-such-crypto.so.3"), std::string::npos);
}

TEST(Binding, ToolkitLibraryDoesNotLinkLibcrypto) {
  // Every libcrypto function the toolkit uses must come through the table: its archive holds
  // no reference to any symbol that libcrypto exports.
  const auto exported =
      RunCommand("nm -D --defined-only " + Sh(KV_LIBCRYPTO_FILE) + " | awk '{print $3}'");
  const auto used = RunCommand("nm -u --format=just-symbols " + Sh(KV_OPENSSL_ARCHIVE));
  ASSERT_EQ(exported.ExitCode, 0) << exported.Output;
  ASSERT_EQ(used.ExitCode, 0) << used.Output;
  std::set<std::string> crypto;
  std::istringstream ex(exported.Output);
  for (std::string s; ex >> s;) crypto.insert(s.substr(0, s.find('@')));
  ASSERT_GT(crypto.size(), 1000u);
  std::istringstream us(used.Output);
  std::vector<std::string> linked;
  for (std::string s; us >> s;)
    if (crypto.count(s) != 0) linked.push_back(s);
  EXPECT_TRUE(linked.empty()) << "first: " << linked.front();
}

TEST(Init, RepeatedCallsDoNothing) {
  ASSERT_TRUE(IsOpenSSLInitialised());
  // A second run would install the memory functions again, which the library refuses now.
  EXPECT_NO_THROW(InitOpenSSL());
  EXPECT_NO_THROW(InitOpenSSL());
}

TEST(Init, ProcessWideFailures) {
  struct Case {
    std::string args;
    std::string output;
  } cases[] = {
      {"noload libkv-no-such-crypto.so.3",
       "Could not load the OpenSSL library \"libkv-no-such-crypto.so.3\" "
       "(libkv-no-such-crypto.so.3: cannot open shared object file: No such file or "
       "directory)\nloaded=0 initialised=0\n"},
      // The library has allocated before the toolkit's initialisation.
      {"early", "Assertion failure (KV.OpenSSL, line 463)\nloaded=1 initialised=0\n"},
      // A failed binding starts again from the first name on the next call.
      {std::string("retry ") + KV_FAKE_CRYPTO_LIBRARY,
       "Could not find \"PKCS12_parse\" in OpenSSL library.\nloaded=0 initialised=0\n"
       "ok\nloaded=1 initialised=1\n"},
      // First calls from several threads at once start the library once, for all of them.
      {"threads", "8 of 8 ok\nloaded=1 initialised=1\n"},
  };
  for (const auto& c : cases) {
    const auto r = Probe(c.args);
    EXPECT_EQ(r.ExitCode, 0) << c.args;
    EXPECT_EQ(r.Output, c.output) << c.args;
  }
}

TEST(Init, OperationsOfAnUnboundLibraryReportTheStartUpFailure) {
  // Nothing calls an empty (or half-filled) table: each operation names the reason.
  struct Case {
    std::string library;
    std::string reason;
  } cases[] = {
      {"libkv-no-such-crypto.so.3",
       "Could not load the OpenSSL library \"libkv-no-such-crypto.so.3\" "
       "(libkv-no-such-crypto.so.3: cannot open shared object file: No such file or directory)"},
      {KV_FAKE_CRYPTO_LIBRARY, "Could not find \"PKCS12_parse\" in OpenSSL library."},
  };
  for (const auto& c : cases) {
    const auto r = Probe("actions " + Sh(c.library));
    EXPECT_EQ(r.ExitCode, 0) << r.Output;
    std::string expected = "init: " + c.reason + "\n";
    for (const char* action :
         {"keypair", "der", "pkcs12", "readkey", "readcert", "writekey", "san", "load"})
      expected += std::string(action) +
                  ": [OpenSSL] The OpenSSL library is not available: " + c.reason + "\n";
    EXPECT_EQ(r.Output, expected);
  }
}

TEST(Init, SeedDiffersOnEveryCall) {
  std::set<std::array<uint8_t, 16>> seeds;
  for (int i = 0; i < 50; ++i) seeds.insert(CalcRandSeed());
  EXPECT_EQ(seeds.size(), 50u);
  const std::string guid = NewGUIDText();
  ASSERT_EQ(guid.size(), 38u);
  EXPECT_EQ(guid.front(), '{');
  EXPECT_EQ(guid.back(), '}');
  for (size_t i : {9u, 14u, 19u, 24u}) EXPECT_EQ(guid[i], '-') << guid;
  EXPECT_EQ(guid[15], '4') << guid;
}

TEST(ErrorReport, EmptyQueueGivesCodeZero) {
  ::ERR_clear_error();
  const EKVOpenSSLException e("Something failed");
  EXPECT_EQ(e.ErrorCode(), 0);
  EXPECT_EQ(e.ErrorMessage(), "error:00000000:lib(0)::reason(0)");
  EXPECT_STREQ(e.what(),
               "[OpenSSL] Something failed\r\nerror:00000000:lib(0)::reason(0)\r\nError code: 0");
}

TEST(ErrorReport, TakesTheEarliestQueuedError) {
  ::ERR_clear_error();
  // A failed open queues a system error; a later failure queues more behind it.
  BIO* bio = OpenFileBIOForRead("/nonexistent-kv-folder/file.pem");
  ERR_raise(ERR_LIB_PEM, PEM_R_NO_START_LINE);
  const EKVOpenSSLException e("[PEM] Unable to read certificate");
  FreeBIO(bio);
  EXPECT_EQ(bio, nullptr);
  const auto lines = MessageLines(e.what());
  ASSERT_EQ(lines.size(), 3u) << e.what();
  EXPECT_EQ(lines[0], "[OpenSSL] [PEM] Unable to read certificate");
  EXPECT_EQ(static_cast<uint32_t>(e.ErrorCode()), ERR_SYSTEM_FLAG | ENOENT);
  EXPECT_LT(e.ErrorCode(), 0) << "signed 32-bit";
  EXPECT_NE(lines[1].find("No such file or directory"), std::string::npos) << lines[1];
  EXPECT_EQ(lines[2], "Error code: " + std::to_string(e.ErrorCode()));
  // Each report takes the next error off the queue, in order, until it is empty.
  std::vector<uint32_t> rest;
  for (;;) {
    const EKVOpenSSLException next("x");
    if (next.ErrorCode() == 0) break;
    rest.push_back(static_cast<uint32_t>(next.ErrorCode()));
  }
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(ERR_GET_LIB(rest.back()), ERR_LIB_PEM);
  EXPECT_EQ(ERR_GET_REASON(rest.back()), PEM_R_NO_START_LINE);
  ::ERR_clear_error();
}

TEST(MemoryBIO, ReadOutMovesEveryPendingByte) {
  for (const std::string& content :
       {std::string(), std::string("x"), std::string(70000, '\0') + "end"}) {
    BIOPtr bio(NewMemoryBIO());
    if (!content.empty()) {
      ASSERT_EQ(::BIO_write(bio.get(), content.data(), int(content.size())), int(content.size()));
    }
    TMemoryStream stream;
    stream.SetSize(5);
    stream.SetPosition(3);
    ReadMemoryBIO(bio.get(), stream);
    EXPECT_EQ(stream.DataString(), content);
    EXPECT_EQ(stream.Position(), 0);
    EXPECT_EQ(BIO_pending(bio.get()), 0) << "consumed";
  }
}

TEST(Release, FreesAndClearsTheVariable) {
  X509* x = NewX509();
  FreeX509(x);
  EXPECT_EQ(x, nullptr);
  FreeX509(x);  // an empty variable is left alone
  void* mem = OPENSSL_malloc(64);
  ASSERT_NE(mem, nullptr);
  EXPECT_EQ(static_cast<uint8_t*>(mem)[63], 0) << "zero-filled blocks";
  FreeOpenSSLMem(mem);
  EXPECT_EQ(mem, nullptr);
  OPENSSL_STACK* sk = sk_new_null();
  X509* element = NewX509();
  sk_push(sk, element);
  FreeStack(sk);  // the stack only
  EXPECT_EQ(sk, nullptr);
  FreeX509(element);
}
