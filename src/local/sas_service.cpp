/*
 * Refuses to send the sequence, and keeps the two policy functions in step through a mark:
 * ensureSASPolicy sets it after writing the value, and removeSASPolicy deletes the value only when
 * the mark is 1.
 */
#include "local/sas_service.h"

#include "core/log.h"

namespace zevrin::local {

Error SasService::sendSAS() {
  return errSasUnavailable();
}

void ensureSASPolicy(registry::Registry& reg) {
  auto current = reg.number(kSasPolicyKey, kSasPolicyValue);
  // A value that cannot be read counts as missing.
  if (!current.ok() || !*current) {
    if (Error e = reg.setNumber(kSasPolicyKey, kSasPolicyValue, 1); !e.ok()) {
      logf("Pravilo za Ctrl+Alt+Del: %s", e.text().c_str());
      return;
    }
    // Comes after the policy write, so a failed write sets no mark.
    reg.setNumber(registry::kProductKey, kSasPolicySetValue, 1)
        .ignore();  // only for a later uninstall
    logf("Omogućen Ctrl+Alt+Del na daljinu (%s=1)", kSasPolicyValue);
    return;
  }
  const uint32_t v = **current;
  // 1 and 3 include services; a 0 or 2 is logged and kept.
  if (v == 1 || v == 3) return;
  logf("Ctrl+Alt+Del na daljinu je isključen pravilom %s=%u (ne mijenjam)", kSasPolicyValue, v);
}

void removeSASPolicy(registry::Registry& reg) {
  auto exists = reg.keyExists(registry::kProductKey);
  if (!exists.ok() || !*exists) return;
  auto set = reg.number(registry::kProductKey, kSasPolicySetValue);
  if (!set.ok() || !*set || **set != 1) return;
  reg.deleteValue(kSasPolicyKey, kSasPolicyValue).ignore();  // as far as it goes
}

}  // namespace zevrin::local
