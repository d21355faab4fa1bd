#!/usr/bin/env bash
# Installs the Debian packages (and the one npm package) that one kind of work needs, so that
# `make run` does not wait for what only the tests or the benchmarks use.
#
#   install-deps.sh [GROUP...]     GROUP: run, build, test, bench, fuzz, soak, package, dev, all
#                                  (no GROUP: all)
#
#   run      configure the project, build the service and run it on a local PostgreSQL cluster
#   build    build every target of the default configuration (the tests included)
#   test     build, plus what the suite runs: PgBouncer, promtool, the packaging tools and the
#            OpenAPI validator; once installed, `make test` needs no network
#   bench    build, plus the load tools and the chart
#   fuzz     build, plus clang with libFuzzer
#   soak     build, plus the Python HTTP/2 clients, the TLS audit and the load balancer
#   package  build, plus the packaging tools
#   dev      clang-format and clang-tidy (make format, format-check, tidy)
#
# Idempotent: asks apt only for what is missing, with one update first.
set -euo pipefail

# Configuring the project asks for GoogleTest and libcurl even when only the service is built
# (a few MB of headers), so they belong to `run`.
run=(
  g++ cmake ninja-build make pkg-config
  libboost1.81-dev libboost-json1.81-dev
  libssl-dev libnghttp2-dev libpq-dev libyaml-cpp-dev libpugixml-dev zlib1g-dev libmimalloc-dev
  prometheus-cpp-dev googletest libgtest-dev libgmock-dev libcurl4-openssl-dev
  # the local cluster of `make run` (scripts/pg-cluster.sh: openssl for its certificates, ss
  # for a free port, runuser as root) and the curl of its examples
  postgresql-15 postgresql-client-15 openssl iproute2 util-linux curl
)
build=("${run[@]}")
packaging=(
  # dpkg-shlibdeps and file for the package's dependencies, lintian, systemd-analyze and
  # systemd-sysusers (systemd), fakeroot for dpkg as a normal user
  dpkg-dev file lintian systemd fakeroot
)
test=(
  "${build[@]}" pgbouncer procps
  # promtool, which checks the metrics exposition
  prometheus
  "${packaging[@]}"
)
bench=("${build[@]}" pgbouncer procps libbenchmark-dev wrk nghttp2-client gnuplot-nox python3)
# clang with libFuzzer and its sanitizer runtimes; 19 is the first clang of Debian 12 with the
# concepts support that libstdc++ 12 asks before it offers std::expected
fuzz=("${build[@]}" clang-19 libclang-rt-19-dev)
soak=("${build[@]}" procps python3 python3-h2 testssl.sh haproxy)
package=("${build[@]}" "${packaging[@]}")
# clang-tidy 19 for the same reason as the fuzzing clang: 14 sees no std::expected
dev=(clang-format clang-tidy-19)

groups=("$@")
((${#groups[@]})) || groups=(all)
packages=()
want_validator=0
for group in "${groups[@]}"; do
  case "$group" in
    run) packages+=("${run[@]}") ;;
    build) packages+=("${build[@]}") ;;
    test)
      packages+=("${test[@]}")
      want_validator=1
      ;;
    bench) packages+=("${bench[@]}") ;;
    fuzz) packages+=("${fuzz[@]}") ;;
    soak) packages+=("${soak[@]}") ;;
    package) packages+=("${package[@]}") ;;
    dev) packages+=("${dev[@]}") ;;
    all)
      packages+=("${test[@]}" "${bench[@]}" "${fuzz[@]}" "${soak[@]}" "${dev[@]}")
      want_validator=1
      ;;
    *)
      echo "install-deps.sh: unknown group $group (run, build, test, bench, fuzz, soak, package, dev, all)" >&2
      exit 2
      ;;
  esac
done

# The API description is validated with a validator from the npm registry; any Node.js
# already on the machine serves.
if ((want_validator)) && { ! command -v node >/dev/null || ! command -v npm >/dev/null; }; then
  packages+=(nodejs npm)
fi

sudo=""
[[ $(id -u) -eq 0 ]] || sudo="sudo"

missing=()
declare -A seen=()
for p in "${packages[@]}"; do
  [[ -z "${seen[$p]:-}" ]] || continue
  seen[$p]=1
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The validator goes where internal/stub/validate_openapi.sh looks for it, once, so that the
# test run itself fetches nothing.
if ((want_validator)); then
  validator_dir=${QUILLET_OPENAPI_VALIDATOR:-/usr/local/lib/quillet-openapi}
  if [[ ! -f "$validator_dir/node_modules/@apidevtools/swagger-parser/package.json" ]]; then
    # A directory of the user's own needs no sudo.
    npm_sudo=$sudo
    parent=$validator_dir
    until [[ -e "$parent" ]]; do parent=$(dirname "$parent"); done
    [[ ! -w "$parent" ]] || npm_sudo=""
    $npm_sudo mkdir -p "$validator_dir"
    $npm_sudo npm install --silent --no-audit --no-fund --prefix "$validator_dir" \
      @apidevtools/swagger-parser@10 >/dev/null
  fi
fi
