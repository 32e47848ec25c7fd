#!/bin/sh
# Installs the Debian packages named on the command line that are missing.
# As root it uses apt-get; otherwise it names the missing packages and fails.
missing=""
for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    echo "installing:$missing"
    export DEBIAN_FRONTEND=noninteractive
    apt-get install -y --no-install-recommends $missing >/dev/null 2>&1 ||
        { apt-get update >/dev/null 2>&1 && apt-get install -y --no-install-recommends $missing; } || exit 1
    exit 0
fi
echo "missing packages:$missing" >&2
echo "install them with: sudo apt-get install$missing" >&2
exit 1
