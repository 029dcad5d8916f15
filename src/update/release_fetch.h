// The release server as the update cycle reads it: the signed manifest of
// the latest release at "/agent/latest.json" and the program file at
// "/agent/" + its name, both below the HTTP(S) base of the agent's server
// address. Requests go through one client whose requests time out after
// 600 s in all, and can be cancelled through the caller's context.
#pragma once

#include <optional>
#include <string>

#include "core/error.h"
#include "net/http_client.h"
#include "release/manifest.h"

namespace zevrin::update {

// The shared client for release traffic.
const net::HttpClient& releaseClient();

// The manifest of the latest release when it is newer than current, none
// when there is none (404) or it is not newer. Errors: the request's own,
// "latest.json: HTTP <status>", "latest.json: <decoding>", the signature
// check's, and "neispravan naziv datoteke <quoted>" for a newer release
// whose file name is no plain file name. The manifest is read from at most
// its first 64 KiB.
Result<std::optional<release::Manifest>> fetchManifest(net::HttpContext& ctx,
                                                       const std::string& server,
                                                       const std::string& publicKey,
                                                       const std::string& current);

// "zevrin-agent-" + the version with every character other than ASCII
// letters, digits, "-" and "." replaced by "_".
std::string downloadName(const std::string& version);

// Downloads the release's program into dir (created if missing) as
// downloadName(version), checking its size and SHA-256 as it streams; at
// most size + 1 bytes are taken. Errors: the request's own, "<file>: HTTP
// <status>", "veličina <n>, očekivano <size>", "SHA-256 se ne slaže s
// potpisanim manifestom", and those of the disk. The file is gone after any
// failure; its mode is 0600.
Result<std::string> downloadUpdate(net::HttpContext& ctx, const std::string& server,
                                   const release::Manifest& m, const std::string& dir);

}  // namespace zevrin::update
