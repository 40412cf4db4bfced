#include "client/keys.h"

#include "base/encoding.h"
#include "base/rand.h"

namespace qv::client {

const Error& errBadKey() {
  static const Error e = Error::Sentinel("invalid stored private key");
  return e;
}

std::string keyPair::privateB64() const { return Base64Encode(priv.span()); }
std::string keyPair::publicB64() const { return Base64Encode(pub); }
std::string keyPair::privateHex() const { return HexEncode(priv.span()); }

Result<keyPair> keyFromPrivate(const std::array<uint8_t, 32>& priv) {
  keyPair kp;
  kp.priv = wg::Key32(std::span<const uint8_t, 32>(priv));
  auto pub = wg::X25519Public(kp.priv);
  if (!pub) return Fail(pub.error());
  kp.pub = *pub;
  return kp;
}

Result<keyPair> generateKey() {
  wg::Key32 raw;
  if (auto r = RandomFill(raw.span()); !r) return Fail(r.error());
  uint8_t* k = raw.data();
  k[0] &= 0xF8;
  k[31] &= 0x7F;
  k[31] |= 0x40;
  keyPair kp;
  kp.priv = std::move(raw);
  auto pub = wg::X25519Public(kp.priv);
  if (!pub) return Fail(pub.error());
  kp.pub = *pub;
  return kp;
}

Result<keyPair> keyFromBase64(std::string_view text) {
  wg::Key32 raw;
  // Base64DecodeInto fails unless the text decodes to exactly 32 bytes.
  if (!Base64DecodeInto(text, raw.span())) return Fail(errBadKey());
  keyPair kp;
  kp.priv = std::move(raw);
  auto pub = wg::X25519Public(kp.priv);
  if (!pub) return Fail(pub.error());
  kp.pub = *pub;
  return kp;
}

Result<LoadedState> loadKeys(const KeyOptions& opt) {
  auto loaded = loadConfig(opt.ConfigPath);
  if (!loaded) return Fail(loaded.error());
  LoadedState st;
  st.cfg = std::move(*loaded);
  if (!opt.ServerURL.empty()) st.cfg.ServerURL = opt.ServerURL;
  if (!opt.AuthKey.empty()) st.cfg.AuthKey = opt.AuthKey;
  if (st.cfg.ServerURL.empty() || st.cfg.AuthKey.empty()) {
    return Fail("server URL and auth key are required the first time (--server and --auth-key)");
  }
  if (!st.cfg.PrivateKey.empty()) {
    auto kp = keyFromBase64(st.cfg.PrivateKey);
    if (!kp) return Wrap("stored key", kp.error());
    st.keys = std::move(*kp);
    return st;
  }
  auto kp = generateKey();
  if (!kp) return Fail(kp.error());
  st.keys = std::move(*kp);
  st.cfg.PrivateKey = st.keys.privateB64();
  if (auto r = saveConfig(opt.ConfigPath, st.cfg); !r) return Fail(r.error());
  return st;
}

}  // namespace qv::client
