// A throw-away Linux server for tests of the desktop's remote features: a real OpenSSH
// server on 127.0.0.1 whose sessions run in a private mount and process namespace, where
// /etc, /home, /opt, /tmp and /var/lib/caddy are folders of the test, and where systemctl,
// journalctl, useradd, apt-get and apt-cache are recording stand-ins (tests/remote/support/
// standins) that run each service as a plain process. Debian's real Caddy and the engine run
// there as the installer sets them up; the engines reach the test exchange, never Kraken.
//
//   ServerRig rig;                        // starts sshd (needs root, unshare, sshd, caddy)
//   rig.authorize(public_key_text);       // the key that may log in as root
//   run_ssh(data_dir, rig.address(), ...) // "root@127.0.0.1:<port>"
//   rig.path("/home/quillmoor/data")      // that folder of the server, seen from the test
//   rig.calls()                           // what the stand-ins were asked to do
//   rig.run("systemctl is-active ...")    // a command inside the server, as root
// Everything is stopped, and the namespaces vanish, when the rig is destroyed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/testing/temp_dir.h"

namespace qm::test {

class ServerRig {
 public:
  ServerRig();
  ~ServerRig();
  ServerRig(const ServerRig&) = delete;
  ServerRig& operator=(const ServerRig&) = delete;

  // The address to type into the desktop program: "root@127.0.0.1:<ssh port>".
  std::string address() const;
  uint16_t ssh_port() const { return ssh_port_; }
  // Ports the installer is told to use (through the server's /etc/quillmoor/install.conf).
  uint16_t https_port() const { return https_port_; }
  uint16_t paper_port() const { return paper_port_; }
  uint16_t live_port() const { return live_port_; }
  // The address of the test exchange that the server's engines use.
  const std::string& exchange_url() const { return exchange_url_; }

  // Adds one OpenSSH public key line to the keys that may log in as root.
  void authorize(const std::string& public_key);
  // The given absolute path of the server's file system as a path of the test.
  std::filesystem::path path(const std::string& server_path) const;
  // Every call the stand-ins recorded, one per line ("systemctl enable --now ...").
  std::string calls() const;
  // What a unit run by the systemctl stand-in printed (its journal).
  std::string journal(const std::string& unit) const;
  // Makes the systemctl stand-in fail when called with exactly these arguments.
  void fail_systemctl(const std::string& args);
  // Runs a shell command inside the server as root; its exit status, output into `out`.
  int run(const std::string& command, std::string* out = nullptr) const;
  // The server's host key changes (as when it was rebuilt); sshd is restarted with it.
  void replace_host_key();

 private:
  void start_sshd();
  void stop_sshd();

  qm::testing::TempDir dir_;
  std::filesystem::path top_;
  uint16_t ssh_port_ = 0, https_port_ = 0, paper_port_ = 0, live_port_ = 0;
  pid_t unshare_pid_ = -1;
  pid_t exchange_pid_ = -1;
  std::string exchange_url_;
};

// A port on 127.0.0.1 that nothing listened on a moment ago.
uint16_t free_port();

}  // namespace qm::test
