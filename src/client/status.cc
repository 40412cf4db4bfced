/*
 * Writes the status record as JSON, names the fields for reading it back, and formats the times it
 * holds. EncodeStatus emits the object key by key, while the two BindJson overloads tie the same
 * keys to the fields of Status and PeerStatus. The key names are spelled out on both sides, so a
 * key added or renamed in one has to change in the other as well.
 */
#include "client/status.h"

#include <cstdio>
#include <utility>

namespace qv::client {

void BindJson(JsonFields& f, PeerStatus& p) {
  f.String("hostname", &p.hostname)
      .String("address", &p.address)
      .String("path", &p.path)
      .String("endpoint", &p.endpoint)
      .Int("handshakeAge", &p.handshake_age)
      .Int("rxBytes", &p.rx_bytes)
      .Int("txBytes", &p.tx_bytes)
      .Int("directAge", &p.direct_age);
}

void BindJson(JsonFields& f, Status& s) {
  f.Bool("running", &s.running)
      .String("hostname", &s.hostname)
      .String("address", &s.address)
      .String("cidr", &s.cidr)
      .String("relay", &s.relay)
      .String("public", &s.public_endpoint)
      .Records("peers", &s.peers)
      .String("lastSync", &s.last_sync)
      .String("syncError", &s.sync_error);
}

std::string FormatStatusTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Rounding down rather than towards zero keeps times before 1970 right: half a second before the
  // epoch becomes 23:59:59 on 1969-12-31, and secs - day stays within 0 to 86399.
  const auto secs = floor<seconds>(t);
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> hms{secs - day};
  char text[96];  // room for any int fields, so the compiler sees no truncation
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return text;
}

std::string EncodeStatus(const Status& s) {
  JsonWriter w;
  w.BeginObject()
      .Key("running")
      .Bool(s.running)
      .Key("hostname")
      .String(s.hostname)
      .Key("address")
      .String(s.address)
      .Key("cidr")
      .String(s.cidr)
      .Key("relay")
      .String(s.relay);
  if (!s.public_endpoint.empty()) w.Key("public").String(s.public_endpoint);
  w.Key("peers");
  if (s.peers.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& p : s.peers) {
      w.BeginObject()
          .Key("hostname")
          .String(p.hostname)
          .Key("address")
          .String(p.address)
          .Key("path")
          .String(p.path);
      if (!p.endpoint.empty()) w.Key("endpoint").String(p.endpoint);
      // These test whether a figure is present, not whether it is zero: rx_bytes holding 0 is
      // written as "rxBytes" with 0, while an unset one leaves no key.
      if (p.handshake_age) w.Key("handshakeAge").Int(*p.handshake_age);
      if (p.rx_bytes) w.Key("rxBytes").Int(*p.rx_bytes);
      if (p.tx_bytes) w.Key("txBytes").Int(*p.tx_bytes);
      if (p.direct_age) w.Key("directAge").Int(*p.direct_age);
      // Closes this peer's object; the End after the loop closes the array, and the last one the
      // record.
      w.End();
    }
    w.End();
  }
  if (!s.last_sync.empty()) w.Key("lastSync").String(s.last_sync);
  if (!s.sync_error.empty()) w.Key("syncError").String(s.sync_error);
  w.End();
  std::string out = std::move(w).Take();
  out.push_back('\n');
  return out;
}

}  // namespace qv::client
