#!/usr/bin/env bash
# The tour: builds the Debian package, checks its hardening with lintian,
# installs it, runs the end-to-end test
# against it (BUILD/tour_tests), purges the package and checks that the purge
# left nothing of it behind. Needs root. A machine that already has Farview
# installed (the package, its user or its folders) is left alone: the purge
# would take the administrator's data with it.
#
#   scripts/tour.sh BUILD
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

# A tour that cannot run is a failure where skipping is (FARVIEW_REQUIRE_ROOT_TESTS=1).
skip() {
  echo "tour skipped: $1"
  [ "${FARVIEW_REQUIRE_ROOT_TESTS:-0}" = 1 ] && exit 1
  exit 0
}

[ "$(id -u)" -eq 0 ] || skip "needs root (it installs and removes the farview package)"
if dpkg-query -W -f='${Status}' farview 2>/dev/null | grep -q "installed"; then
  skip "the farview package is installed on this machine"
fi
for path in /var/lib/farview /etc/farview; do
  [ -e "$path" ] && skip "$path exists on this machine"
done
getent passwd farview >/dev/null && skip "a farview user exists on this machine"
getent group farview >/dev/null && skip "a farview group exists on this machine"

make --no-print-directory package
deb=$(ls -t farview_*_amd64.deb | head -1)

# The package is built with Debian's hardening flags: lintian finds none missing.
hardening=$(lintian --pedantic --tag-display-limit 0 "$deb" 2>&1 | grep 'hardening-' || true)
if [ -n "$hardening" ]; then
  echo "tour: lintian finds hardening missing in $deb:"
  echo "$hardening"
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
status=0
apt-get install -y "./$deb" >/dev/null
FARVIEW_TOUR_PACKAGE=1 "$build/tour_tests" || status=$?
apt-get purge -y farview >/dev/null

for path in /usr/bin/farview /usr/bin/farview-client /usr/libexec/farview /usr/share/farview /usr/share/doc/farview /var/lib/farview \
  /etc/farview /lib/systemd/system/farview.service; do
  if [ -e "$path" ]; then
    echo "tour: $path is still there after the purge"
    status=1
  fi
done
for database in passwd group; do
  if getent "$database" farview >/dev/null; then
    echo "tour: farview is still in $database after the purge"
    status=1
  fi
done
[ "$status" -eq 0 ] && echo "tour: passed, and the purge left nothing behind"
exit "$status"
