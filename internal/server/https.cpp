#include "internal/server/https.h"

#include "common/vlog/vlog.h"

namespace quillet::server {

void ServeHTTPS(http::Runtime&, const config::Conf&, const http::Router&) {
  vlog::Info("Starting TLS Server");
  vlog::Fatal("failed to get ssl config", "error", Error("TLS is not available in this build"));
}

}  // namespace quillet::server
