// Configuration of the signalling server: command-line flags and their
// checked form.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/flags.h"
#include "proto/msg.h"
#include "signal/rate_limit.h"

namespace zevrin::signal {

struct Config {
  std::string listen = "127.0.0.1:8080";  // host:port, [v6]:port; port 0 picks a free one
  std::string statePath;                  // device state file; empty keeps state in memory
  std::vector<std::string> enrollKeys;    // company keys that make a device managed
  std::vector<std::string> techTokens;    // technician tokens of the ERP path
  std::string adminToken;                 // guards /api/...; empty switches the admin API off
  std::vector<proto::ICEServer> ice;      // given to sessions and consoles
  std::string webDir;                     // folder of the console page; empty serves nothing
  // The agent program that installer packages carry, and the signed release
  // manifest of it (both optional; without the program no packages).
  std::string agentProgram;
  std::string agentManifest;
  // The folder of published releases: "/agent/latest.json" is its
  // latest.json and "/agent/<name>" its file of that name (empty: none).
  std::string releasesDir;
  // Each WebSocket peer gets a ping this often; one that has sent nothing
  // (no pong either) since the previous ping is dropped.
  std::chrono::milliseconds pingInterval{30000};

  // Registrations that create a device, per client address. A company that
  // enrols a whole office behind one NAT address gets 20 devices at once and
  // the rest within minutes through the agents' own retries; one address
  // cannot add more than 1200 devices an hour.
  Rate enrol{20, std::chrono::seconds(3)};
  // Requests of one console that wait for the device (connect sent, answer
  // not yet back). A technician works on a few devices at once; more
  // requests waiting at the same time only cost the server memory.
  int maxPending = 8;
  // How long a request may wait for the device: as long as the agent keeps
  // an approved request for its offer; the whole set-up (two ICE
  // gatherings of at most 10 s each) takes far less.
  std::chrono::milliseconds pendingTimeout{60000};
  // Connect requests of one console: a technician asks for a few devices a
  // minute; a console beyond 20 at once and one every 3 s is a script.
  Rate connectConsole{20, std::chrono::seconds(3)};
  // Connect requests per client address that the device did not approve
  // (wrong passwords, unknown or offline IDs). The agent locks its password
  // for a minute after five wrong ones in a row; one address gets ten at
  // once (typos, a second try) and then one a minute, so it can keep a
  // device locked at most one minute in six and needs five addresses or
  // more to lock it for good.
  Rate connectFails{10, std::chrono::minutes(1)};
  // Open connections (HTTP and WebSocket) in all: each online agent keeps
  // one, so this serves some thousands of devices with their technicians.
  // The start lowers it to what the descriptor limit of the process allows,
  // so that the server never runs out of descriptors for the state file
  // and for refusing new connections.
  int maxConns = 10000;
  // Open connections per client address: every agent of an office behind
  // one NAT address keeps one, and a few hundred devices is a large office;
  // one address still gets no more than a tenth of the total. 0 switches
  // the bound off (behind a proxy, where every client has its address).
  int maxConnsPerAddress = 1000;
  // A new connection must send its first byte within this time: browsers
  // and agents send their request as soon as the connection stands, which
  // takes one round trip, under a second even over a satellite link; the
  // request's header then has its 30 s.
  std::chrono::milliseconds silentTimeout{5000};
};

// The raw flag texts.
struct Flags {
  std::string listen, state, enrollKeys, techTokens, adminToken, ice, web, agentProgram,
      agentManifest, releases;
  int64_t enrolBurst = 0, maxPending = 0, connectBurst = 0, connectFailBurst = 0;
  int64_t maxConns = 0, maxConnsPerAddress = 0;
  std::string enrolEvery, pendingTimeout, connectEvery, connectFailEvery, silentTimeout,
      pingInterval;
};

// Defines the server's flags on fs.
void defineFlags(FlagSet& fs, Flags& f, const std::string& defaultWeb);
// Checks the flag texts and builds the configuration.
Result<Config> makeConfig(const Flags& f);
// "a, b,,c" -> {"a", "b", "c"}.
std::vector<std::string> splitList(const std::string& s);
// "500ms", "3s", "2m", "1h" (a whole number and its unit).
Result<std::chrono::milliseconds> parseDuration(const std::string& text);
// The shortest text of that form for d.
std::string durationText(std::chrono::milliseconds d);
// A JSON array of ICE servers ({"urls": [...], "username", "credential"}).
Result<std::vector<proto::ICEServer>> parseICE(const std::string& text);

}  // namespace zevrin::signal
