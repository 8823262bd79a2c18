// Installing a certificate given as PEM text: the certificate, its chain and its private key,
// the key possibly protected by a pass phrase.
#pragma once

#include <functional>
#include <string>

#include "KV.Common.Hash.h"

namespace kv {

// True when the file's first non-blank bytes are a PEM header ("-----BEGIN ").
bool IsPemFile(const std::string& fileName);

// Installs the first certificate of `certFile` with the private key of `keyFile` (may be the
// same file; empty: none) into `storeName`, and every further certificate of `certFile` (its
// chain) into the same store, as a PKCS#12 install does. `passPhrase` is asked only when the key
// is protected; it returns the pass phrase (may raise to give up). The key stays in memory: it
// is written only where the store keeps keys. Returns the leaf's hash. Raises Exception naming
// the file when a file cannot be read, holds no certificate or no key, when the pass phrase is
// wrong, when the key does not belong to the certificate; EOSError when the store refuses.
// Nothing is added when a check fails.
TBytes InstallPEMCertificate(const std::string& certFile, const std::string& keyFile,
                             const std::function<std::string()>& passPhrase,
                             const std::string& storeName, bool* keyInstalled = nullptr);

}  // namespace kv
