// Where an engine listens: the port probe and choice. The file runtime_<mode>.json that
// tells others the port is common/user_files/runtime_file.h's.
#pragma once

#include <stdexcept>
#include <string>

namespace qm {

// The port is taken and the caller may not move to another one.
class PortInUse : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Whether an IPv4 server could bind host:port now: a probe socket with address reuse on (as
// the server binds) is bound and closed. A port still in its closing wait counts as free;
// one that another process listens on, or any failure, as taken. "0.0.0.0" or an empty host
// means all interfaces.
bool _port_is_free(const std::string& host, int port);

// The port to bind: 0 stays 0 (the system chooses); a free port is kept; a taken one
// throws PortInUse "port <p> is already in use — is another copy of this bot running?"
// when strict, else the first free one of port+1 .. port+tries is taken with the warning
// "port <p> is in use — using <q> instead"; when none is free, the requested port (the
// bind then fails).
int select_port(const std::string& host, int port, int tries = 20, bool strict = false);

// The refusal text for a taken port.
std::string port_in_use_text(int port);

}  // namespace qm
