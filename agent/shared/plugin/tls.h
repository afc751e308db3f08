// Automatic mutual TLS of the host protocol: the host passes its certificates in
// PLUGIN_CLIENT_CERT, the plugin makes a fresh self-signed server certificate, sends it in the
// handshake line, and accepts only clients that present one of the host's certificates.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace grpc {
class ServerCredentials;
}

namespace tolvex::shared {

struct ServerCertificate {
  std::string certPem;
  std::string keyPem;  // PKCS#8
  std::string certDer;
};

// A self-signed certificate for "localhost" on a fresh ECDSA P-521 key, signed with SHA-512:
// random serial below 2^128, subject CN "localhost" and O `organization`, DNS name "localhost",
// key usages digital signature, key encipherment, key agreement and certificate signing,
// extended key usages client and server authentication, a CA, valid from 30 seconds before
// `now` for 262,980 hours.
absl::StatusOr<ServerCertificate> GenerateServerCertificate(
    std::string_view organization, std::chrono::system_clock::time_point now);

// The certificates among the PEM blocks of `pem`, as PEM. Blocks that are not certificates or
// do not parse are skipped; an error when no certificate is left.
absl::StatusOr<std::string> ParseClientCertPool(std::string_view pem);

// TLS 1.2 or later (gRPC's floor) with `server` as the server's certificate; every client must
// present a certificate that verifies against `clientPoolPem`. An empty pool admits no client.
absl::StatusOr<std::shared_ptr<grpc::ServerCredentials>> MutualTlsCredentials(
    const ServerCertificate& server, const std::string& clientPoolPem,
    std::string_view organization);

}  // namespace tolvex::shared
