// What devices report and what an administrator asks of them: the latest
// snapshot with the program list kept, log packages uploaded with one-use
// tokens, restarts asked and answered; and the stores on their own, with
// time under the test's control.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "signal/harness.h"
#include "signal/log_uploads.h"
#include "signal/telemetry_store.h"
#include "support/expect_ok.h"

namespace zevrin::signal::testing {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr const char* kAdmin = "admin-tajna";

class Devices : public ::testing::Test {
 protected:
  void SetUp() override {
    Config c;
    c.adminToken = kAdmin;
    srv = std::make_unique<RunningServer>(c);
  }

  // A registered test agent; id is its issued ID.
  std::unique_ptr<WsClient> agent(const std::string& name = "RACUNALO-1") {
    auto a = std::make_unique<WsClient>(srv->port(), "/ws/agent");
    proto::Msg m = msg("register");
    m.Name = name;
    a->send(m);
    proto::Msg r = a->recv();
    EXPECT_EQ(r.Type, "registered");
    id = r.ID;
    return a;
  }

  HttpReply admin(const std::string& method, const std::string& target,
                  const std::string& token = kAdmin) {
    return httpRequest(srv->port(), method, target,
                       token.empty() ? "" : "Authorization: Bearer " + token + "\r\n");
  }
  nlohmann::json device() {
    HttpReply r = admin("GET", "/api/devices?id=" + id);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? nlohmann::json::parse(r.body) : nlohmann::json::object();
  }
  HttpReply upload(const std::string& token, const std::string& body) {
    return rawHttp(srv->port(), "POST /agent/logs?token=" + token +
                                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                                    "application/zip\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                                    body);
  }

  void report(WsClient& a, const std::string& data) {
    proto::Msg t = msg("telemetry");
    t.Data = data;
    a.send(t);
  }

  std::unique_ptr<RunningServer> srv;
  std::string id;
};

// The latest snapshot per device; one without a program list keeps the
// list of the one before; the list view leaves the programs out.
TEST_F(Devices, KeepsTheLatestSnapshotAndTheProgramListItLacks) {
  auto a = agent();
  report(*a, R"({"time":"2026-12-19T10:00:00+01:00","hostname":"racunalo-1","os":"Debian",)"
             R"("programsHash":"00112233aabbccdd","programs":[{"name":"bash","version":"5.2"}]})");
  report(*a, R"({"time":"2026-12-19T10:15:00+01:00","hostname":"racunalo-1","os":"Debian",)"
             R"("cpuUsage":12.5,"programsHash":"00112233aabbccdd"})");
  report(*a, R"(["not", "an", "object"])");
  report(*a, R"({"programs":"not a list"})");

  nlohmann::json d;
  for (int i = 0; i < 100; ++i) {
    d = device();
    if (d.contains("telemetry") && d["telemetry"]["snapshot"].contains("cpuUsage")) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(d.contains("telemetry")) << d.dump();
  const auto& s = d["telemetry"]["snapshot"];
  EXPECT_EQ(s["time"], "2026-12-19T10:15:00+01:00") << d.dump();
  EXPECT_EQ(s["cpuUsage"], 12.5);
  ASSERT_TRUE(s.contains("programs")) << d.dump();
  EXPECT_EQ(s["programs"][0]["name"], "bash");
  EXPECT_TRUE(d["telemetry"].contains("programsReceived"));
  EXPECT_EQ(d["online"], true);
  EXPECT_EQ(d["name"], "RACUNALO-1");

  HttpReply list = admin("GET", "/api/devices");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.contentType, "application/json");
  auto all = nlohmann::json::parse(list.body)["devices"];
  ASSERT_EQ(all.size(), 1u);
  EXPECT_FALSE(all[0]["telemetry"]["snapshot"].contains("programs"));
  EXPECT_EQ(all[0]["telemetry"]["snapshot"]["programCount"], 1);

  a->close();
  for (int i = 0; i < 100 && device()["online"] == true; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(device()["online"], false);
  EXPECT_TRUE(device().contains("telemetry"));  // kept while the device is away
}

// Every admin endpoint wants the admin token in the header, and is gone
// when the server has none.
TEST_F(Devices, TheAdminEndpointsWantTheToken) {
  auto a = agent();
  for (const std::string& target :
       {std::string("/api/devices"), "/api/logs?id=" + id, "/api/reboot?id=" + id}) {
    std::string method = target == "/api/devices" ? "GET" : "POST";
    EXPECT_EQ(admin(method, target, "").status, 401) << target;
    EXPECT_EQ(admin(method, target, "kriva").status, 401) << target;
  }
  EXPECT_EQ(admin("DELETE", "/api/devices").status, 405);
  EXPECT_EQ(admin("GET", "/api/devices?id=999999999").status, 404);

  RunningServer off(Config{});
  EXPECT_EQ(httpRequest(off.port(), "GET", "/api/devices",
                        std::string("Authorization: Bearer ") + kAdmin + "\r\n")
                .status,
            404);
}

// An administrator asks for the logs; the agent gets a token, its upload
// with it is kept for download; the token serves once, another is refused.
TEST_F(Devices, LogPackagesArriveOnlyWithTheTokenTheyWereAskedWith) {
  auto a = agent();
  HttpReply asked = admin("POST", "/api/logs?id=" + id.substr(0, 3) + "+" + id.substr(3));
  ASSERT_EQ(asked.status, 202) << asked.body;
  proto::Msg req = a->recvType("logs");
  ASSERT_EQ(req.Type, "logs");
  ASSERT_EQ(req.Token.size(), 32u);
  EXPECT_EQ(admin("GET", "/api/logs?id=" + id).status, 404);  // nothing yet

  const std::string zip = "PK\x05\x06" + std::string(18, '\0');
  EXPECT_EQ(upload("0123456789abcdef0123456789abcdef", zip).status, 403);
  EXPECT_EQ(upload("", zip).status, 403);
  HttpReply up = upload(req.Token, zip);
  EXPECT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(upload(req.Token, "PK other").status, 403);  // once only

  HttpReply got = admin("GET", "/api/logs?id=" + id);
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.contentType, "application/zip");
  EXPECT_EQ(got.body, zip);
  EXPECT_EQ(device()["logs"]["size"], zip.size());

  // A GET to the upload address, and a package larger than the limit.
  EXPECT_EQ(httpRequest(srv->port(), "GET", "/agent/logs?token=" + req.Token).status, 405);
  ASSERT_EQ(admin("POST", "/api/logs?id=" + id).status, 202);
  std::string token = a->recvType("logs").Token;
  HttpReply big = rawHttp(
      srv->port(), "POST /agent/logs?token=" + token + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                       std::to_string(LogUploads::kMaxPackage + 1) + "\r\n\r\n");
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(upload(token, zip).status, 200);  // the token was not spent on it

  // Offline devices are not asked.
  a->close();
  for (int i = 0; i < 100 && device()["online"] == true; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(admin("POST", "/api/logs?id=" + id).status, 409);
  EXPECT_EQ(admin("POST", "/api/logs?id=111222333").status, 404);
}

// A refused upload is answered at once, while its client still sends: it
// reads the answer instead of a reset connection.
TEST_F(Devices, ARefusedUploadIsAnsweredWhileItsBodyIsStillComing) {
  std::string body(4 << 20, 'x');
  HttpReply r = upload("0123456789abcdef0123456789abcdef", body);
  EXPECT_EQ(r.status, 403);
  EXPECT_THAT(r.body, HasSubstr("žeton za slanje zapisa nije valjan"));
}

// A restart asked of a device carries its delay, whether it cancels, the
// technician and a token; the agent's answer with that token is shown.
TEST_F(Devices, RestartsAreAskedAndTheirAnswersShown) {
  auto a = agent();
  HttpReply asked = admin("POST", "/api/reboot?id=" + id + "&delay=120&technician=Ivo+Ivi%C4%87");
  ASSERT_EQ(asked.status, 202) << asked.body;
  std::string token = nlohmann::json::parse(asked.body)["token"];
  proto::Msg req = a->recvType("reboot");
  EXPECT_EQ(req.Delay, 120);
  EXPECT_FALSE(req.Cancel);
  EXPECT_EQ(req.Technician, "Ivo Ivić");
  EXPECT_EQ(req.Token, token);
  EXPECT_EQ(device()["reboot"]["answered"], false);

  proto::Msg stale = msg("reboot");
  stale.Token = "neki drugi";
  stale.OK = true;
  a->send(stale);
  proto::Msg reply = msg("reboot");
  reply.Token = token;
  reply.Error = "restart ili gašenje je već zakazano";
  a->send(reply);
  nlohmann::json d;
  for (int i = 0; i < 100; ++i) {
    d = device()["reboot"];
    if (d["answered"] == true) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(d["answered"], true) << d.dump();
  EXPECT_EQ(d["ok"], false);
  EXPECT_EQ(d["error"], "restart ili gašenje je već zakazano");

  ASSERT_EQ(admin("POST", "/api/reboot?id=" + id + "&cancel=true").status, 202);
  req = a->recvType("reboot");
  EXPECT_TRUE(req.Cancel);
  EXPECT_EQ(req.Delay, 0);

  // A restart must say when; the server passes any delay on for the agent
  // to judge.
  EXPECT_EQ(admin("POST", "/api/reboot?id=" + id).status, 400);
  EXPECT_EQ(admin("POST", "/api/reboot?id=" + id + "&delay=2m").status, 400);
  EXPECT_EQ(admin("POST", "/api/reboot?id=" + id + "&delay=5&cancel=maybe").status, 400);
  ASSERT_EQ(admin("POST", "/api/reboot?id=" + id + "&delay=601").status, 202);
  EXPECT_EQ(a->recvType("reboot").Delay, 601);
}

// ---- the stores on their own --------------------------------------------------

TEST(LogTokens, OneUseWithinTheirLifeAndTheUploadWithinItsTime) {
  LogUploads u;
  auto t0 = std::chrono::steady_clock::time_point{} + 1000h;
  auto wall = std::chrono::system_clock::now();
  std::string b = u.issue("222", t0);
  std::string a = u.issue("111", t0 + 5min);
  EXPECT_NE(a, b);

  // Past its life a token is refused.
  EXPECT_TRUE(u.admit(b, t0 + LogUploads::kTokenLife).is(LogUploads::errBadToken()));

  // Admitted once; the upload has its time, and the token is spent.
  ASSERT_OK(u.admit(a, t0 + 11min));
  EXPECT_TRUE(u.admit(a, t0 + 11min).is(LogUploads::errBadToken()));
  auto late = u.complete(a, "zip", t0 + 11min + LogUploads::kUploadTime, wall);
  EXPECT_TRUE(late.error().is(LogUploads::errBadToken()));
  EXPECT_EQ(u.latest("111"), nullptr);

  std::string c = u.issue("111", t0 + 20min);
  ASSERT_OK(u.admit(c, t0 + 29min));
  auto done = u.complete(c, "zip", t0 + 29min + 2min, wall);
  ASSERT_OK(done);
  EXPECT_EQ(*done, "111");
  ASSERT_NE(u.latest("111"), nullptr);
  EXPECT_EQ(u.latest("111")->bytes, "zip");
  EXPECT_TRUE(u.complete(c, "again", t0 + 31min, wall).error().is(LogUploads::errBadToken()));
}

TEST(TelemetryKeeping, AListOnlyReplacesTheKeptOneWhenItComes) {
  TelemetryStore st;
  auto now = std::chrono::system_clock::now();
  ASSERT_OK(st.put("1", R"({"programsHash":"aa","programs":[{"name":"a"}]})", now));
  ASSERT_OK(st.put("1", R"({"programsHash":"aa"})", now));
  EXPECT_EQ(TelemetryStore::view(*st.find("1"), true)["programs"][0]["name"], "a");
  ASSERT_OK(st.put("1", R"({"programsHash":"bb","Programs":[{"name":"b"},{"name":"c"}]})", now));
  auto v = TelemetryStore::view(*st.find("1"), true);
  EXPECT_EQ(v["programs"].size(), 2u);
  EXPECT_FALSE(v.contains("Programs"));
  EXPECT_EQ(st.find("1")->programsHash, "bb");
  EXPECT_EQ(TelemetryStore::view(*st.find("1"), false)["programCount"], 2);
  EXPECT_FALSE(st.put("1", "{", now).ok());
  EXPECT_FALSE(st.put("1", R"({"programsHash":7})", now).ok());
  EXPECT_EQ(st.find("1")->programsHash, "bb");
  EXPECT_EQ(st.find("2"), nullptr);
}

}  // namespace
}  // namespace zevrin::signal::testing
