#include "ovpn/control_wrap.h"

#include "ovpn/config.h"
#include "ovpn/tls_auth.h"
#include "ovpn/tls_crypt.h"

namespace ovpn {

base::Result<std::shared_ptr<ControlWrap>> ControlWrap::Create(const Config& cfg, uint32_t netTime) {
  if (cfg.TLSCryptV2)
    return std::shared_ptr<ControlWrap>(
        std::make_shared<TlsCrypt>(cfg.TLSCryptV2->key, cfg.TLSCryptV2->wrapped, netTime));
  if (cfg.TLSCrypt) return std::shared_ptr<ControlWrap>(std::make_shared<TlsCrypt>(*cfg.TLSCrypt, netTime));
  auto auth = TlsAuth::Create(cfg.TLSAuth, cfg.KeyDir, cfg.Auth, netTime);
  if (!auth) return auth.error();
  if (!*auth) return std::shared_ptr<ControlWrap>();
  return std::shared_ptr<ControlWrap>(std::make_shared<TlsAuth>(std::move(**auth)));
}

}  // namespace ovpn
