#!/usr/bin/env bash
# Self-update end to end with two real packages, as an ordinary user: scripts/update-e2e.sh [WORK_DIR]
# Builds Kelvora OLD and NEW (KELVORA_E2E_OLD/KELVORA_E2E_NEW, default 0.9.0b1 and 0.9.1b1) as AppImages that
# trust only a key made for this run and fetch their policy from https://localhost/, serves NEW and a signed beta
# policy from a private network namespace, runs OLD as user 65534 under Xvfb, presses the offer's default button,
# and checks the replacement, the restart and the commit; then serves a "new version" that never acknowledges and
# checks the roll-back. Needs root (namespaces, the drop to the user); changes nothing outside WORK_DIR (default: a
# fresh folder under /tmp, kept for its logs and screenshots) and the build folder (KELVORA_E2E_BUILD_DIR,
# default build-e2e). Prints a table of the checks and exits 1 when one failed. KELVORA_E2E_REUSE=1 keeps the key
# and the packages an earlier run left in WORK_DIR instead of building them again.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

if [[ ${1:-} == --inside ]]; then
  inside=1
  work=$2
else
  inside=0
  [[ $EUID -eq 0 ]] || { echo "update-e2e: run as root (private namespaces, then user 65534)" >&2; exit 2; }
  work=${1:-$(mktemp -d /tmp/kelvora-e2e.XXXXXX)}
  mkdir -p "$work"
  work=$(realpath "$work")
  [[ $work =~ ^[A-Za-z0-9/._-]+$ ]] || { echo "update-e2e: the work folder's path must have no blanks" >&2; exit 2; }
fi
old=${KELVORA_E2E_OLD:-0.9.0b1}
new=${KELVORA_E2E_NEW:-0.9.1b1}
bogus=${KELVORA_E2E_BOGUS:-0.9.2b1}
build=${KELVORA_E2E_BUILD_DIR:-build-e2e}
user=65534
key_id=e2e-test
host=localhost
site=$repo/tests/support/updates/e2e_site.py
py=/usr/bin/python3
results=$work/results.txt

note() { echo "== $*"; }
check() {  # check NAME DETAIL COMMAND...: records PASS or FAIL
  local name=$1 detail=$2
  shift 2
  if "$@"; then echo "PASS|$name|$detail" >>"$results"; echo "PASS $name"; else
    echo "FAIL|$name|$detail" >>"$results"; echo "FAIL $name ($detail)"; fi
}
sha() { sha256sum "$1" | cut -d' ' -f1; }

