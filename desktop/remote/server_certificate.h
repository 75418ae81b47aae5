// The certificate that the installer made for a server reached by its bare IP address: it
// arrives as one line of base64 (DER) and is kept as server_cert.pem in the server folder,
// where the window trusts exactly that certificate for the server's address.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace qm::desktop {

// server/server_cert.pem of the data folder.
std::filesystem::path server_cert_path(const std::filesystem::path& data_dir);

// The PEM text of one X.509 certificate given as base64 of its DER form; nullopt when the
// text is not strict base64 or not exactly one certificate.
std::optional<std::string> certificate_pem(const std::string& base64_der);

// Saves the certificate (0600, through a temporary file and a rename) when the installer
// reported one, else removes a certificate of an earlier install. The system's error text
// on failure; a reported value that is not a certificate is an error too.
std::optional<std::string> save_server_certificate(const std::filesystem::path& data_dir,
                                                   const std::optional<std::string>& base64_der);

// The host name of an https address ("https://203.0.113.10:8443/x" gives "203.0.113.10"), the
// name the window trusts the saved certificate for; nullopt for anything but https or an
// empty host.
std::optional<std::string> https_host(const std::string& url);

}  // namespace qm::desktop
