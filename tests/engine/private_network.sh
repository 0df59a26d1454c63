#!/bin/sh
# Runs a test program in a private network namespace whose loopback interface also carries one IPv6 /64,
# 2001:db8::1 to 2001:db8::29, and one address of the next /64, 2001:db8:0:1::1, so that tests can be
# clients at many addresses of one network; and 198.51.100.7, an IPv4 address of this machine outside
# 127.0.0.0/8, as a LAN address is. Where the namespace or its addresses cannot be made, the program runs
# as it is and those tests skip.
if unshare -n true 2>/dev/null; then
    exec unshare -n sh -c '
        {
            echo "link set lo up"
            for n in $(seq 1 41); do echo "addr add 2001:db8::$(printf %x "$n")/64 dev lo nodad"; done
            echo "addr add 2001:db8:0:1::1/64 dev lo nodad"
            echo "addr add 198.51.100.7/32 dev lo"
        } | ip -batch - >/dev/null 2>&1 && export ORVANEL_PRIVATE_NETWORK=1
        exec "$@"' sh "$@"
fi
exec "$@"
