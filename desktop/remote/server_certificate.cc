// Base64 DER to PEM through OpenSSL, which also proves that the bytes are one certificate.
#include "desktop/remote/server_certificate.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdio.h>

#include <memory>
#include <system_error>

#include "desktop/core/file_io.h"
#include "desktop/core/server_record.h"

namespace qm::desktop {

namespace fs = std::filesystem;

fs::path server_cert_path(const fs::path& data_dir) { return server_dir(data_dir) / "server_cert.pem"; }

std::optional<std::string> certificate_pem(const std::string& base64_der) {
  const std::string& b = base64_der;
  // Padded base64 comes in groups of four characters, so "QQ" without its "==" is refused.
  if (b.empty() || b.size() % 4 != 0) return std::nullopt;
  // EVP_DecodeBlock tolerates white space around the text, so strictness has to be enforced before
  // it is called.
  for (size_t i = 0; i < b.size(); ++i) {
    char c = b[i];
    bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    // "=" may stand only in the last two places, and in the first of them only when another
    // follows: "QQ==" and "QUI=" pass, "QQ=A" doesn't.
    bool pad = c == '=' && i + 2 >= b.size() && (i + 1 == b.size() || b[i + 1] == '=');
    if (!alpha && !pad) return std::nullopt;
  }
  std::string der(b.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(der.data()), reinterpret_cast<const unsigned char*>(b.data()),
                          static_cast<int>(b.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes: "QQ==" gives n = 3, of which 2 are cut to leave
  // the one real byte.
  size_t padding = b.ends_with("==") ? 2 : b.ends_with("=") ? 1 : 0;
  der.resize(static_cast<size_t>(n) - padding);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
  // d2i_X509 moves p past what it parsed. If p is short of the end, something follows the
  // certificate and the whole text is refused.
  if (!cert || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) return std::nullopt;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || PEM_write_bio_X509(bio.get(), cert.get()) != 1) return std::nullopt;
  char* data = nullptr;
  // data points into memory that bio owns, so the bytes are copied into the result before bio is
  // freed.
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

std::optional<std::string> save_server_certificate(const fs::path& data_dir, const std::optional<std::string>& base64_der) {
  fs::path path = server_cert_path(data_dir);
  std::error_code ec;
  if (!base64_der) {
    // Removing a file that doesn't exist sets no error, so a first install without a certificate
    // succeeds.
    fs::remove(path, ec);
    return ec ? std::optional<std::string>(ec.message()) : std::nullopt;
  }
  auto pem = certificate_pem(*base64_der);
  if (!pem) return "the server's certificate isn't readable";
  // The temporary file is in the same folder, so the rename stays on one file system and replaces
  // the old certificate in one step; a failed write leaves the old one in place.
  fs::path tmp = path;
  tmp += ".tmp";
  if (auto failure = write_whole_file(tmp, *pem, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600, true, true)) return failure;
  fs::rename(tmp, path, ec);
  if (ec) return ec.message();
  return std::nullopt;
}

std::optional<std::string> https_host(const std::string& url) {
  const std::string scheme = "https://";
  if (url.rfind(scheme, 0) != 0) return std::nullopt;
  std::string rest = url.substr(scheme.size());
  // The path, query and fragment go first, so an "@" or ":" inside them has no effect below.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (rest.find('@') != std::string::npos) return std::nullopt;
  std::string host = rest.substr(0, rest.find(':'));
  if (host.empty()) return std::nullopt;
  return host;
}

}  // namespace qm::desktop
