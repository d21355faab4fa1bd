#!/usr/bin/env bash
# Builds the Debian package from BUILD_DIR (which must have built quillet) and checks it: its
# name, contents and control fields; lintian reports no error; systemd accepts the unit; dpkg
# installs it into a throwaway root (never the host's), registers the conffile and runs the
# maintainer scripts there; the installed binary, with the installed configuration and the
# test database given by the environment, answers the site list.
#
# The last check needs QUILLET_TEST_PGHOST, _PGPORT, _PGUSER, _PGPASSWORD and _PGDATABASE
# (scripts/pg-cluster.sh); without them the test ends with status 77 (skipped) after the
# others. The service binds the fixed health port 8080 while it runs.
set -euo pipefail
build=$(realpath "${1:?usage: test-package.sh BUILD_DIR}")

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

for tool in cpack dpkg dpkg-deb lintian systemd-analyze curl ss; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps.sh)"
done
# dpkg insists on root; a normal user gets it faked.
as_root=()
if [[ $(id -u) -ne 0 ]]; then
  command -v fakeroot >/dev/null || fail "fakeroot is missing (scripts/install-deps.sh)"
  as_root=(fakeroot)
fi

tmp=$(mktemp -d /tmp/quillet-package.XXXXXX)
service_pid=
cleanup() {
  if [[ -n "$service_pid" ]]; then
    kill "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
# A timeout of CTest ends the script with SIGTERM: still stop the service and clean up.
trap 'exit 1' INT TERM

# --- build ---------------------------------------------------------------------------------
if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/cpack.log" 2>&1; then
  cat "$tmp/cpack.log" >&2
  fail "cpack"
fi
debs=("$tmp"/out/*.deb)
((${#debs[@]} == 1)) || fail "cpack made ${#debs[@]} packages: ${debs[*]##*/}"
deb=${debs[0]}
version=$(dpkg-deb -f "$deb" Version)
expected_name=quillet_${version}_$(dpkg --print-architecture).deb
[[ ${deb##*/} == "$expected_name" ]] || fail "package file ${deb##*/}, expected $expected_name"
echo "built ${deb##*/}"

# --- contents and control ------------------------------------------------------------------
# Every file the package holds: the service and what runs it, no test, library or header.
files=$(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sort)
expected_files=$(
  sort <<'EOF'
./etc/quillet/config.yaml
./lib/systemd/system/quillet.service
./usr/lib/sysusers.d/quillet.conf
./usr/sbin/quillet
./usr/share/doc/quillet/README.md
./usr/share/doc/quillet/changelog.gz
./usr/share/doc/quillet/copyright
EOF
)
[[ "$files" == "$expected_files" ]] ||
  fail "package files differ from the expected list:$(diff <(echo "$expected_files") <(echo "$files"))"

control=$(dpkg-deb -f "$deb")
for field in 'Package: quillet' 'Section: net' 'Priority: optional'; do
  grep -qx "$field" <<<"$control" || fail "control has no '$field':"$'\n'"$control"
done
# dpkg-shlibdeps found the libraries the binary links, mimalloc among them; the user comes from
# systemd-sysusers. One dependency a line, versions cut.
depends=$(dpkg-deb -f "$deb" Depends)
depends_names=$(sed 's/ ([^)]*)//g; s/, /\n/g' <<<"$depends")
for dep in libc6 libstdc++6 libpq5 libssl3 libnghttp2-14 libmimalloc2.0 libyaml-cpp0.7 \
  'systemd | systemd-standalone-sysusers'; do
  grep -Fxq "$dep" <<<"$depends_names" || fail "Depends lacks $dep: $depends"
done
[[ $(dpkg-deb -I "$deb" conffiles) == /etc/quillet/config.yaml ]] ||
  fail "conffiles: $(dpkg-deb -I "$deb" conffiles)"

# --- lintian: warnings are shown, errors fail ----------------------------------------------
lintian_out=$(lintian --fail-on none "$deb" 2>&1)
[[ -z "$lintian_out" ]] || printf 'lintian:\n%s\n' "$lintian_out"
! grep -q '^E: ' <<<"$lintian_out" || fail "lintian reports errors"

# --- the unit, as systemd reads it -----------------------------------------------------------
unpacked=$tmp/unpacked
dpkg-deb -x "$deb" "$unpacked"
# verify checks that ExecStart is executable, and --root would want a whole system of units:
# so the packaged unit, with ExecStart pointing into the unpacked tree. Unknown keys and bad
# values are only warnings to systemd, so any word about the unit fails.
mkdir "$tmp/unit"
sed "s|^ExecStart=/usr/sbin/quillet\$|ExecStart=$unpacked/usr/sbin/quillet|" \
  "$unpacked/lib/systemd/system/quillet.service" >"$tmp/unit/quillet.service"
grep -qx "ExecStart=$unpacked/usr/sbin/quillet" "$tmp/unit/quillet.service" ||
  fail "the unit does not start /usr/sbin/quillet"
verify_status=0
verify_out=$(systemd-analyze verify "$tmp/unit/quillet.service" 2>&1) || verify_status=$?
if ((verify_status != 0)) || grep -q 'quillet\.service' <<<"$verify_out"; then
  fail "systemd-analyze verify:"$'\n'"$verify_out"
fi
# Exposure 0 (locked down) to 10 (none); the unit is at 1.4 with what a network service needs.
systemd-analyze security --offline=yes --threshold=20 "$tmp/unit/quillet.service" \
  >"$tmp/security.txt" 2>&1 || {
  cat "$tmp/security.txt" >&2
  fail "the unit's exposure is above 2.0"
}

# --- install into a throwaway root ---------------------------------------------------------
# The host must not change: no package in its database, no user of the package's.
host_state() {
  printf '%s|%s\n' "$(dpkg-query -W -f='${Status}' quillet 2>&1 || true)" \
    "$(getent passwd quillet || true)"
}
host_before=$(host_state)

root=$tmp/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
# The libraries come from the host, so the root's database lacks them (--force-depends); the
# maintainer scripts run from the host but act on the root only (DPKG_ROOT).
if ! "${as_root[@]}" dpkg --root="$root" --log="$tmp/dpkg.log" --force-depends \
  --force-script-chrootless -i "$deb" >"$tmp/dpkg.out" 2>&1; then
  cat "$tmp/dpkg.out" >&2
  fail "dpkg -i into $root"
fi
[[ $(host_state) == "$host_before" ]] || fail "installing changed the host: $(host_state)"

[[ $(dpkg-query --root="$root" -W -f='${Status}' quillet) == 'install ok installed' ]] ||
  fail "quillet is not installed in the root"
conffile_sum=$(md5sum <"$root/etc/quillet/config.yaml" | cut -d' ' -f1)
registered=$(dpkg-query --root="$root" -W -f='${Conffiles}' quillet)
[[ $registered == " /etc/quillet/config.yaml $conffile_sum" ]] ||
  fail "registered conffiles: '$registered'"
# postinst: the system user, and the configuration readable by its group only.
user_line=$(grep '^quillet:' "$root/etc/passwd") || fail "postinst made no quillet user"
IFS=: read -r _ _ uid _ _ home _ <<<"$user_line"
((uid < 1000)) || fail "quillet is not a system user: $user_line"
[[ $home == /nonexistent ]] || fail "quillet's home: $user_line"
gid=$(grep '^quillet:' "$root/etc/group" | cut -d: -f3) || fail "postinst made no quillet group"
if [[ $(id -u) -eq 0 ]]; then
  [[ $(stat -c '%u:%g %a' "$root/etc/quillet/config.yaml") == "0:$gid 640" ]] ||
    fail "config.yaml is $(stat -c '%u:%g %a' "$root/etc/quillet/config.yaml"), expected 0:$gid 640"
fi

# --- the installed binary serves -----------------------------------------------------------
for v in QUILLET_TEST_PGHOST QUILLET_TEST_PGPORT QUILLET_TEST_PGUSER QUILLET_TEST_PGPASSWORD \
  QUILLET_TEST_PGDATABASE; do
  if [[ -z "${!v:-}" ]]; then
    echo "SKIP: $v is not set; the installed binary was not started"
    exit 77
  fi
done

port=
for ((i = 0; i < 100; i++)); do
  candidate=$((20000 + RANDOM % 40000))
  if [[ -z $(ss -Hltn "sport = :$candidate") ]]; then
    port=$candidate
    break
  fi
done
[[ -n "$port" ]] || fail "no free port"

# The installed binary, configuration directory and working directory that the unit names,
# with the installed example configuration; the environment points it at the test database
# and port (the database variables win over the file, SERVER.PORT over server.port).
unit=$root/lib/systemd/system/quillet.service
unit_value() {
  sed -n "s|^$1=||p" "$unit" | tail -n 1
}
exec_start=$(unit_value ExecStart)
config_dir=$(sed -n 's|^Environment=CONFIG_DIR=||p' "$unit")
work_dir=$(unit_value WorkingDirectory)
[[ -n "$exec_start" && -n "$config_dir" && -n "$work_dir" ]] ||
  fail "the unit lacks ExecStart, CONFIG_DIR or WorkingDirectory"
(
  cd "$root$work_dir"
  exec env -i PATH="$PATH" CONFIG_DIR="$root$config_dir" \
    POSTGRES_HOST="$QUILLET_TEST_PGHOST" POSTGRES_PORT="$QUILLET_TEST_PGPORT" \
    POSTGRES_USERNAME="$QUILLET_TEST_PGUSER" POSTGRES_PASSWORD="$QUILLET_TEST_PGPASSWORD" \
    POSTGRES_DB="$QUILLET_TEST_PGDATABASE" SERVER.PORT="$port" "$root$exec_start"
) >"$tmp/service.log" 2>&1 &
service_pid=$!

# Up to 20 s for the API port to listen.
for ((i = 0; i < 200; i++)); do
  [[ -n $(ss -Hltn "sport = :$port") ]] && break
  if ! kill -0 "$service_pid" 2>/dev/null; then
    cat "$tmp/service.log" >&2
    fail "the installed binary ended before it listened"
  fi
  sleep 0.1
done
[[ -n $(ss -Hltn "sport = :$port") ]] || {
  cat "$tmp/service.log" >&2
  fail "nothing listens on port $port"
}

status=$(curl -sS -o "$tmp/sites.json" -w '%{http_code}' --max-time 10 \
  "http://127.0.0.1:$port/api/v1/brivel/quillet/sites")
if [[ $status != 200 ]] || ! grep -q '^{"sites_info":\[' "$tmp/sites.json"; then
  cat "$tmp/service.log" >&2
  fail "GET /sites answered $status: $(head -c 300 "$tmp/sites.json")"
fi

# The service keeps SIGTERM's default action, which systemd counts as a clean stop.
kill -TERM "$service_pid"
stop_status=0
wait "$service_pid" || stop_status=$?
service_pid=
((stop_status == 0 || stop_status == 128 + 15)) || fail "the service ended with status $stop_status"
echo "installed binary answered GET /sites with 200 on port $port"
