#!/usr/bin/env bash
# Validates the API description with a real OpenAPI validator from the npm registry.
# The package is installed once into a cache directory beside the build.
set -euo pipefail
doc=$1
cache=$2
if [[ ! -d "$cache/node_modules/@apidevtools/swagger-parser" ]]; then
  mkdir -p "$cache"
  npm install --silent --no-audit --no-fund --prefix "$cache" @apidevtools/swagger-parser@10 >/dev/null
fi
NODE_PATH="$cache/node_modules" node -e '
const SwaggerParser = require("@apidevtools/swagger-parser");
SwaggerParser.validate(process.argv[1])
  .then((api) => console.log("valid:", api.info.title, api.openapi))
  .catch((err) => { console.error(err.message); process.exit(1); });
' "$doc"
