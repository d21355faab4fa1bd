#!/usr/bin/env bash
# Runs the service from a local working directory, .quillet/, with a demo configuration
# written there on first use.
set -euo pipefail
binary=$(realpath "${1:?path to the quillet binary}")
cd "$(dirname "$0")/.."
mkdir -p .quillet
if [[ ! -f .quillet/config.yaml ]]; then
  cat > .quillet/config.yaml <<'YAML'
logLevel: INFO
server:
  port: 8000
YAML
fi
cd .quillet
exec "$binary"
