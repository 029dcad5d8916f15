// The real helper of an installation, inside a throwaway systemd with logind
// (tools/systemd-box), asked through the reference server's admin interface
// for restarts and for its log package: a restart is scheduled with logind,
// a second one is refused, the first is cancelled and a second cancel finds
// nothing, each answered to the server as the agent reports it; the package
// carries the installation's log files. A restart it schedules never reaches
// the host.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "child.h"
#include "core/files.h"
#include "core/process.h"
#include "support/expect_ok.h"
#include "support/systemd_box.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using zevrin::local::testing::Child;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;

// logind keeps this file while a shutdown is pending and removes it on cancel, so the tests read
// its content for a held restart and its absence for none.
const char* kScheduled = "/run/systemd/shutdown/scheduled";
// Port 8097 is written out again in admin() and in the agent.json made by SetUpTestSuite, so a
// change has to reach all three places.
const char* kListen = "127.0.0.1:8097";
const char* kAdmin = "admin-tajna";

// An unset or empty ZEVRIN_BUILD_DIR falls back to the current directory, giving for example
// ./bin/zevrin-agent.
std::string built(const std::string& name) {
  const char* b = std::getenv("ZEVRIN_BUILD_DIR");
  return std::string(b && *b ? b : ".") + "/bin/" + name;
}

// A status of 0 with an empty body means that no HTTP answer came; an error status from the server
// is still a normal Reply.
struct Reply {
  int status = 0;
  std::string body;
};

// One request to the server's admin interface.
Reply admin(http::verb method, const std::string& target) {
  boost::asio::io_context io;
  beast::tcp_stream s(io);
  beast::error_code ec;
  s.expires_after(10s);
  s.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 8097), ec);
  if (ec) return {};
  http::request<http::string_body> req{method, target, 11};
  req.set(http::field::host, kListen);
  req.set(http::field::authorization, std::string("Bearer ") + kAdmin);
  // The body is empty: a POST gets Content-Length: 0 from this, a GET no length at all.
  req.prepare_payload();
  http::write(s, req, ec);
  beast::flat_buffer buf;
  http::response_parser<http::string_body> res;
  // Raises Beast's default limit of 8 MB to 64 MiB, because the log package travels in a response
  // body; a larger one ends as an empty Reply.
  res.body_limit(64 << 20);
  // The read is skipped after a failed write, as it would overwrite the error in ec.
  if (!ec) http::read(s, buf, res, ec);
  if (ec) return {};
  return {static_cast<int>(res.get().result_int()), res.get().body()};
}

// Waits until pred holds, at most limit.
bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = 30s) {
  return zevrin::testsupport::waitFor(pred, limit, 50ms);
}

using zevrin::testsupport::unescapeLogind;

// One server, one display and one helper serve the whole suite. Requests go through admin() to the
// server, which passes them to the helper; the results are then polled from the server's device
// record, not taken from the helper directly. State in logind and on the server carries over from
// test to test, so a test that schedules a restart must also cancel it.
class InstalledHelper : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The box is checked before anything is created or started. A failed ASSERT leaves this
    // function at once; pointers not yet set stay nullptr, which TearDownTestSuite may delete.
    ASSERT_TRUE(zevrin::testsupport::insideSystemdBox());
    ASSERT_TRUE(zevrin::testsupport::startLogind());

    dir_ = "/tmp/zevrin-helper";
    fs::create_directories(dir_ + "/logs");
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // helper reads it. It holds no ID, which is why id_ is taken from the server's list below.
    std::ofstream(dir_ + "/agent.json") << R"({"server":"ws://127.0.0.1:8097"})";
    // ThePackageCarriesTheLogFilesAndTheSnapshotArrives compares this line exactly, newline
    // included.
    std::ofstream(dir_ + "/logs/service.log") << "servis: zapis za paket\n";
    xvfb_ = new Child("/usr/bin/Xvfb", {":6", "-nolisten", "tcp"});
    signal_ = new Child(built("zevrin-signal"),
                        {"-listen", kListen, "-state", "/tmp/signal.json", "-admin-token", kAdmin});
    ASSERT_TRUE(signal_->waitLine("slušam na", 30s)) << signal_->output();
    // The socket shows that the display accepts clients; the helper is started with DISPLAY=:6 and
    // needs it by then.
    ASSERT_TRUE(waitFor([] { return ::access("/tmp/.X11-unix/X6", F_OK) == 0; }))
        << xvfb_->output();
    Child::Options ho;
    ho.env = {"DISPLAY=:6", "ZEVRIN_TELEMETRY_TIME_SCALE=300"};
    helper_ = new Child(built("zevrin-agent"), {"helper", "-config", dir_ + "/agent.json"}, ho);
    // The device list is read only after the helper reports its connection; before that it could
    // still be empty.
    ASSERT_TRUE(helper_->waitLine("Spojen na server", 30s)) << helper_->output();
    auto list = nlohmann::json::parse(admin(http::verb::get, "/api/devices").body, nullptr, false);
    // Broken JSON or an empty body parses to a discarded value, which is_object() rejects before
    // the lookup. Exactly one device is required, so that entry 0 is surely this helper.
    ASSERT_TRUE(list.is_object() && list["devices"].size() == 1) << list.dump();
    id_ = list["devices"][0]["id"];
  }
  static void TearDownTestSuite() {
    // Reverse of the start order: the helper goes before the server and the display it uses.
    delete helper_;
    delete signal_;
    delete xvfb_;
  }

  // Fetches the record anew on each call. A failed request gives an empty object, so that callers
  // may use [] and contains() without an exception and simply poll again.
  static nlohmann::json device() {
    auto d = nlohmann::json::parse(admin(http::verb::get, "/api/devices?id=" + id_).body, nullptr,
                                   false);
    return d.is_object() ? d : nlohmann::json::object();
  }
  // Asks for a restart (or its cancel) and waits for the agent's answer.
  static nlohmann::json restart(const std::string& query) {
    // The query goes into the URL unescaped, so its values must already be URL-safe.
    Reply r = admin(http::verb::post, "/api/reboot?id=" + id_ + "&" + query);
    // 202 only means that the server took the request; the agent's answer follows later. EXPECT is
    // used because a fatal ASSERT cannot stand in a function that returns a value.
    EXPECT_EQ(r.status, 202) << r.body;
    std::string token = nlohmann::json::parse(r.body, nullptr, false).value("token", "");
    nlohmann::json answer;
    EXPECT_TRUE(waitFor([&] {
      answer = device()["reboot"];
      return answer.is_object() && answer["answered"] == true;
    })) << helper_->output();
    // After a timeout this is the last value polled, perhaps null, and the callers' comparisons
    // fail on it.
    return answer;
  }

  static std::string dir_, id_;
  static Child* xvfb_;
  static Child* signal_;
  static Child* helper_;
};
std::string InstalledHelper::dir_, InstalledHelper::id_;
Child* InstalledHelper::xvfb_ = nullptr;
Child* InstalledHelper::signal_ = nullptr;
Child* InstalledHelper::helper_ = nullptr;

