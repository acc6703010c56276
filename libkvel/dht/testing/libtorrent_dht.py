#!/usr/bin/python3
# Sessions of libtorrent (an independent mainline-DHT implementation) for the
# DHT interop test. The test runs this inside a network namespace of its own
# that holds only loopback; the settings below also keep every session on
# 127.0.0.0/8 by themselves: no default bootstrap routers, no local service
# discovery, UPnP or NAT-PMP, listening on one loopback address each.
#
# Prints one line per event to standard output:
#   up <i> <address:port>            session i listens there
#   nodes <i> <count>                session i's DHT has that many nodes
#   announced <i> <hex> <port>       session i asked its DHT to announce <hex>
#   stored <i> <hex> <ip:port>       session i's node stored an announce
#   found <i> <hex> <ip:port>        a get_peers of session i found a peer
#   lookup <i> <hex> <ms> <count>    a get_peers of session i that found peers
#                                    ended after <ms>
# and exits when the test stops it or after --seconds.

import argparse
import sys
import time

try:
    import libtorrent as lt
except ImportError:
    print("no-libtorrent", flush=True)
    sys.exit(3)


def emit(*parts):
    print(" ".join(str(p) for p in parts), flush=True)


def settings(address, verbose):
    # get_peers replies come as DHT operation alerts.
    mask = (lt.alert.category_t.dht_notification | lt.alert.category_t.dht_operation_notification
            | lt.alert.category_t.status_notification | lt.alert.category_t.error_notification)
    if verbose:
        mask |= lt.alert.category_t.dht_log_notification
    return {
        "listen_interfaces": address + ":0",
        "outgoing_interfaces": address,
        "enable_dht": True,
        # No routers at all, not even the public one the default names: our
        # nodes are added as plain nodes below, since libtorrent keeps its
        # routers out of its routing table.
        "dht_bootstrap_nodes": "",
        "enable_lsd": False,
        "enable_upnp": False,
        "enable_natpmp": False,
        "enable_ip_notifier": False,
        "enable_incoming_utp": False,
        "enable_outgoing_utp": False,
        # Every node here shares 127.0.0.0/8 and carries no BEP 42 id.
        "dht_restrict_routing_ips": False,
        "dht_restrict_search_ips": False,
        "dht_prefer_verified_node_ids": False,
        "dht_enforce_node_id": False,
        "dht_ignore_dark_internet": False,
        "dht_block_ratelimit": 10000,
        "dht_upload_rate_limit": 1000000,
        "alert_mask": mask,
    }


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seeds", required=True, help="host:port,host:port of our nodes")
    parser.add_argument("--addresses", required=True, help="one loopback address per session")
    parser.add_argument("--announce", default="", help="hex that session 0 announces on its listen port")
    parser.add_argument("--folder", required=True, help="where session 0 keeps the announced torrent")
    parser.add_argument("--search", default="", help="hex,hex that the last session searches")
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--verbose", action="store_true", help="also print libtorrent's DHT log")
    args = parser.parse_args()

    sessions = []
    for i, address in enumerate(args.addresses.split(",")):
        s = lt.session(settings(address, args.verbose))
        for seed in args.seeds.split(","):
            host, port = seed.rsplit(":", 1)
            s.add_dht_node((host, int(port)))
        sessions.append(s)
        emit("up", i, "%s:%d" % (address, s.listen_port()))

    # The bindings take no flags for a bare dht_announce, so session 0
    # announces the way a client does: a torrent known by its hash alone,
    # with no trackers, whose DHT announce it forces.
    announced = None
    searches = [lt.sha1_hash(bytes.fromhex(h)) for h in args.search.split(",") if h]

    started = time.monotonic()
    last_round = 0.0
    search_started = {}  # hash text -> when its running get_peers began
    reported_nodes = {}
    found = set()
    while time.monotonic() - started < args.seconds:
        now = time.monotonic()
        if now - last_round >= 1.0:
            last_round = now
            for i, s in enumerate(sessions):
                count = s.status().dht_nodes  # the one count the bindings give without a stats round trip
                if reported_nodes.get(i) != count:
                    reported_nodes[i] = count
                    emit("nodes", i, count)
            if args.announce and reported_nodes.get(0, 0) > 0:
                if announced is None:
                    params = lt.add_torrent_params()
                    params.info_hashes = lt.info_hash_t(lt.sha1_hash(bytes.fromhex(args.announce)))
                    params.save_path = args.folder
                    announced = sessions[0].add_torrent(params)
                announced.force_dht_announce()
                emit("announced", 0, args.announce, sessions[0].listen_port())
            last = len(sessions) - 1
            for h in searches:
                # One get_peers of a hash at a time, so each reply times one
                # lookup; a lookup that found nothing posts no reply.
                begun = search_started.get(str(h))
                if reported_nodes.get(last, 0) > 0 and (begun is None or now - begun > 3):
                    search_started[str(h)] = time.monotonic()
                    sessions[last].dht_get_peers(h)
        for i, s in enumerate(sessions):
            for alert in s.pop_alerts():
                if args.verbose:
                    emit("log", i, alert.message())
                if isinstance(alert, lt.dht_announce_alert):
                    emit("stored", i, str(alert.info_hash), "%s:%d" % (alert.ip, alert.port))
                elif isinstance(alert, lt.dht_get_peers_reply_alert):
                    h = str(alert.info_hash)
                    begun = search_started.pop(h, None)
                    if begun is not None:
                        emit("lookup", i, h, "%.3f" % ((time.monotonic() - begun) * 1000), alert.num_peers())
                    for ip, port in alert.peers():
                        key = (i, h, ip, port)
                        if key in found:
                            continue
                        found.add(key)
                        emit("found", i, h, "%s:%d" % (ip, port))
        # Wakes at the searching session's next alert, so its lookups are
        # timed to the millisecond rather than to a polling period.
        sessions[-1].wait_for_alert(20)


if __name__ == "__main__":
    main()
