// Test helpers of the updater: minisign keys and signatures made with
// Debian's `minisign` at test time, .tar.gz packages built entry by entry (hostile ones
// too), and a local manifest and package server on 127.0.0.1 (plain http, or https with a
// test certificate made by `openssl`).
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "common/testing/temp_dir.h"
#include "desktop/core/update_error.h"

namespace qm::desktop::testing {

namespace fs = std::filesystem;

using TempDir = ::qm::testing::TempDir;

// The text of the UpdateError that `f` throws, or "(accepted)".
inline std::string refusal(const std::function<void()>& f) {
  try {
    f();
  } catch (const UpdateError& e) {
    return e.what();
  }
  return "(accepted)";
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

inline void run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
}

inline std::string base64(const std::string& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

inline std::string unbase64(const std::string& text) {
  std::string out(text.size(), '\0');
  size_t len = 0;
  sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr, &len,
                    nullptr, sodium_base64_VARIANT_ORIGINAL);
  out.resize(len);
  return out;
}

// A signature text whose algorithm bytes are replaced by `algorithm` (two characters).
inline std::string with_algorithm(const std::string& signature, const std::string& algorithm) {
  size_t start = signature.find('\n') + 1, end = signature.find('\n', start);
  std::string raw = unbase64(signature.substr(start, end - start));
  raw.replace(0, 2, algorithm);
  return signature.substr(0, start) + base64(raw) + signature.substr(end);
}

// A minisign key pair without a password, made with the minisign program.
struct SigningKey {
  fs::path secret;
  std::string public_file;  // the text of the public-key file
  std::string key_line() const {
    auto nl = public_file.find('\n');
    return public_file.substr(nl + 1, public_file.find('\n', nl + 1) - nl - 1);
  }
};

inline SigningKey make_key(const fs::path& dir, const std::string& name) {
  SigningKey k;
  k.secret = dir / (name + ".key");
  fs::path pub = dir / (name + ".pub");
  run("minisign -G -W -f -p '" + pub.string() + "' -s '" + k.secret.string() + "'");
  k.public_file = read_file(pub);
  return k;
}

// The text of `file`'s signature; `legacy` signs the file itself ("Ed") instead of its hash.
inline std::string sign(const SigningKey& key, const fs::path& file, const std::string& trusted_comment,
                        bool legacy = false) {
  fs::path sig = file.string() + ".minisig";
  fs::remove(sig);
  run(std::string("minisign -S ") + (legacy ? "-l " : "") + "-s '" + key.secret.string() + "' -m '" +
      file.string() + "' -x '" + sig.string() + "' -t '" + trusted_comment + "'");
  return read_file(sig);
}

// One entry of a test package.
struct Entry {
  Entry(std::string p, mode_t t = AE_IFREG, std::string c = "", mode_t m = 0644, std::string h = "")
      : path(std::move(p)), type(t), content(std::move(c)), perm(m), hardlink(std::move(h)) {}
  std::string path;
  mode_t type;          // AE_IFREG, AE_IFDIR, AE_IFLNK, AE_IFCHR, AE_IFIFO
  std::string content;  // file content, or a symbolic link's target
  mode_t perm;
  std::string hardlink;  // when set, a hard link to this path
};

inline void make_package(const fs::path& out, const std::vector<Entry>& entries) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  if (archive_write_open_filename(a, out.c_str()) != ARCHIVE_OK) throw std::runtime_error("archive open");
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, e.perm);
    if (!e.hardlink.empty()) {
      archive_entry_set_hardlink(entry, e.hardlink.c_str());
      archive_entry_set_size(entry, 0);
    } else if (e.type == AE_IFLNK) {
      archive_entry_set_symlink(entry, e.content.c_str());
    } else if (e.type == AE_IFREG) {
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
    }
    archive_write_header(a, entry);
    if (e.type == AE_IFREG && e.hardlink.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
}

// A package like a release: the program (a shell script saying its version), the engine,
// presets.json and a page.
inline std::vector<Entry> release_entries(const std::string& version) {
  return {{"quillmoor", AE_IFREG, "#!/bin/sh\necho quillmoor " + version + "\n", 0755},
          {"quillmoor-engine", AE_IFREG, "#!/bin/sh\nexit 0\n", 0755},
          {"presets.json", AE_IFREG, "{}\n", 0644},
          {"webui", AE_IFDIR, "", 0755},
          {"webui/index.html", AE_IFREG, "<!doctype html>" + version, 0644}};
}

// A server on 127.0.0.1 with a free port: fixed answers by path, counted.
class UpdateServer {
 public:
  struct Answer {
    Answer(std::string b = "", bool sized = true, std::string to = "", size_t step = 0)
        : body(std::move(b)), announce_size(sized), redirect(std::move(to)), chunk(step) {}
    std::string body;
    bool announce_size;    // false: chunked, no Content-Length
    std::string redirect;  // when set: 302 to this address
    size_t chunk;          // bytes per write (0: all at once)
  };

  // Plain http, or https with `cert` and `key` (PEM files).
  explicit UpdateServer(const std::string& cert = "", const std::string& key = "") {
    if (cert.empty()) {
      server_ = std::make_unique<httplib::Server>();
    } else {
      server_ = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
      https_ = true;
    }
    server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::yield();
  }
  ~UpdateServer() {
    server_->stop();
    thread_.join();
  }
  void set(const std::string& path, Answer answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_[path] = std::move(answer);
  }
  std::string url(const std::string& path) const {
    return std::string(https_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  int hits(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    return hits_[path];
  }

 private:
  void handle(const httplib::Request& req, httplib::Response& res) {
    Answer a;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++hits_[req.path];
      auto it = answers_.find(req.path);
      if (it == answers_.end()) {
        res.status = 404;
        return;
      }
      a = it->second;
    }
    if (!a.redirect.empty()) {
      res.set_redirect(a.redirect);
      return;
    }
    if (a.announce_size && a.chunk == 0) {
      res.set_content(a.body, "application/octet-stream");
      return;
    }
    auto body = std::make_shared<std::string>(a.body);
    size_t step = a.chunk ? a.chunk : body->size();
    if (a.announce_size) {
      res.set_content_provider(body->size(), "application/octet-stream",
                               [body, step](size_t offset, size_t length, httplib::DataSink& sink) {
                                 sink.write(body->data() + offset, std::min(step, length));
                                 return true;
                               });
    } else {
      res.set_chunked_content_provider("application/octet-stream",
                                       [body, step](size_t offset, httplib::DataSink& sink) {
                                         if (offset >= body->size()) {
                                           sink.done();
                                         } else {
                                           sink.write(body->data() + offset, std::min(step, body->size() - offset));
                                         }
                                         return true;
                                       });
    }
  }

  std::unique_ptr<httplib::Server> server_;
  bool https_ = false;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::map<std::string, Answer> answers_;
  std::map<std::string, int> hits_;
};

// A self-signed certificate for 127.0.0.1 (it is its own authority) made with `openssl`.
inline void make_certificate(const fs::path& dir, const std::string& name) {
  run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1"
      " -addext subjectAltName=IP:127.0.0.1 -keyout '" + (dir / (name + ".key")).string() + "' -out '" +
      (dir / (name + ".pem")).string() + "'");
}

}  // namespace qm::desktop::testing