outside() {
  note "packages"
  local missing=()
  for pair in xdotool:xdotool Xvfb:xvfb fusermount3:fuse3 import:imagemagick mksquashfs:squashfs-tools \
              openssl:openssl setpriv:util-linux ip:iproute2 curl:curl column:bsdextrautils pgrep:procps; do
    command -v "${pair%%:*}" >/dev/null || missing+=("${pair#*:}")
  done
  [[ -x $py ]] || missing+=(python3)
  if ((${#missing[@]})); then
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
  [[ -c /dev/fuse ]] || { echo "update-e2e: /dev/fuse is missing" >&2; exit 2; }

  : >"$results"
  chmod 0755 "$work"
  mkdir -p "$work/keys" "$work/pki" "$work/www/updates" "$work/www/download" "$work/out"
  chmod 0700 "$work/keys" "$work/pki"

  note "a signing key for this run and a test authority for localhost"
  [[ -n ${KELVORA_E2E_REUSE:-} && -f $work/keys/policy.pem ]] ||
    openssl genpkey -algorithm ed25519 -out "$work/keys/policy.pem" 2>/dev/null
  local public
  public=$(openssl pkey -in "$work/keys/policy.pem" -pubout -outform DER | tail -c 32 | od -An -tx1 | tr -d ' \n')
  [[ ${#public} -eq 64 ]] || { echo "update-e2e: no Ed25519 public key" >&2; exit 2; }
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=Kelvora e2e test authority" \
    -keyout "$work/pki/ca.key" -out "$work/pki/ca.pem" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$host" \
    -keyout "$work/pki/server.key" -out "$work/pki/server.csr" 2>/dev/null
  printf 'subjectAltName=DNS:%s,IP:127.0.0.1,IP:::1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' \
    "$host" >"$work/pki/ext.cnf"
  openssl x509 -req -in "$work/pki/server.csr" -CA "$work/pki/ca.pem" -CAkey "$work/pki/ca.key" -CAcreateserial \
    -days 2 -extfile "$work/pki/ext.cnf" -out "$work/pki/server.pem" 2>/dev/null
  cat /etc/ssl/certs/ca-certificates.crt "$work/pki/ca.pem" >"$work/pki/bundle.crt"
  chmod 0644 "$work/pki/bundle.crt"

  local settings=(-DKELVORA_UPDATE_PUBLIC_KEYS="$key_id=$public"
                  -DKELVORA_UPDATE_POLICY_URLS="beta=https://$host/updates/beta.json"
                  -DKELVORA_UPDATE_OFFICIAL_HOSTS="$host")
  for version in "$old" "$new"; do
    if [[ -n ${KELVORA_E2E_REUSE:-} && -f $work/pkg-$version/Kelvora-$version-x86_64.AppImage ]]; then
      echo "package $version: reused from $work/pkg-$version"
      continue
    fi
    note "package $version (build folder $build)"
    local started=$SECONDS
    flock /tmp/kelvora-build2.lock env KELVORA_PACKAGE_BUILD_DIR="$build" \
      scripts/package.sh "$work/pkg-$version" "${settings[@]}" -DKELVORA_VERSION="$version"
    echo "package $version took $((SECONDS - started)) s"
  done

  note "a \"new version\" $bogus that never acknowledges: our runtime with an AppRun that only sleeps"
  rm -rf "$work/bogus"
  mkdir -p "$work/bogus/AppDir"
  printf '#!/bin/sh\nexec sleep 600\n' >"$work/bogus/AppDir/AppRun"
  chmod 0755 "$work/bogus/AppDir/AppRun"
  mksquashfs "$work/bogus/AppDir" "$work/bogus/fs.squashfs" -noappend -all-root -comp zstd -quiet >/dev/null
  cat "$build/packaging/runtime/kelvora-appimage-runtime" "$work/bogus/fs.squashfs" \
    >"$work/bogus/Kelvora-$bogus-x86_64.AppImage"
  chmod 0755 "$work/bogus/Kelvora-$bogus-x86_64.AppImage"

  note "into a private mount and network namespace"
  local status=0
  unshare --mount --net --propagation private -- "$0" --inside "$work" || status=$?
  echo
  echo "Checks (work folder $work):"
  column -t -s '|' "$results" | sed 's/^/  /'
  if grep -q '^FAIL' "$results" || ((status != 0)); then echo "update-e2e: FAILED"; exit 1; fi
  echo "update-e2e: all checks passed"
}

# --- inside the namespaces -----------------------------------------------------------------------------------

server_pid='' xvfb_pid=''
finish_inside() {
  local pid
  for pid in $(user_window_pids) ${app_pids:-}; do kill "$pid" 2>/dev/null || true; done
  sleep 2
  for pid in $(user_window_pids) ${app_pids:-}; do kill -9 "$pid" 2>/dev/null || true; done
  [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null
  return 0
}

# A simulated drive spares the window its no-drive notice.
user_command() {
  echo setpriv --reuid="$user" --regid="$user" --init-groups --inh-caps=-all -- env -i HOME="$home" \
    PATH=/usr/local/bin:/usr/bin:/bin DISPLAY="$DISPLAY" XDG_RUNTIME_DIR="$home/.run" LANG=C.UTF-8 \
    QT_QPA_PLATFORM=xcb KELVORA_SIMULATED_DRIVES="$home/simdrives" TMPDIR="$home/tmp"
}
as_user() {
  # shellcheck disable=SC2046 # the work folder has no blanks (mktemp, or checked)
  $(user_command) "$@"
}
launch() {  # launch LOG APPIMAGE: started as the user under a subreaper that logs how the helper ends
  # shellcheck disable=SC2046
  "$py" "$site" reap "$work/out/exits.log" $(user_command) "$2" >"$1" 2>&1 &
  app_pids="${app_pids:-} $!"
}

build_info_says() { as_user "$1" --build-info | grep -q "\"version\": \"$2\""; }
windows_named() { xdotool search --onlyvisible --name "^$1\$" 2>/dev/null || true; }
wait_window() {  # wait_window TITLE SECONDS: prints the window id
  local deadline=$((SECONDS + $2)) id
  while ((SECONDS < deadline)); do
    id=$(windows_named "$1" | head -n1)
    [[ -n $id ]] && { echo "$id"; return 0; }
    sleep 0.5
  done
  return 1
}
user_window_pids() {
  local id
  for id in $(xdotool search --onlyvisible --name '^Kelvora ' 2>/dev/null || true); do
    xdotool getwindowpid "$id" 2>/dev/null || true
  done | sort -u
}
shot() { import -window "${2:-root}" "$work/out/$1.png" 2>/dev/null || true; }  # shot NAME [WINDOW]
publish() {  # publish VERSION MINIMUM SEQUENCE FILE
  cp "$4" "$work/www/download/Kelvora-$1-x86_64.AppImage"
  "$py" "$site" sign "$work/keys/policy.pem" "$key_id" beta "$3" "$1" "$2" \
    "https://$host/download/Kelvora-$1-x86_64.AppImage" "$4" "https://$host/releases/$1/" \
    >"$work/www/updates/beta.json.part"
  mv "$work/www/updates/beta.json.part" "$work/www/updates/beta.json"
}
press_update() {  # press_update LABEL: the offer's default button, by keyboard
  local offer
  offer=$(wait_window "Update Kelvora" 90) || { echo "no offer dialog within 90 s"; return 1; }
  shot "$1-offer"
  for _ in 1 2 3; do
    xdotool windowfocus --sync "$offer" 2>/dev/null || true
    xdotool key --clearmodifiers Return
    sleep 2
    # The progress dialog has the same title but is another window; the offer must be gone.
    windows_named "Update Kelvora" | grep -qx "$offer" || return 0
  done
  echo "the offer dialog did not take Return"
  return 1
}
wait_gone() {  # wait_gone PID SECONDS
  local deadline=$((SECONDS + $2))
  while kill -0 "$1" 2>/dev/null && ((SECONDS < deadline)); do sleep 0.5; done
  ! kill -0 "$1" 2>/dev/null
}

inside() {
  trap finish_inside EXIT
  : >"$work/out/exits.log"
  ip link set lo up
  mount --bind "$work/pki/bundle.crt" /etc/ssl/certs/ca-certificates.crt
  mkdir -p /tmp/.X11-unix
  mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix

  "$py" "$site" serve "$work/www" "$work/pki/server.pem" "$work/pki/server.key" "$work/out/server.log" \
    >"$work/out/server.out" 2>&1 &
  server_pid=$!
  export DISPLAY=:7
  Xvfb "$DISPLAY" -screen 0 1600x1000x24 -nolisten tcp >"$work/out/xvfb.log" 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 50); do
    xdotool getmouselocation >/dev/null 2>&1 && grep -q serving "$work/out/server.out" 2>/dev/null && break
    sleep 0.2
  done
  check "loopback HTTPS with the test authority" "https://$host/ through the system bundle" \
    curl -sS --max-time 5 -o /dev/null "https://$host/"

  # A fresh home for the user; every folder above the AppImage is root's or the user's and not writable by others.
  home=$work/home
  rm -rf "$home"
  mkdir -p "$home/Applications" "$home/.run" "$home/tmp" "$home/simdrives/e2e"
  chmod 0700 "$home" "$home/.run" "$home/tmp"
  chown -R "$user:$user" "$home"
  local pkg_old=$work/pkg-$old/Kelvora-$old-x86_64.AppImage pkg_new=$work/pkg-$new/Kelvora-$new-x86_64.AppImage
  local target=$home/Applications/Kelvora-$old-x86_64.AppImage
  install -o "$user" -g "$user" -m 0755 "$pkg_old" "$target"
  local sha_old sha_new
  sha_old=$(sha "$pkg_old")
  sha_new=$(sha "$pkg_new")
  check "the two packages differ" "$old ${sha_old:0:12}, $new ${sha_new:0:12}" test "$sha_old" != "$sha_new"
  check "--build-info of the old package" "$old" build_info_says "$target" "$old"

  note "update $old -> $new"
  publish "$new" "$old" 1 "$pkg_new"
  launch "$work/out/run1.log" "$target"
  local main_old='' old_pid=''
  main_old=$(wait_window "Kelvora $old" 90) && shot "1-old-window"
  [[ -n $main_old ]] && old_pid=$(xdotool getwindowpid "$main_old" 2>/dev/null || true)
  check "the old version's window" "Kelvora $old, pid ${old_pid:-none}" test -n "$old_pid"
  local pressed=0
  press_update 1 >>"$work/out/steps.log" && pressed=1
  check "the start-up check offers $new; Return on the offer" "dialog \"Update Kelvora\"" test "$pressed" = 1
  local started=$SECONDS
  local gone=0
  [[ -n $old_pid ]] && wait_gone "$old_pid" 60 && gone=1
  check "the old version exits after the hand-off" "within 60 s" test "$gone" = 1
  local main_new=
  main_new=$(wait_window "Kelvora $new" 90) || true
  check "the new version's window appears" "Kelvora $new after $((SECONDS - started)) s" test -n "$main_new"
  local new_pid=
  [[ -n $main_new ]] && new_pid=$(xdotool getwindowpid "$main_new" 2>/dev/null || true)
  app_pids="$app_pids $new_pid"
  local committed=0
  for _ in $(seq 60); do grep -q "Updated to $new" "$work/out/run1.log" && { committed=1; break; }; sleep 1; done
  check "the helper committed" "\"Updated to $new\" in its log" test "$committed" = 1
  local helper_end
  helper_end=$(grep -m1 '^[0-9:]* helper ' "$work/out/exits.log" 2>/dev/null | cut -d' ' -f2-) || true
  check "the helper exits with status 0" "${helper_end:-not seen}" grep -q ' exit=0' <<<"${helper_end:-x}"
  local exe=
  [[ -n $new_pid ]] && exe=$(readlink "/proc/$new_pid/exe" 2>/dev/null || true)
  check "the new process runs from the package's mount" "${exe:-none}" grep -q '/\.mount_.*/usr/bin/kelvora-gui$' <<<"${exe:-x}"
  check "the AppImage file has the new bytes" "sha256 ${sha_new:0:12}" test "$(sha "$target")" = "$sha_new"
  check "--build-info of the file" "$new" build_info_says "$target" "$new"
  # Without the commit the new program closes itself 35 s after its start.
  sleep 40
  local alive=0
  [[ -n $new_pid ]] && kill -0 "$new_pid" 2>/dev/null && [[ -n $(windows_named "Kelvora $new") ]] && alive=1
  check "the new version still runs 40 s later" "pid ${new_pid:-none}" test "$alive" = 1
  local staging
  staging=$(find "$home/Applications" -maxdepth 1 -name '.kelvora-update-*' | head -n1)
  local backup_ok=0
  [[ -n $staging && -f $staging/previous.AppImage && $(sha "$staging/previous.AppImage") == "$sha_old" ]] && backup_ok=1
  check "the staging folder keeps the old file as previous.AppImage" "${staging:-none}" test "$backup_ok" = 1
  shot "1-new-window" "${main_new:-root}"
  ls -la "$home/Applications" "$home/Applications"/.kelvora-update-* >>"$work/out/steps.log" 2>&1 || true

  note "roll-back: $bogus never acknowledges"
  [[ -n $main_new ]] && { xdotool windowfocus --sync "$main_new" 2>/dev/null || true; xdotool key --clearmodifiers ctrl+q; }
  local quit=0
  [[ -n $new_pid ]] && wait_gone "$new_pid" 30 && quit=1
  check "the new version quits on Ctrl+Q" "pid ${new_pid:-none}" test "$quit" = 1
  publish "$bogus" "$old" 2 "$work/bogus/Kelvora-$bogus-x86_64.AppImage"
  local sha_before
  sha_before=$(sha "$target")
  launch "$work/out/run2.log" "$target"
  local again='' again_pid=''
  again=$(wait_window "Kelvora $new" 90) || true
  [[ -n $again ]] && again_pid=$(xdotool getwindowpid "$again" 2>/dev/null || true)
  pressed=0
  press_update 2 >>"$work/out/steps.log" && pressed=1
  check "the start-up check offers $bogus; Return on the offer" "dialog \"Update Kelvora\"" test "$pressed" = 1
  started=$SECONDS
  gone=0
  [[ -n $again_pid ]] && wait_gone "$again_pid" 60 && gone=1
  check "the running version exits after the hand-off" "within 60 s" test "$gone" = 1
  # The helper waits 30 s for the acknowledgement, then up to 10 s for the sleeper to end, then restarts.
  local back=
  back=$(wait_window "Kelvora $new" 120) || true
  local took=$((SECONDS - started))
  check "the previous version's window comes back" "Kelvora $new after $took s" test -n "$back"
  check "within the helper's limits" "$took s <= 90 s" test "$took" -le 90
  [[ -n $back ]] && app_pids="$app_pids $(xdotool getwindowpid "$back" 2>/dev/null || true)"
  check "the file is restored byte for byte" "sha256 ${sha_before:0:12} before and after" \
    test "$(sha "$target")" = "$sha_before"
  local rolled=0
  for _ in $(seq 30); do
    grep -q "Update failed" "$work/out/run2.log" && { rolled=1; break; }; sleep 1
  done
  check "the helper reports the failed update" "$(grep -m1 -o 'Update failed.*' "$work/out/run2.log" || echo none)" \
    test "$rolled" = 1
  sleep 3
  shot "2-restored-window"
  helper_end=$(grep '^[0-9:]* helper ' "$work/out/exits.log" 2>/dev/null | sed -n 2p | cut -d' ' -f2-) || true
  check "the helper exits with status 1 (rolled back)" "${helper_end:-not seen}" grep -q ' exit=1' <<<"${helper_end:-x}"
  check "the sleeper is gone" "no process runs the $bogus AppRun" bash -c "! pgrep -u $user -x sleep >/dev/null"
  ls -la "$home/Applications" "$home/Applications"/.kelvora-update-* >>"$work/out/steps.log" 2>&1 || true
  grep -q '^FAIL' "$results" && return 1
  return 0
}

if ((inside)); then inside; else outside; fi
