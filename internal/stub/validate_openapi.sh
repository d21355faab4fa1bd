#!/usr/bin/env bash
# Validates the API description with a real OpenAPI validator from the npm registry, which
# `scripts/install-deps.sh test` installs beforehand: the test fetches nothing.
set -euo pipefail
doc=$1
validator_dir=${QUILLET_OPENAPI_VALIDATOR:-/usr/local/lib/quillet-openapi}
if [[ ! -f "$validator_dir/node_modules/@apidevtools/swagger-parser/package.json" ]]; then
  echo "validate_openapi.sh: no OpenAPI validator in $validator_dir; run scripts/install-deps.sh test" >&2
  exit 1
fi
NODE_PATH="$validator_dir/node_modules" node -e '
const SwaggerParser = require("@apidevtools/swagger-parser");
SwaggerParser.validate(process.argv[1])
  .then((api) => console.log("valid:", api.info.title, api.openapi))
  .catch((err) => { console.error(err.message); process.exit(1); });
' "$doc"
