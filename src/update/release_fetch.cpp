/*
 * Asks the server for a newer release and downloads its program file. fetchManifest verifies the
 * signature before it acts on any field, and downloadUpdate takes the file name, size and digest
 * from the manifest as given, so it should get only a manifest that fetchManifest returned. The
 * body goes to the digest and the disk chunk by chunk, and the path is returned only after status,
 * close, size and digest have all passed.
 */
#include "update/release_fetch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "core/files.h"
#include "core/strings.h"
#include "net/url.h"
#include "release/crypto.h"
#include "release/versions.h"

namespace zevrin::update {

namespace {

constexpr size_t kManifestMax = 65536;

// The name is appended to the "/agent/" URL, so nothing that could lead to another folder is
// accepted: "agent-1.2" passes, "../agent" does not.
bool plainFileName(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos && name.find("..") == std::string::npos;
}

}  // namespace

const net::HttpClient& releaseClient() {
  // Built on first use; C++ guarantees that this happens once even when several threads arrive
  // together.
  static const net::HttpClient client = [] {
    net::HttpClient::Settings s;
    s.timeout = std::chrono::seconds(600);
    return net::HttpClient(s);
  }();
  return client;
}

Result<std::optional<release::Manifest>> fetchManifest(net::HttpContext& ctx,
                                                       const std::string& server,
                                                       const std::string& publicKey,
                                                       const std::string& current) {
  // Without a key no manifest could be verified, so no request is made.
  if (publicKey.empty()) return Error::make("ova verzija nema ključ za ažuriranja");
  net::HttpClient::Request req;
  req.context = &ctx;
  auto resp = releaseClient().get(net::httpBase(server) + "/agent/latest.json", kManifestMax, req);
  if (!resp.ok()) return resp.error();
  if (resp->status == 404) return std::optional<release::Manifest>();
  if (resp->status != 200) return Error::make(sprintf("latest.json: HTTP %ld", resp->status));
  auto m = release::decodeManifest(resp->body);
  if (!m.ok()) return Error::wrap("latest.json", m.error());
  if (Error e = release::verify(publicKey, *m); !e.ok()) return e;
  // An equal version counts as not newer, and an older one is never offered, even with a valid
  // signature.
  if (release::compareVersions(m->Version, current) <= 0) return std::optional<release::Manifest>();
  if (!plainFileName(m->File))
    return Error::make(sprintf("neispravan naziv datoteke %s", quote(m->File).c_str()));
  return std::optional<release::Manifest>(*m);
}

// Replacing slashes keeps the file inside the download folder. As an example, "1.4.0+b2" becomes
// "zevrin-agent-1.4.0_b2".
std::string downloadName(const std::string& version) {
  std::string out = "zevrin-agent-";
  for (char c : version) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.';
    out += keep ? c : '_';
  }
  return out;
}

Result<std::string> downloadUpdate(net::HttpContext& ctx, const std::string& server,
                                   const release::Manifest& m, const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Error::make(sprintf("mkdir %s: %s", dir.c_str(), ec.message().c_str()));
  const std::string target = (std::filesystem::path(dir) / downloadName(m.Version)).string();
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0)
    return Error::make(sprintf("open %s: %s", target.c_str(), sysErrorText(errno).c_str()));

  release::Sha256 digest;
  int64_t count = 0;
  net::HttpClient::BodySink sink = [&](std::string_view chunk) -> Error {
    // Digest and count take the whole chunk before the write loop shortens it.
    digest.update(chunk);
    count += static_cast<int64_t>(chunk.size());
    while (!chunk.empty()) {
      ssize_t n = ::write(fd, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0)
        return Error::make(sprintf("write %s: %s", target.c_str(), sysErrorText(errno).c_str()));
      chunk.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  };
  net::HttpClient::Request req;
  req.context = &ctx;
  // One byte above the size lets a longer body show: for a Size of 1000 the cap is 1001, and a
  // count of 1001 fails the size check below.
  const uint64_t cap = m.Size < 0 ? 0 : static_cast<uint64_t>(m.Size) + 1;
  auto resp = releaseClient().getTo(net::httpBase(server) + "/agent/" + m.File, sink, cap, req);
  Error err;
  if (!resp.ok()) {
    err = resp.error();
  } else if (resp->status != 200) {
    err = Error::make(sprintf("%s: HTTP %ld", m.File.c_str(), resp->status));
  }
  // The close comes first in the condition so that it runs on every path; it may also report a
  // late write error.
  if (::close(fd) != 0 && err.ok())
    err = Error::make(sprintf("close %s: %s", target.c_str(), sysErrorText(errno).c_str()));
  if (err.ok() && count != m.Size)
    err = Error::make(sprintf("veličina %lld, očekivano %lld", static_cast<long long>(count),
                              static_cast<long long>(m.Size)));
  if (err.ok() && !equalFold(digest.hex(), m.SHA256))
    err = Error::make("SHA-256 se ne slaže s potpisanim manifestom");
  if (!err.ok()) {
    ::unlink(target.c_str());
    return err;
  }
  return target;
}

}  // namespace zevrin::update
