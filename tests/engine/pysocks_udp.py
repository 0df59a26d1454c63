"""UDP through a SOCKS5 port with PySocks, a client written elsewhere.

Usage: pysocks_udp.py PROXY_PORT [refused]

Runs its own UDP echo server and a small DNS responder on 127.0.0.1, so nothing leaves the machine, and
checks that datagrams reach them through the proxy and the answers come back with the sender's address.
Prints one line per check; exits 0 when all passed. With "refused", checks instead that the port turns
the client's UDP ASSOCIATE away.
"""

import socket
import sys
import threading

import dns.message
import dns.rrset
import socks

ANSWER = "192.0.2.55"
NAME = "relay-check.test."


def serve(sock, answer):
    while True:
        try:
            data, sender = sock.recvfrom(65535)
        except OSError:
            return
        reply = answer(data)
        if reply is not None:
            sock.sendto(reply, sender)


def start_server(answer):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    threading.Thread(target=serve, args=(sock, answer), daemon=True).start()
    return sock.getsockname()[1]


def dns_answer(data):
    query = dns.message.from_wire(data)
    response = dns.message.make_response(query)
    if str(query.question[0].name) == NAME:
        response.answer.append(dns.rrset.from_text(NAME, 60, "IN", "A", ANSWER))
    return response.to_wire()


def proxied(proxy_port):
    sock = socks.socksocket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.set_proxy(socks.SOCKS5, "127.0.0.1", proxy_port, rdns=True)
    sock.settimeout(10)
    return sock


def check(condition, text):
    print(("ok: " if condition else "FAILED: ") + text, flush=True)
    return condition


def main():
    proxy_port = int(sys.argv[1])
    echo_port = start_server(lambda data: data)
    if sys.argv[2:] == ["refused"]:
        sock = proxied(proxy_port)
        try:
            sock.sendto(b"x", ("127.0.0.1", echo_port))
            return 0 if not check(False, "UDP ASSOCIATE accepted") else 1
        except socks.ProxyError as error:
            return 0 if check(True, "UDP ASSOCIATE refused: " + str(error)) else 1
    dns_port = start_server(dns_answer)
    passed = True

    sock = proxied(proxy_port)
    payload = bytes(range(256)) * 4
    sock.sendto(payload, ("127.0.0.1", echo_port))
    data, sender = sock.recvfrom(65535)
    passed &= check(data == payload and sender == ("127.0.0.1", echo_port), "echo by address")

    sock.sendto(b"by name", ("localhost", echo_port))
    data, sender = sock.recvfrom(65535)
    passed &= check(data == b"by name" and sender == ("127.0.0.1", echo_port), "echo by host name")

    query = dns.message.make_query(NAME, "A")
    sock.sendto(query.to_wire(), ("127.0.0.1", dns_port))
    data, sender = sock.recvfrom(65535)
    response = dns.message.from_wire(data)
    addresses = [item.address for rrset in response.answer for item in rrset]
    passed &= check(response.id == query.id and addresses == [ANSWER], "DNS query answered " + str(addresses))
    sock.close()
    return 0 if passed else 1


if __name__ == "__main__":
    sys.exit(main())
