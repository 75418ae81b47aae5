/*
 * Generates a P-256 key, builds a version 3 certificate around it, signs the certificate with that
 * same key and writes both out as PEM. Failures that are checked go through fail(), which throws,
 * and the smart pointers then free the OpenSSL objects. The key is set before the extensions are
 * added, and the signature comes after every other field.
 */
#include "engine/tools/test_exchange/test_cert.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace qm::test_exchange {
namespace {

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("test certificate: " + what); }

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;

void add_extension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate stands as both issuer and subject. The "hash" key identifier is computed from
  // its public key, so X509_set_pubkey must already have run.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) fail("bad extension " + value);
  // X509_add_ext stores its own copy at the end of the list, so ext is still ours to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

FILE* open_private(const std::string& path) {
  // A file created here is owner-only from the start, before any key byte is written.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) fail("cannot write " + path);
  FILE* f = fdopen(fd, "w");
  if (!f) {
    ::close(fd);
    fail("cannot write " + path);
  }
  return f;
}

}  // namespace

CertFiles make_self_signed_cert(const std::string& dir, const std::string& name,
                                const std::vector<std::string>& alt_names) {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) fail("key generation failed");
  CertPtr cert(X509_new());
  if (!cert) fail("out of memory");
  // Versions count from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("quillmoor test exchange"),
                             -1, -1, 0);
  X509_set_issuer_name(cert.get(), subject);
  add_extension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(cert.get(), NID_subject_key_identifier, "hash");
  std::string sans;
  for (const auto& n : alt_names) sans += (sans.empty() ? "" : ",") + n;
  if (!sans.empty()) add_extension(cert.get(), NID_subject_alt_name, sans);
  if (!X509_sign(cert.get(), key.get(), EVP_sha256())) fail("signing failed");

  CertFiles out{dir + "/" + name + ".pem", dir + "/" + name + ".key"};
  FILE* f = std::fopen(out.cert.c_str(), "w");
  if (!f) fail("cannot write " + out.cert);
  bool ok = PEM_write_X509(f, cert.get()) == 1;
  // fclose comes first in the expression so that the file is closed even after a failed write, and
  // an error while flushing still counts.
  ok = std::fclose(f) == 0 && ok;
  f = open_private(out.key);
  ok = PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1 && ok;
  ok = std::fclose(f) == 0 && ok;
  if (!ok) fail("cannot write the PEM files");
  return out;
}

}  // namespace qm::test_exchange
