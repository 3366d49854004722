#pragma once

// Where the daily upload goes and which certificates its TLS uses: the
// built-in endpoint, or the one a fleet's operator names in upload.json
// (a collector of their own behind their own certificate authority).

#include "util/error.hpp"

#include <string>

namespace clickhousereporter {

struct UploadTarget {
  std::string url;
  std::string caFile;             // PEM authorities trusted instead of the system's; empty: the system's
  std::string clientCertificate;  // PEM certificate presented to the endpoint, with clientKey; empty: none
  std::string clientKey;
};

// The built-in endpoint with the system's authorities, changed by the file
// at `path` when it exists: an object with the optional string members
// "url" (http or https), "ca_file", "client_certificate" and "client_key"
// (absolute paths; the last two both or neither). The error names the file
// and the member that is wrong.
util::Expected<UploadTarget> ReadUploadTarget(const std::string& path);

}  // namespace clickhousereporter
