#!/bin/bash
# Runs one command inside a small private network with a real UPnP gateway:
#
#   lan  (this computer)  eth0 10.77.0.2/24, default route via 10.77.0.1
#   gw   (the gateway)    lan0 10.77.0.1/24 (a bridge), wan0 203.0.113.7/24,
#                         forwarding on, miniupnpd on lan0
#   wan  (a host outside) eth0 203.0.113.1/24
#
# Usage: gateway.sh VARIANT COMMAND [ARGS...]
#
# VARIANT shapes the gateway:
#   working      a connected gateway reporting the external address 1.2.3.4
#   nodaemon     the same network, but nothing answers discovery
#   noroute      lan has no route beyond its own subnet (discovery cannot send)
#   reserved     the WAN side has only a reserved address: "not connected"
#   deny         the gateway's permission rules deny port 11310
#   conflict     11310/TCP is already mapped to another LAN host (10.77.0.3)
#   insecure     the same mapping of another LAN host, on a gateway that does
#                not check who asks (secure mode off, as many home routers):
#                any LAN host may delete it
#   httpblocked  the gateway's HTTP port refuses connections once discovery
#                and the gateway checks are done
#   noaddress    lan's own address sits on its loopback interface, so no
#                interface that is up and not a loopback has an IPv4 address;
#                lan still reaches the gateway from that address
#   extralinks   the working gateway, and lan also has what many desktops add
#                after their network card: a container bridge docker0
#                172.17.0.1/16 and a VPN tunnel tun0 10.8.0.2/24, both up
#
# The command runs inside lan, as root, with these in its environment:
#   QUILLMERE_TEST_NETNS     the name of the lan namespace (tests compare
#                            /proc/self/ns/net against /run/netns/<name>)
#   QUILLMERE_WAN_NETNS      the name of the wan namespace
#   QUILLMERE_GW_NETNS       the name of the gateway namespace
#   QUILLMERE_GATEWAY        the variant
#   QUILLMERE_GATEWAY_LOG    miniupnpd's own output (empty file without one)
#
# Every namespace is new and named after this script's PID, so parallel runs
# never meet. Everything is torn down on every way out, and the command's
# exit status is the script's. The command gets at most
# QUILLMERE_GATEWAY_TIME_LIMIT seconds (default 240), so that this script,
# not a harness killing it outright, ends a hung test and still tears down.
set -euo pipefail

if [ "$#" -lt 2 ]; then
    echo "usage: $0 VARIANT COMMAND [ARGS...]" >&2
    exit 2
fi
variant=$1
shift
case "$variant" in
    working|nodaemon|noroute|reserved|deny|conflict|insecure|httpblocked|noaddress|extralinks) ;;
    *) echo "$0: unknown gateway variant '$variant'" >&2; exit 2 ;;
esac
if [ "$(id -u)" -ne 0 ]; then
    echo "$0: must run as root (it builds network namespaces)" >&2
    exit 2
fi

