#pragma once

#include <cstdint>
#include <map>
#include <string>

// What one port does, from its listener's start, kept in memory only and read by the window and the runner
// while it runs.
//
// Every accepted client ends up in exactly one of these, counted once, at the moment it is decided:
// - refused at accept: the port's client rules turned it away before a byte was read (no worker started);
//   behind a balancer, right after the PROXY header, by the address the header names;
// - refused, PROXY header: on a port behind a balancer, it came from an address no balancer may use, or its
//   first bytes were no whole, valid PROXY header in time (closed without a byte sent);
// - refused, method: its greeting offered no method this port accepts (answered 05 FF, or a protected port
//   was offered only "no authentication" and the connection ended without a reply);
// - refused, password: its username and password did not match (answered 01 FF);
// - refused, command: it asked for a command the port does not offer (BIND, UDP ASSOCIATE where the port
//   serves no UDP, a code RFC 1928 does not define; closed without a reply);
// - refused, connect: its CONNECT request was read but the destination could not be reached (an address
//   type the port does not serve (IPv6 unless its IPv6 destinations are on), a name that did not resolve,
//   a failed connect; answered REP 1), or its UDP ASSOCIATE request could not be served (the port's or the
//   client's share of associations in use, no socket to be had, an unreadable address type; answered REP 1);
// - refused, rule: its CONNECT request named a destination the port's destination rules, or the default
//   that keeps this machine's own services from other machines, refuse (answered REP 2, nothing dialled);
// - served: the destination was reached, or the UDP relay was opened, and the success reply went out; it
//   counts from then on, while it relays and after it ended;
// - unfinished: it ended before any of the above: it closed or went silent past the handshake deadline,
//   sent something that is not SOCKS5 (a wrong version, no methods), or could not be answered. Counted when
//   its worker ends.
// - health check: behind a balancer, a header that names no client (v2 LOCAL, v1 UNKNOWN), then the
//   balancer closed the connection before a request (at once, or after its greeting was answered), as
//   HAProxy's checks do; neither refused nor unfinished, and the log writes no line for it, as a balancer
//   checks every few seconds.
// Clients now: workers that hold a record (accepted and admitted, handshake or relay, not yet ended).
// Traffic: payload bytes relayed each way after the success reply, including bytes the client sent behind
// its request, and the data of each datagram a UDP association relays (not its header); handshake messages
// do not count. The port's totals include the connections still relaying.
struct PortFigures {
    std::uint64_t clientsNow = 0;
    std::uint64_t udpAssociationsNow = 0; // of the clients now, those holding a UDP association
    std::uint64_t sessionsServed = 0;
    std::uint64_t refusedAtAccept = 0;
    std::uint64_t refusedMethod = 0;
    std::uint64_t refusedCredentials = 0;
    std::uint64_t refusedCommand = 0;
    std::uint64_t refusedConnect = 0;
    std::uint64_t refusedProxyHeader = 0;
    std::uint64_t refusedRule = 0;
    // The refusals by destination rule, by the rule's text ("default" for the default); with the datagrams.
    std::map<std::string, std::uint64_t> refusedByRule;
    // Datagrams of UDP associations that a destination rule or the default kept from their destination.
    std::uint64_t datagramsDropped = 0;
    std::uint64_t unfinished = 0;
    std::uint64_t healthChecks = 0;
    // Ended from the connections window, whatever group they are counted in.
    std::uint64_t endedByUser = 0;
    // Ended by a runner's drain at its end (still under way when it ran out), likewise.
    std::uint64_t endedByDrain = 0;
    // Ended by the port's idle timeout after carrying nothing either way for that long, likewise.
    std::uint64_t endedIdle = 0;
    std::uint64_t bytesToClients = 0;   // from destinations to clients
    std::uint64_t bytesFromClients = 0; // from clients to destinations

    // The refusals of every kind (the outcomes the table of outcomes names refusals).
    std::uint64_t refused() const;
};
