"""The fleet's events, made at once after the steady-state checks and then
checked at the central server: a corvane stopped (its up turns to 0, the down
alert goes pending and, in the copy of the rules with `for:` shortened,
firing), a device whose peer is outside the host flapped (the flapping alert
fires for that device only), devices deleted and created (the deleted go
stale, the new appear, no scrape fails), and on a host that runs the sockets
collector a listener that never accepts and a UDP receiver that never reads
(the listen-queue and UDP-drop alerts fire for those sockets only).

Single-threaded use only.
"""

import subprocess
import sys
import time

from benchlib import in_namespace, log, run
from fleet_checks import CheckFailed, wait_until

# The devices replaced on one host: two veth pairs deleted, two created.
GONE = ["veth0a", "veth0b", "veth1a", "veth1b"]
NEW = ["new0a", "new0b", "new1a", "new1b"]


# A listener whose backlog of 4 fills with connections it never accepts.
LISTEN_PORT = 7100
LISTENER = f"""
import socket, time
srv = socket.socket()
srv.bind(("127.0.0.1", {LISTEN_PORT}))
srv.listen(4)
clients = []
for _ in range(8):
    c = socket.socket()
    c.setblocking(False)
    try:
        c.connect(("127.0.0.1", {LISTEN_PORT}))
    except BlockingIOError:
        pass
    clients.append(c)
time.sleep(86400)
"""

# A UDP receiver with a small buffer that never reads, sent bursts for ten minutes.
UDP_PORT = 7200
DROPPER = f"""
import socket, time
rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
rx.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 2048)
rx.bind(("127.0.0.1", {UDP_PORT}))
tx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
for _ in range(600):
    for _ in range(50):
        tx.sendto(b"x" * 512, ("127.0.0.1", {UDP_PORT}))
    time.sleep(1)
time.sleep(86400)
"""


def events(fleet):
    """A stopped host, a flapping device, devices replaced and full sockets, at once."""
    plain = [h for h in fleet.hosts if not h.tls]
    churn = max(plain, key=lambda h: h.pairs)
    flap = next(h for h in plain if h is not churn)
    full = next((h for h in fleet.hosts if h.tls), None)
    down = next(h for h in fleet.hosts if h not in (churn, flap, full))
    if full is not None:
        for program in (LISTENER, DROPPER):
            fleet.res.processes.append(
                subprocess.Popen(in_namespace(full.ns, [sys.executable, "-c", program])))

    t_churn_start = time.time()
    churn.sh(["ip", "link", "del", "veth0a"])
    churn.sh(["ip", "link", "del", "veth1a"])
    t_deleted = time.time()
    for j in range(2):
        churn.sh(["ip", "link", "add", f"new{j}a", "type", "veth", "peer", "name", f"new{j}b"])
        churn.sh(["ip", "link", "set", f"new{j}a", "up"])

    # The flapping device: its peer, in the root namespace, goes down and up.
    for _ in range(5):
        run(["ip", "link", "set", flap.ext_root, "down"])
        time.sleep(0.2)
        run(["ip", "link", "set", flap.ext_root, "up"])
        time.sleep(0.2)

    down.stop()
    t_down = time.time()
    log(f"events: {down.target} stopped, ext0 on {flap.target} flapped 5 times, "
        f"2 veth pairs on {churn.target} replaced")

    check_down(fleet, down, t_down)
    check_flapping(fleet, flap)
    check_replaced(fleet, churn, t_churn_start, t_deleted)
    if full is not None:
        check_full_sockets(fleet, full)


def check_down(fleet, down, t_down):
    def alert(state, copy_rules=False):
        sel = f'ALERTS{{alertname="CorvaneDown",alertstate="{state}",instance="{down.target}"'
        sel += ',rules="short-for"}' if copy_rules else ',rules=""}'
        return fleet.central.query(sel)

    wait_until("up 0 for the stopped host", 30 + 10 * fleet.interval, lambda: fleet.central.scalar_by(
        f'up{{instance="{down.target}"}}', "instance").get(down.target) == 0)
    wait_until("CorvaneDown pending (shipped rules)", 30 + 10 * fleet.interval,
               lambda: alert("pending"))
    wait_until("CorvaneDown firing (rules with for: shortened)", 30 + 15 * fleet.interval,
               lambda: alert("firing", copy_rules=True))
    others = [r["metric"]["instance"] for r in fleet.central.query('ALERTS{alertname="CorvaneDown"}')
              if r["metric"]["instance"] != down.target]
    if others:
        raise CheckFailed(f"CorvaneDown for hosts that run: {others}")
    log(f"down: up 0 after {time.time() - t_down:.0f} s; CorvaneDown pending (shipped) and "
        "firing (copy) for that host only")


def check_flapping(fleet, flap):
    flapping = wait_until("NetworkInterfaceFlapping firing", 30 + 10 * fleet.interval,
                          lambda: fleet.central.query(
                              'ALERTS{alertname="NetworkInterfaceFlapping",alertstate="firing",'
                              'rules=""}'))
    which = sorted((r["metric"]["instance"], r["metric"]["device"]) for r in flapping)
    if which != [(flap.target, "ext0")]:
        raise CheckFailed(f"NetworkInterfaceFlapping fires for {which}, not only "
                          f"{flap.target} ext0")
    log(f"flapping: NetworkInterfaceFlapping fires for {flap.target} ext0 only")


def check_replaced(fleet, churn, t_churn_start, t_deleted):
    """The deleted devices have no sample after the deletion, the new ones
    are there, and no scrape of that host failed."""
    def new_ones_seen():
        devices = {r["metric"]["device"] for r in fleet.central.query(
            f'node_network_up{{instance="{churn.target}"}}')}
        return set(NEW) <= devices and not (set(GONE) & devices)
    wait_until("the new devices at the central server and the deleted ones gone",
               30 + 10 * fleet.interval, new_ones_seen)
    window = time.time() - t_churn_start + 30
    for dev in GONE:
        late = [t for t, _ in fleet.central.samples(
            f'node_network_up{{instance="{churn.target}",device="{dev}"}}', window)
            if t > t_deleted]
        if late:
            raise CheckFailed(f"{dev} on {churn.target} deleted at {t_deleted:.3f} has samples "
                              f"at {late}")
    ups = [v for _, v in fleet.central.samples(f'up{{instance="{churn.target}"}}', window)]
    if not ups or min(ups) != 1:
        raise CheckFailed(f"a scrape of {churn.target} failed during the device changes: {ups}")
    log(f"devices: the deleted go stale (no sample after the deletion), the new appear; "
        f"{len(ups)} scrapes of that host, none failed")


def check_full_sockets(fleet, full):
    """TcpListenQueueFilling and UdpSocketDrops fire (in the copy with `for:`
    shortened) for the two sockets made full, and for nothing else."""
    for alert, port in (("TcpListenQueueFilling", LISTEN_PORT), ("UdpSocketDrops", UDP_PORT)):
        firing = wait_until(f"{alert} firing (rules with for: shortened)",
                            30 + 20 * fleet.interval, lambda alert=alert: fleet.central.query(
                                f'ALERTS{{alertname="{alert}",alertstate="firing",'
                                f'rules="short-for"}}'))
        which = sorted((r["metric"]["instance"], r["metric"].get("port", "")) for r in firing)
        if which != [(full.target, str(port))]:
            raise CheckFailed(f"{alert} fires for {which}, not only {full.target} port {port}")
    log(f"sockets: TcpListenQueueFilling and UdpSocketDrops fire for {full.target}'s full "
        "listener and UDP receiver only")
