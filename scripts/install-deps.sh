#!/usr/bin/env bash
# Installs every Debian package that building, testing and benchmarking need.
# Idempotent: asks apt only for what is missing, with one update first.
set -euo pipefail

packages=(
  # build
  g++ cmake ninja-build make pkg-config clang-format
  libboost1.81-dev libboost-json1.81-dev
  libssl-dev libnghttp2-dev libpq-dev libyaml-cpp-dev libpugixml-dev zlib1g-dev libmimalloc-dev
  prometheus-cpp-dev
  # tests
  googletest libgtest-dev libgmock-dev libcurl4-openssl-dev curl openssl
  postgresql-15 postgresql-client-15 pgbouncer procps iproute2
  # promtool, which checks the metrics exposition
  prometheus
  # benchmarks
  libbenchmark-dev wrk nghttp2-client gnuplot-nox
  # fuzzing: clang with libFuzzer and its sanitizer runtimes; 19 is the first clang of Debian 12
  # with the concepts support that libstdc++ 12 asks before it offers std::expected
  clang-19 libclang-rt-19-dev
  # the soak harness: HTTP/2 clients in Python, and the TLS audit
  python3 python3-h2 testssl.sh util-linux
  # the fleet rehearsal's load balancer
  haproxy
  # the Debian package and its test: dpkg-shlibdeps and file for its dependencies, lintian,
  # systemd-analyze and systemd-sysusers (systemd), fakeroot for dpkg as a normal user
  dpkg-dev file lintian systemd fakeroot
)

# The API description is validated with a validator from the npm registry; any Node.js
# already on the machine serves.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]})); then
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
