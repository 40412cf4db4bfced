/*
 * Builds key pairs from raw bytes, Base64 text or fresh random bytes, deriving the public half
 * from the private one each time. LoadKeys merges the options into the loaded config, then takes
 * either the stored key or a new one. Any failure returns at once, without a partial result.
 */
#include "client/keys.h"

#include "base/encoding.h"
#include "base/rand.h"

namespace qv::client {

const Error& ErrBadKey() {
  static const Error kErr = Error::Sentinel("invalid stored private key");
  return kErr;
}

std::string KeyPair::PrivateB64() const { return Base64Encode(priv.Span()); }
std::string KeyPair::PublicB64() const { return Base64Encode(pub); }
std::string KeyPair::PrivateHex() const { return HexEncode(priv.Span()); }

Result<KeyPair> KeyFromPrivate(const std::array<uint8_t, 32>& priv) {
  KeyPair kp;
  kp.priv = wg::Key32(std::span<const uint8_t, 32>(priv));
  auto pub = wg::X25519Public(kp.priv);
  if (!pub) return Fail(pub.error());
  kp.pub = *pub;
  return kp;
}

Result<KeyPair> GenerateKey() {
  wg::Key32 raw;
  if (auto r = RandomFill(raw.Span()); !r) return Fail(r.error());
  uint8_t* k = raw.data();
  // Clears the low three bits, then forces the top two to 01: a last byte of 0xFF becomes 0x7F,
  // and 0x00 becomes 0x40.
  k[0] &= 0xF8;
  k[31] &= 0x7F;
  k[31] |= 0x40;
  KeyPair kp;
  kp.priv = std::move(raw);
  auto pub = wg::X25519Public(kp.priv);
  if (!pub) return Fail(pub.error());
  kp.pub = *pub;
  return kp;
}

Result<KeyPair> KeyFromBase64(std::string_view text) {
  wg::Key32 raw;
  // Base64DecodeInto fails unless the text decodes to exactly 32 bytes.
  if (!Base64DecodeInto(text, raw.Span())) return Fail(ErrBadKey());
  KeyPair kp;
  kp.priv = std::move(raw);
  auto pub = wg::X25519Public(kp.priv);
  if (!pub) return Fail(pub.error());
  kp.pub = *pub;
  return kp;
}

Result<LoadedState> LoadKeys(const KeyOptions& opt) {
  LoadedState st;
  auto loaded = LoadConfig(opt.config_path, &st.repaired);
  if (!loaded) return Fail(loaded.error());
  st.cfg = std::move(*loaded);
  if (!opt.server_url.empty()) st.cfg.server_url = opt.server_url;
  if (!opt.auth_key.empty()) st.cfg.auth_key = opt.auth_key;
  // Checked after the overrides and before key creation, so a start lacking either value saves no
  // key.
  if (st.cfg.server_url.empty() || st.cfg.auth_key.empty()) {
    return Fail("server URL and auth key are required the first time (--server and --auth-key)");
  }
  if (!st.cfg.private_key.empty()) {
    auto kp = KeyFromBase64(st.cfg.private_key);
    // An undecodable key stops the start; generating another would change the node's public key.
    if (!kp) return Wrap("stored key", kp.error());
    st.keys = std::move(*kp);
    return st;
  }
  auto kp = GenerateKey();
  if (!kp) return Fail(kp.error());
  st.keys = std::move(*kp);
  st.cfg.private_key = st.keys.PrivateB64();
  // This also stores the overriding URL and auth key; with a key already stored, overrides reach
  // only the returned config.
  if (auto r = SaveConfig(opt.config_path, st.cfg); !r) return Fail(r.error());
  return st;
}

}  // namespace qv::client
