#!/bin/sh
# Embeds the API description: gzip, standard base64, pieces of 80 characters.
set -eu
in=$1
out=$2
{
  echo '// Generated at build time from openapi.json; do not edit.'
  echo '#include "internal/stub/swagger_data.h"'
  echo ''
  echo 'namespace quillet::stub::detail {'
  echo ''
  echo 'const std::vector<std::string_view> kSwaggerPieces = {'
  gzip -9 -n -c "$in" | base64 -w 80 | sed 's/.*/    "&",/'
  echo '};'
  echo ''
  echo '}  // namespace quillet::stub::detail'
} > "$out.tmp"
mv "$out.tmp" "$out"
