#!/bin/sh
# Runs a test program in a private mount namespace whose /dev is a tmpfs of its own, holding the devices a
# program needs, so that the test can listen on /dev/log as syslog does without touching the host's log.
# Where the namespace cannot be made, the program runs as it is and those tests skip.
if unshare -m true 2>/dev/null; then
    unshare -m sh -c 'mount --make-rprivate / || exit 1
        dev=$(mktemp -d) && mount -t tmpfs -o mode=0755 tmpfs "$dev" || exit 1
        for name in null zero full random urandom; do
            touch "$dev/$name" && mount --bind "/dev/$name" "$dev/$name" || exit 1
        done
        mount --rbind "$dev" /dev && umount -R "$dev" && rmdir "$dev" && ORVANEL_PRIVATE_DEVLOG=1 exec "$@"' sh "$@"
else
    exec "$@"
fi
