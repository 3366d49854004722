#pragma once

// A per-server credential that leaves the upload's bytes alone: the TLS
// client certificate of the connection, verified against the authority the
// listener trusts, and the names it gives its holder.

#include <string>
#include <vector>

struct MHD_Connection;

namespace collector {

struct ClientIdentity {
  bool verified = false;
  std::string problem;             // why not, when not verified
  std::vector<std::string> names;  // the subject's common name, then the DNS names it is issued for
};

// The client certificate of `conn`, a connection of a listener started with
// a trusted authority (MHD_OPTION_HTTPS_MEM_TRUST): verified when it was
// presented, chains to that authority and is within its dates.
ClientIdentity IdentifyClient(MHD_Connection* conn);

}  // namespace collector