// The steps build on one pending restart: the first request creates it, the next two must leave it
// alone, the cancel removes it and the last cancel finds none.
TEST_F(InstalledHelper, ARestartIsScheduledASecondRefusedThenCancelledAndReported) {
  auto ok = restart("delay=300&technician=Ana");
  EXPECT_EQ(ok["ok"], true) << ok.dump();
  auto held = zevrin::readFile(kScheduled);
  ASSERT_OK(held);
  EXPECT_NE(held->find("MODE=reboot\n"), std::string::npos) << *held;
  // The message is stored escaped, so it is decoded before the search; 300 s appear in it as 5
  // min.
  EXPECT_NE(unescapeLogind(*held).find("WALL_MESSAGE=Računalo će se ponovno pokrenuti za 5 min. "
                                       "Pokrenuo ga je Ana (udaljena podrška). Spremite otvorene "
                                       "dokumente.\n"),
            std::string::npos)
      << *held;
  EXPECT_TRUE(helper_->waitLine("Restart računala zatražio Ana (odgoda 300 s)", 5s));

  auto again = restart("delay=120&technician=Ana");
  // 120 s is a valid delay, so the refusal can only come from the restart already held.
  EXPECT_EQ(again["ok"], false);
  EXPECT_EQ(again["error"], "restart ili gašenje je već zakazano");
  EXPECT_EQ(*zevrin::readFile(kScheduled), *held);  // the first one stands

  // 601 s is one over the accepted maximum of 600. The first restart is still pending here, yet
  // the error names the delay: it is checked before logind is asked.
  auto far = restart("delay=601");
  EXPECT_EQ(far["error"], "neispravna odgoda 601 s");

  auto cancelled = restart("cancel=true&technician=Ana");
  EXPECT_EQ(cancelled["ok"], true) << cancelled.dump();
  EXPECT_NE(::access(kScheduled, F_OK), 0);
  EXPECT_TRUE(helper_->waitLine("Restart otkazuje Ana", 5s));

  auto nothing = restart("cancel=true");
  EXPECT_EQ(nothing["ok"], false);
  EXPECT_EQ(nothing["error"], "nema zakazanog restarta");
  EXPECT_TRUE(helper_->waitLine("Restart: nema zakazanog restarta", 5s));
}

// The helper's package carries the installation's log files, and its
// snapshot reaches the server.
TEST_F(InstalledHelper, ThePackageCarriesTheLogFilesAndTheSnapshotArrives) {
  ASSERT_EQ(admin(http::verb::post, "/api/logs?id=" + id_).status, 202);
  // The package arrives after the 202, so it is fetched only once the device record mentions it.
  ASSERT_TRUE(waitFor([] { return device().contains("logs"); })) << helper_->output();
  Reply zip = admin(http::verb::get, "/api/logs?id=" + id_);
  ASSERT_EQ(zip.status, 200);
  ASSERT_OK(zevrin::writeFileAtomic("/tmp/paket.zip", zip.body));
  // With -p unzip prints just the file's content, which allows the exact comparison.
  auto service = zevrin::runCaptured({"/usr/bin/unzip", "-p", "/tmp/paket.zip", "service.log"});
  ASSERT_OK(service);
  EXPECT_EQ(service->output, "servis: zapis za paket\n");
  auto info = zevrin::runCaptured({"/usr/bin/unzip", "-p", "/tmp/paket.zip", "info.txt"});
  ASSERT_OK(info);
  // The newlines at both ends demand a whole line, not a part of a longer one.
  EXPECT_NE(info->output.find("\nNačin: servis (pomoćni proces)\n"), std::string::npos)
      << info->output;

  // Nothing here asks for the snapshot; the helper sends it by itself.
  ASSERT_TRUE(waitFor([] { return device().contains("telemetry"); })) << helper_->output();
  auto snap = device()["telemetry"]["snapshot"];
  // Must be changed together with the agent's version number.
  EXPECT_EQ(snap.value("agentVersion", ""), "0.6.6");
  EXPECT_FALSE(snap.value("hostname", "").empty());
}

}  // namespace
