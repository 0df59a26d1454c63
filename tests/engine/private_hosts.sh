#!/bin/sh
# Runs a test program with a hosts file of its own in a private mount namespace, so the names its tests use
# resolve without asking a name server; any other name is asked of 127.0.0.1, where none answers. Where the
# namespace cannot be made, the program runs as it is and those tests skip.
hosts=$(mktemp) || exit 1
resolver=$(mktemp) || exit 1
echo "nameserver 127.0.0.1" >"$resolver"
cat >"$hosts" <<HOSTS
127.0.0.1 localhost
::1 v6only.orvanel.test
::1 race.orvanel.test
127.0.0.1 race.orvanel.test
127.0.0.1 loopback.orvanel.test
HOSTS
if unshare -m true 2>/dev/null; then
    # The variable is set only once the hosts file is in place.
    unshare -m sh -c 'mount --make-rprivate / && mount --bind "$0" /etc/hosts &&
        { mount --bind "$1" /etc/resolv.conf 2>/dev/null || true; } &&
        shift && ORVANEL_PRIVATE_HOSTS=1 exec "$@"' "$hosts" "$resolver" "$@"
else
    "$@"
fi
status=$?
rm -f "$hosts" "$resolver"
exit $status
