/*
 * Converts requests and responses to JSON lines and back, and cuts the incoming line out of a
 * stream of bytes. A sender calls requestLine or responseLine; a receiver feeds a LineReader until
 * it is Done and gives its line to the matching decoder. Decoders stop at an error and return it
 * in place of a record, so a caller does not see a half-filled one.
 */
#include "local/pipe_records.h"

#include "core/json.h"
#include "core/timefmt.h"

namespace zevrin::local {

std::string encode(const pipeRequest& r) {
  return json::Object().str("cmd", r.Cmd).done();
}

std::string encode(const sessionInfo& s) {
  return json::Object().str("technician", s.Technician).str("since", rfc3339Nano(s.Since)).done();
}

std::string encode(const pipeResponse& r) {
  // A missing list is written as null, not left out; decodeResponse turns null back into no list.
  std::string sessions = "null";
  if (r.Sessions) {
    std::vector<std::string> list;
    for (auto& s : *r.Sessions) list.push_back(encode(s));
    sessions = json::array(list);
  }
  return json::Object()
      .str("id", r.ID)
      .str("server", r.Server)
      .str("version", r.Version)
      .boolean("online", r.Online)
      .raw("sessions", sessions)
      .optBool("installing", r.Installing)
      .optBool("installed", r.Installed)
      .optNum("ended", r.Ended)
      .optStr("password", r.Password)
      .optBool("noPassword", r.NoPassword)
      .optStr("error", r.Error)
      .done();
}

std::string requestLine(const pipeRequest& r) {
  return encode(r) + "\n";
}

std::string responseLine(const pipeResponse& r) {
  return encode(r) + "\n";
}

namespace {

Result<json::Value> parseObject(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed.ok()) return parsed.error();
  if (!parsed->is_object()) return json::errNotObject();
  return parsed;
}

Error decodeSession(const json::Value& v, sessionInfo& s) {
  if (v.is_null()) return {};  // an entry with nothing set
  if (!v.is_object()) return Error::make("json: sessions: element nije objekt");
  if (Error e = json::get(v, "technician", s.Technician); !e.ok()) return e;
  const json::Value* since = json::field(v, "since");
  // A missing or null time leaves Since at the clock's epoch.
  if (!since || since->is_null()) return {};
  if (!since->is_string()) return Error::make("json: polje \"since\" nije tekst");
  auto t = parseRfc3339(since->get<std::string>());
  if (!t.ok()) return Error::wrap("json: polje \"since\"", t.error());
  s.Since = *t;
  return {};
}

}  // namespace

Result<pipeRequest> decodeRequest(std::string_view text) {
  auto v = parseObject(text);
  if (!v.ok()) return v.error();
  // Only cmd is read: a sameSession key in the text changes nothing, so the flag stays false until
  // the server sets it.
  pipeRequest r;
  if (Error e = json::get(*v, "cmd", r.Cmd); !e.ok()) return e;
  return r;
}

Result<pipeResponse> decodeResponse(std::string_view text) {
  auto parsed = parseObject(text);
  if (!parsed.ok()) return parsed.error();
  const json::Value& v = *parsed;
  pipeResponse r;
  // Every get runs before first is called, so r may be partly filled when there is an error; it is
  // then dropped.
  Error e =
      json::first(json::get(v, "id", r.ID), json::get(v, "server", r.Server),
                  json::get(v, "version", r.Version), json::get(v, "online", r.Online),
                  json::get(v, "installing", r.Installing), json::get(v, "installed", r.Installed),
                  json::get(v, "ended", r.Ended), json::get(v, "password", r.Password),
                  json::get(v, "noPassword", r.NoPassword), json::get(v, "error", r.Error));
  if (!e.ok()) return e;
  if (const json::Value* list = json::field(v, "sessions"); list && !list->is_null()) {
    if (!list->is_array()) return Error::make("json: polje \"sessions\" nije popis");
    // Created before the loop, so [] gives an empty list while null or a missing key gives none.
    r.Sessions.emplace();
    for (auto& item : *list) {
      sessionInfo s;
      if (Error se = decodeSession(item, s); !se.ok()) return se;
      r.Sessions->push_back(std::move(s));
    }
  }
  return r;
}

LineReader::State LineReader::feed(std::string_view bytes) {
  // Done and TooLong are final: later bytes change neither the state nor the line.
  if (state_ != State::More) return state_;
  size_t lf = bytes.find('\n');
  // With a limit of 1024, 1023 bytes and a line feed fit. 1024 bytes without one are refused at
  // once, since the line feed still to come could not fit.
  size_t take = lf == std::string_view::npos ? bytes.size() : lf;
  // The line feed itself counts towards the limit.
  if (line_.size() + take + (lf == std::string_view::npos ? 0 : 1) > limit_ ||
      (lf == std::string_view::npos && line_.size() + take >= limit_)) {
    line_.clear();
    return state_ = State::TooLong;
  }
  line_.append(bytes.substr(0, take));
  if (lf != std::string_view::npos) state_ = State::Done;
  return state_;
}

}  // namespace zevrin::local
