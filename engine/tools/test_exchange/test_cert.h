// A throwaway self-signed TLS certificate for the test exchange's HTTPS mode, made when
// it is needed (in tests, or by the program) and never kept in the sources.
#pragma once

#include <string>
#include <vector>

namespace qm::test_exchange {

struct CertFiles {
  std::string cert;  // PEM certificate, its own issuer
  std::string key;   // PEM private key (P-256), written owner-only
};

// Writes "<name>.pem" and "<name>.key" into `dir` for a certificate valid for a day and
// for the given subject alternative names ("IP:127.0.0.1", "DNS:localhost"). Throws
// std::runtime_error when OpenSSL or the files fail.
CertFiles make_self_signed_cert(const std::string& dir, const std::string& name,
                                const std::vector<std::string>& alt_names = {"IP:127.0.0.1", "DNS:localhost"});

}  // namespace qm::test_exchange