# Namespaces left behind by a run that was killed outright (its PID gone).
for ns in $(ip netns list | awk '{print $1}' | grep -E '^qm[0-9]+-(lan|lan2|gw|wan)$' || true); do
    owner=${ns#qm}
    owner=${owner%%-*}
    if ! kill -0 "$owner" 2>/dev/null; then
        for pid in $(ip netns pids "$ns" 2>/dev/null); do
            kill -KILL "$pid" 2>/dev/null || true
        done
        ip netns del "$ns" 2>/dev/null || true
    fi
done
for dir in /tmp/quillmere-gateway.qm*; do
    [ -d "$dir" ] || continue
    owner=${dir#/tmp/quillmere-gateway.qm}
    owner=${owner%%.*}
    kill -0 "$owner" 2>/dev/null || rm -rf "$dir"
done

id="qm$$"
lan="$id-lan"
gw="$id-gw"
wan="$id-wan"
lan2="$id-lan2"
work=$(mktemp -d "/tmp/quillmere-gateway.$id.XXXXXX")
log="$work/miniupnpd.log"
: > "$log"
daemon_pid=""
command_pid=""

stop_pid() {
    local pid=$1
    [ -n "$pid" ] || return 0
    kill -TERM "$pid" 2>/dev/null || return 0
    for _ in $(seq 1 50); do
        kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null || true; return 0; }
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}

teardown() {
    local status=$?
    trap - EXIT INT TERM
    set +e
    stop_pid "$command_pid"
    stop_pid "$daemon_pid"
    for ns in "$lan" "$lan2" "$wan" "$gw"; do
        # Processes still inside (a test's children) would keep the
        # namespace alive; end exactly those.
        if [ -e "/run/netns/$ns" ]; then
            for pid in $(ip netns pids "$ns" 2>/dev/null); do
                kill -KILL "$pid" 2>/dev/null
            done
            ip netns del "$ns" 2>/dev/null
        fi
    done
    if [ "$status" -ne 0 ] && [ -s "$log" ]; then
        echo "--- miniupnpd output ---" >&2
        cat "$log" >&2
    fi
    rm -rf "$work"
    exit "$status"
}
trap teardown EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

# --- the three namespaces -------------------------------------------------
ip netns add "$gw"
ip netns add "$lan"
ip netns add "$wan"
for ns in "$gw" "$lan" "$wan"; do
    ip -n "$ns" link set lo up
done

# The LAN side of the gateway is a bridge, so a second LAN host can join it.
# Every veth pair is made inside the namespaces: no name appears on the host.
ip -n "$gw" link add lan0 type bridge
ip -n "$gw" addr add 10.77.0.1/24 dev lan0
ip -n "$gw" link set lan0 up
ip -n "$gw" link add lanp0 type veth peer name eth0 netns "$lan"
ip -n "$gw" link set lanp0 master lan0 up
ip -n "$lan" link set eth0 up
if [ "$variant" = noaddress ]; then
    # The computer still reaches the gateway through eth0, using the address
    # that lives on lo as its source.
    ip -n "$lan" addr add 10.77.0.2/32 dev lo
    ip -n "$lan" route add default via 10.77.0.1 dev eth0 onlink src 10.77.0.2
else
    ip -n "$lan" addr add 10.77.0.2/24 dev eth0
    if [ "$variant" != noroute ]; then
        # The default route also carries the SSDP multicast.
        ip -n "$lan" route add default via 10.77.0.1
    fi
fi
if [ "$variant" = extralinks ]; then
    # Made after eth0, so both come after it in the interface list. Nothing
    # is attached to the tunnel (no carrier), but it is up and addressed, as
    # a VPN's tunnel is between two connections.
    ip -n "$lan" link add docker0 type bridge
    ip -n "$lan" addr add 172.17.0.1/16 dev docker0
    ip -n "$lan" link set docker0 up
    ip -n "$lan" tuntap add dev tun0 mode tun
    ip -n "$lan" addr add 10.8.0.2/24 dev tun0
    ip -n "$lan" link set tun0 up
fi

ip -n "$gw" link add wan0 type veth peer name eth0 netns "$wan"
ip -n "$gw" addr add 203.0.113.7/24 dev wan0
ip -n "$gw" link set wan0 up
ip -n "$gw" route add default via 203.0.113.1
ip netns exec "$gw" sysctl -q -w net.ipv4.ip_forward=1
ip -n "$wan" addr add 203.0.113.1/24 dev eth0
ip -n "$wan" link set eth0 up

# --- the gateway's firewall: miniupnpd fills these chains, it makes none ---
ip netns exec "$gw" nft -f - <<'EOF'
table inet filter {
    chain forward {
        type filter hook forward priority 0; policy drop;
        ct state established,related accept
        iifname "lan0" accept
        jump miniupnpd
    }
    chain miniupnpd {
    }
    chain prerouting {
        type nat hook prerouting priority -100; policy accept;
        jump prerouting_miniupnpd
    }
    chain postrouting {
        type nat hook postrouting priority 100; policy accept;
        jump postrouting_miniupnpd
        oifname "wan0" masquerade
    }
    chain prerouting_miniupnpd {
    }
    chain postrouting_miniupnpd {
    }
}
EOF

if [ "$variant" = httpblocked ]; then
    # Going online first fetches the gateway's description, then checks its
    # status and its external address: three HTTP connections. Every later
    # connection to the gateway's HTTP port is refused.
    ip netns exec "$gw" nft -f - <<'EOF'
table inet gatewayblock {
    chain input {
        type filter hook input priority -10; policy accept;
        iifname "lan0" tcp dport 5000 tcp flags & (syn | ack) == syn numgen inc mod 1000000 >= 3 reject with tcp reset
    }
}
EOF
fi

# --- miniupnpd ------------------------------------------------------------
if [ "$variant" != nodaemon ]; then
    conf="$work/miniupnpd.conf"
    {
        echo "ext_ifname=wan0"
        echo "listening_ip=lan0"
        echo "http_port=5000"
        echo "ipv6_disable=yes"
        echo "enable_upnp=yes"
        echo "enable_natpmp=no"
        if [ "$variant" = insecure ]; then
            echo "secure_mode=no"
        else
            echo "secure_mode=yes"
        fi
        echo "system_uptime=no"
        echo "uuid=3c6b1f52-8a0e-4d4c-9b8e-5f1d2a7c9e01"
        # Only the text of SOAP answers: nothing is ever sent to it. The WAN
        # link's own address is a reserved one, which the gateway and the
        # library both treat as "not connected".
        [ "$variant" = reserved ] || echo "ext_ip=1.2.3.4"
        [ "$variant" = deny ] && echo "deny 11310 0.0.0.0/0 0-65535"
        echo "allow 1024-65535 10.77.0.0/24 1024-65535"
        echo "deny 0-65535 0.0.0.0/0 0-65535"
    } > "$conf"

    ip netns exec "$gw" /usr/sbin/miniupnpd -d -f "$conf" -P "$work/miniupnpd.pid" >"$log" 2>&1 &
    daemon_pid=$!

    ready=""
    for _ in $(seq 1 100); do
        if ! kill -0 "$daemon_pid" 2>/dev/null; then
            echo "$0: miniupnpd exited during start-up" >&2
            exit 1
        fi
        if ip netns exec "$gw" ss -Hltn 'sport = :5000' | grep -q . &&
           ip netns exec "$gw" ss -Hlun 'sport = :1900' | grep -q .; then
            ready=1
            break
        fi
        sleep 0.1
    done
    if [ -z "$ready" ]; then
        echo "$0: miniupnpd did not start listening within 10 s" >&2
        exit 1
    fi
fi

if [ "$variant" = conflict ] || [ "$variant" = insecure ]; then
    # Another computer on the LAN already forwards 11310/TCP to itself.
    ip netns add "$lan2"
    ip -n "$lan2" link set lo up
    ip -n "$gw" link add lanp1 type veth peer name eth0 netns "$lan2"
    ip -n "$gw" link set lanp1 master lan0 up
    ip -n "$lan2" addr add 10.77.0.3/24 dev eth0
    ip -n "$lan2" link set eth0 up
    ip -n "$lan2" route add default via 10.77.0.1
    if ! ip netns exec "$lan2" upnpc -e other -a 10.77.0.3 11310 11310 TCP >"$work/premap.log" 2>&1 ||
       ! grep -q 'is redirected to internal 10.77.0.3:11310' "$work/premap.log"; then
        echo "$0: could not map 11310 from the other LAN host" >&2
        cat "$work/premap.log" >&2
        exit 1
    fi
fi

# --- the command, inside lan ------------------------------------------------
export QUILLMERE_TEST_NETNS="$lan"
export QUILLMERE_WAN_NETNS="$wan"
export QUILLMERE_GW_NETNS="$gw"
export QUILLMERE_GATEWAY="$variant"
export QUILLMERE_GATEWAY_LOG="$log"

set +e
timeout -k 5 "${QUILLMERE_GATEWAY_TIME_LIMIT:-240}" ip netns exec "$lan" "$@" &
command_pid=$!
wait "$command_pid"
status=$?
command_pid=""
set -e
exit "$status"
